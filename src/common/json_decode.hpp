// Decoding parsed JSON into the program's own structures. Object keys are
// matched to the names a reader expects regardless of letter case (an exact
// match wins), unknown keys are ignored, null leaves a field as it was, and a
// value of the wrong type fails the whole document. Integer fields accept
// only integer literals (no fraction, no exponent).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.hpp"
#include "common/result.hpp"

namespace quva::json {

// True when `key` names `field` for decoding: equal, or equal under simple
// case folding.
bool keyMatches(std::string_view key, std::string_view field);

// One expected key of an object and what to do with its value. The setter is
// not called for null values.
struct Field {
    std::string_view name;
    std::function<Status(const Value&)> set;
};

// Decodes an object: for each member, in document order, finds the field it
// names (exact match first, then case-insensitive) and calls its setter.
// `v` may be null (nothing is set); any other non-object is a type error.
Status decodeObject(const Value& v, const std::vector<Field>& fields);

// Typed setters. Each leaves `out` alone for null and fails on any other type
// than the one it reads.
Status readString(const Value& v, std::string& out);
Status readInt(const Value& v, std::int64_t& out);  // integer literals only
Status readNumber(const Value& v, double& out);
Status readBool(const Value& v, bool& out);
Status readStringList(const Value& v, std::vector<std::string>& out);
// Calls `each` for every element of an array (null: not at all). A failure
// names the element's index, and decodeObject joins such names into a path:
// cannot read "engines[1].port": expected an integer, got string
Status readArray(const Value& v, const std::function<Status(const Value&)>& each);
// An array of objects whose values are all strings (chat messages); an absent
// or null array leaves `out` unset.
Status readStringMapList(const Value& v, std::optional<std::vector<StringMap>>& out);

// The kind of a value as type errors name it: "null", "boolean", "number",
// "string", "array" or "object".
const char* kindName(const Value& v);

// The type error for a value of the wrong kind: "expected an integer, got
// string" for typeError("an integer", v).
Error typeError(std::string_view expected, const Value& v);

}  // namespace quva::json
