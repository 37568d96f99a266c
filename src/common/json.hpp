// JSON in and out.
//
// Reading is strict: one UTF-8 document, no byte-order mark, no comments, no
// trailing commas. Object keys are matched to the names a reader expects
// regardless of letter case (an exact match wins), unknown keys are ignored,
// null leaves a field as it was, and a value of the wrong type fails the whole
// document. Integer fields accept only integer literals (no fraction, no
// exponent).
//
// Writing goes through one encoder: fields in the order the caller writes them,
// map keys ascending, compact or indented by two spaces, "<", ">" and "&" as
// \u003c \u003e \u0026, invalid UTF-8 as U+FFFD.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace quva::json {

using Value = boost::json::value;

// The whole text must be one JSON value (white space around it allowed).
// Arrays and objects may nest 2000 deep. An escaped lone surrogate becomes
// U+FFFD. Error texts say what is wrong and where, for a person editing the
// file ("unexpected character '}' at line 3, column 1", "unexpected end of
// JSON input at line 1, column 7"); callers add what was being read
// ("engines.json: ").
Result<Value> parse(std::string_view text);

// Only the first JSON value of the text is read; whatever follows it is ignored.
// A text that ends before the first value is complete is an error.
Result<Value> parseFirst(std::string_view text);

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
using StringMap = std::map<std::string, std::string>;
Status readStringMapList(const Value& v, std::optional<std::vector<StringMap>>& out);

// Streaming encoder. Callers write keys in the order the output must show.
class Writer {
public:
    explicit Writer(bool indent = false) : indent_(indent) {}

    Writer& beginObject();
    Writer& endObject();
    Writer& beginArray();
    Writer& endArray();
    Writer& key(std::string_view k);
    Writer& string(std::string_view s);
    Writer& integer(std::int64_t n);
    Writer& unsignedInteger(std::uint64_t n);
    Writer& number(double d);  // shortest form that reads back the same
    Writer& boolean(bool b);
    Writer& null();
    // A parsed value: objects are written with their keys in ascending order.
    Writer& value(const Value& v);
    Writer& stringList(const std::vector<std::string>& list);
    Writer& optionalStringList(const std::optional<std::vector<std::string>>& list);
    Writer& stringMap(const StringMap& m);

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void beforeValue();
    void newline();

    std::string out_;
    bool indent_;
    struct Level {
        bool isObject;
        bool empty = true;
    };
    std::vector<Level> stack_;
    bool afterKey_ = false;
};

// Appends `s` as a JSON string literal (quotes included) with the escaping
// rules above.
void appendQuoted(std::string& out, std::string_view s);

}  // namespace quva::json
