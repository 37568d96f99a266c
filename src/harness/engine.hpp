// The engine catalogue (five built-in targets plus the user's engines.json)
// and probing: every scan loads the catalogue afresh, asks every engine for
// its model list at once, and gives one Engine per target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace quva::harness {

struct target {
    std::string ID;
    std::string Name;
    std::string Kind;
    std::string BaseURL;
    std::int64_t Port = 0;
    std::string LaunchLabel;
    std::string Command;
    std::vector<std::string> Args;
    std::string WorkDir;
    std::string APIKey;
};

struct Engine {
    std::string ID;
    std::string Name;
    std::string Kind;
    std::string BaseURL;
    std::int64_t Port = 0;
    bool Running = false;
    std::optional<std::vector<std::string>> Models;
    std::string Detail;
    bool Launchable = false;
    std::string LaunchLabel;
    // Never written to JSON:
    std::string Command;
    std::vector<std::string> Args;
    std::string WorkDir;
    std::string APIKey;
};

// The ten-key JSON form (no command line, no key).
void writeEngine(json::Writer& w, const Engine& e);
void writeEngines(json::Writer& w, const std::vector<Engine>& list);

// The five built-in targets, in catalogue order. The key of "openai-8080"
// comes from QUVA_OPENAI_8080_API_KEY, with the historical default.
std::vector<target> builtinTargets();

// Where engines.json lies: QUVA_LOCAL_CONFIG, else LOCALAPPDATA or APPDATA
// joined with QUVA\engines.json (natively, when both are unset,
// $XDG_CONFIG_HOME/QUVA/engines.json or ~/.config/QUVA/engines.json).
std::string configPath();

struct LoadedTargets {
    std::vector<target> targets;
    std::optional<Error> error;  // for display only; the list is usable
};
LoadedTargets loadTargets();
// The same, from a given file content (no file access); for tests and fuzzing.
LoadedTargets targetsFromJson(std::string_view content);

std::int64_t portFromURL(std::string_view url);

using ModelList = std::optional<std::vector<std::string>>;
ModelList parseModels(std::string_view body);
ModelList parseOllamaModels(std::string_view body);

struct ModelListing {
    ModelList models;
    int status = 0;
    std::optional<Error> error;
};
ModelListing fetchModels(const std::string& baseURL, const std::string& kind,
                         const std::string& apiKey);

Engine probeEngine(const target& t);

struct Scan {
    std::vector<Engine> engines;
    std::optional<std::vector<std::string>> warnings;  // nullopt: none
};
Scan scanEngines();

// The engine a chat talks to: the first running one, in scan order, among
// the targets with this id (among all targets when `id` is empty). Reads the
// catalogue afresh and probes only those targets, in one batch; the pick is
// the one scanEngines() would lead to.
std::optional<Engine> pickRunningEngine(std::string_view id);

// Cuts a text to at most n bytes (the JSON writer mends a split character).
std::string cutBytes(std::string s, std::size_t n);

}  // namespace quva::harness
