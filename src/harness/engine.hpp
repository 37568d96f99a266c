// The probed engine: a catalogue target together with what asking it for its
// models found, and the ten-key JSON form the console and the relay show.
#pragma once

#include <string>
#include <vector>

#include "common/json.hpp"
#include "harness/catalogue.hpp"
#include "harness/model_list.hpp"

namespace quva::harness {

struct Engine {
    Target target;
    bool running = false;
    ModelList models;
    std::string detail;
    bool launchable = false;
};

// The ten-key JSON form: the target's public fields and the probe's findings
// (no command line, no key).
void writeEngine(json::Writer& w, const Engine& e);
void writeEngines(json::Writer& w, const std::vector<Engine>& list);

}  // namespace quva::harness
