// Starting a declared engine: the program found by the same search as the
// launchable test, its arguments one by one, its working folder, no console
// window, standard streams on the null device; a background task reaps it.
#pragma once

#include "common/result.hpp"
#include "harness/catalogue.hpp"

namespace quva::harness {

Status startEngine(const Target& t);

}  // namespace quva::harness
