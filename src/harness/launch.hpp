// The launch request, and starting a declared engine: the program found by the same search as the
// launchable test, its arguments one by one, its working folder, no console
// window, standard streams on the null device; a background task reaps it.
#pragma once

#include <string>

#include "common/json.hpp"
#include "common/result.hpp"
#include "harness/catalogue.hpp"

namespace quva::harness {

// A launch as asked for by the console.
struct LaunchRequest {
    std::string id;
};

// The launch body's "id" (any letter case; other keys ignored); another type
// there is an error.
Result<LaunchRequest> decodeLaunchRequest(const json::Value& v);

Status startEngine(const Target& t);

}  // namespace quva::harness
