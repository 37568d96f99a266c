// The engine catalogue's record, and the five targets every catalogue starts
// with (the user's engines.json adds to them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quva::harness {

// One engine the harness knows how to reach, and perhaps how to start.
struct Target {
    std::string id;
    std::string name;
    std::string kind;
    std::string baseUrl;
    std::int64_t port = 0;
    std::string launchLabel;
    std::string command;
    std::vector<std::string> args;
    std::string workDir;
    std::string apiKey;
};

// The five built-in targets, in catalogue order. The key of "openai-8080"
// comes from QUVA_OPENAI_8080_API_KEY, with the historical default.
std::vector<Target> builtinTargets();

}  // namespace quva::harness
