// Lists of objects as engines.json and the model listings hold them.
#pragma once

#include <functional>

#include "common/json.hpp"
#include "common/result.hpp"

namespace quva::harness {

// Reads a list of objects, each through `decodeElement`; a null list is an
// empty one, and a null element stands for an object with no keys.
Status decodeList(const json::Value& v, const std::function<Status(const json::Value&)>& decodeElement);

}  // namespace quva::harness
