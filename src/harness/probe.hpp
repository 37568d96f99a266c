// Probing and scanning: every scan loads the catalogue afresh, asks every
// engine for its model list at once, and gives one Engine per target.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "harness/catalogue.hpp"
#include "harness/engine.hpp"
#include "harness/model_list.hpp"

namespace quva::harness {

struct ModelListing {
    ModelList models;
    int status = 0;
    std::optional<Error> error;
};
// Asks one engine for its models: "/models" first, then Ollama's own listing
// for an Ollama engine that did not answer it.
ModelListing fetchModels(const std::string& baseUrl, const std::string& kind, const std::string& apiKey);

Engine probeEngine(const Target& t);

struct Scan {
    std::vector<Engine> engines;
    std::optional<std::vector<std::string>> warnings;  // nullopt: none
};
Scan scanEngines();

// Which engine of the targets sharing an id a pick settles on.
enum class PickRule {
    firstRunning,  // a chat: the first one that answered, if any did
    first,         // a launch: the first one, whatever its state
};

// The engine a chat or a launch acts on: among the targets with this id
// (among all targets when `id` is empty), the first in scan order (running
// first, then by port, otherwise in catalogue order) that `rule` accepts.
// Reads the catalogue afresh and probes only those targets, in one batch;
// the pick is the one scanEngines() would lead to.
std::optional<Engine> pickEngine(std::string_view id, PickRule rule);

// Cuts a text to at most n bytes (the JSON writer mends a split character).
std::string cutBytes(std::string s, std::size_t n);

}  // namespace quva::harness
