#include "harness/json_list.hpp"

#include <string>

namespace quva::harness {

namespace {

std::string kindName(const json::Value& v) {
    if (v.is_number()) return "number";
    if (v.is_bool()) return "boolean";
    if (v.is_string()) return "string";
    return v.is_object() ? "object" : "null";
}

}  // namespace

Status decodeList(const json::Value& v, const std::function<Status(const json::Value&)>& decodeElement) {
    if (v.is_null()) return {};
    if (!v.is_array()) return makeError("expected an array, got " + kindName(v));
    for (const json::Value& item : v.as_array()) {
        QUVA_TRY_STATUS(decodeElement(item));
    }
    return {};
}

}  // namespace quva::harness
