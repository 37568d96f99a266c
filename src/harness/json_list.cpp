/*
 * Decodes a JSON array element by element and stops at the first decoder failure; null yields an
 * empty list, and any other non-array is a type error.
 */
#include "harness/json_list.hpp"

namespace quva::harness {

Status decodeList(const json::Value& v, const std::function<Status(const json::Value&)>& decodeElement) {
    if (v.is_null()) return {};
    if (!v.is_array()) return json::typeError("an array", v);
    for (const json::Value& item : v.as_array()) {
        QUVA_TRY_STATUS(decodeElement(item));
    }
    return {};
}

}  // namespace quva::harness
