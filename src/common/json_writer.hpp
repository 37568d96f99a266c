// Writing JSON. One encoder: fields in the order the caller writes them, map
// keys ascending, compact or indented by two spaces, "<", ">" and "&" as
// \u003c \u003e \u0026, invalid UTF-8 as U+FFFD.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.hpp"

namespace quva::json {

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
