/*
 * Turns a parsed Value into the caller's own fields. decodeObject walks an object's members in
 * document order, picks the Field each key names, and passes the value to that Field's setter,
 * which is usually one of the typed readers here. Each reader leaves its output untouched on null
 * and returns a type error for any other wrong kind. readArray and decodeObject wrap a failure
 * with the element index or field name, and prefixError merges these prefixes into one path.
 */
#include "common/json_decode.hpp"

#include <cmath>
#include <limits>

#include "common/utf8.hpp"

namespace quva::json {

namespace {

// Both the start of every path error and the marker prefixError looks for, to tell whether an
// inner error already carries a path.
constexpr std::string_view kCannotRead = "cannot read \"";

// Names the member or element that failed. Nested failures join into one
// path: cannot read "engines[1].port": ...
Error prefixError(std::string_view name, const std::string& inner) {
    std::string text(kCannotRead);
    text += name;
    // Worked example: element 1 fails with `cannot read "port": ...`, so rest starts with "port"
    // and a dot is added, giving `cannot read "[1].port": ...`. Wrapped again under "engines",
    // rest starts with '[', so no dot is added: `cannot read "engines[1].port": ...`.
    if (inner.compare(0, kCannotRead.size(), kCannotRead) == 0) {
        std::string_view rest = std::string_view(inner).substr(kCannotRead.size());
        if (!rest.empty() && rest[0] != '[') text += '.';
        text += rest;
    } else {
        // A plain inner message has no path yet, so the quote is closed and the message follows
        // after a colon.
        text += "\": ";
        text += inner;
    }
    return makeError(std::move(text));
}

}  // namespace

const char* kindName(const Value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: return "null";
        case boost::json::kind::bool_: return "boolean";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_: return "number";
        case boost::json::kind::string: return "string";
        case boost::json::kind::array: return "array";
        case boost::json::kind::object: return "object";
    }
    return "value";
}

Error typeError(std::string_view expected, const Value& v) {
    return makeError(std::string("expected ").append(expected) + ", got " + kindName(v));
}

bool keyMatches(std::string_view key, std::string_view field) {
    if (key.size() == field.size()) {
        // The common case: ASCII names that differ at most in letter case.
        bool ascii = true;
        bool same = true;
        for (std::size_t i = 0; i < key.size(); ++i) {
            auto a = static_cast<unsigned char>(key[i]);
            auto b = static_cast<unsigned char>(field[i]);
            // A byte at or above 0x80 on either side abandons the ASCII comparison, and the
            // strings are compared again by code point below.
            if ((a | b) >= 0x80) {
                ascii = false;
                break;
            }
            // "Port" against "port": 'P' and 'p' lower-case to the same letter, so same stays
            // true.
            if (a != b && utf8::toLower(a) != utf8::toLower(b)) same = false;
        }
        if (ascii) return same;
    }
    // Reached when the byte lengths differ or either name has non-ASCII bytes. Each side advances
    // by its own decoded size, so names whose folded forms have different UTF-8 lengths can still
    // match.
    while (!key.empty() && !field.empty()) {
        utf8::Decoded a = utf8::decode(key);
        utf8::Decoded b = utf8::decode(field);
        if (a.cp != b.cp && utf8::foldCase(a.cp) != utf8::foldCase(b.cp)) return false;
        key.remove_prefix(a.size);
        field.remove_prefix(b.size);
    }
    // Both names must be used up, so a prefix such as "port" against "ports" does not match.
    return key.empty() && field.empty();
}

Status decodeObject(const Value& v, const std::vector<Field>& fields) {
    if (v.is_null()) return {};
    if (!v.is_object()) return typeError("an object", v);
    for (const auto& member : v.get_object()) {
        std::string_view key = member.key();
        const Field* found = nullptr;
        // Every field is first tried for an exact match, so an exact name wins even over an
        // earlier field that would match only case-insensitively.
        for (const Field& f : fields) {
            if (f.name == key) {
                found = &f;
                break;
            }
        }
        if (!found) {
            for (const Field& f : fields) {
                if (keyMatches(key, f.name)) {
                    found = &f;
                    break;
                }
            }
        }
        // Unknown keys, fields without a setter and null values are skipped, so null keeps
        // whatever the field held before.
        if (!found || !found->set || member.value().is_null()) continue;
        Status st = found->set(member.value());
        // The error names the field as declared, not the key as the document spelled it.
        if (!st) return prefixError(found->name, st.errorText());
    }
    return {};
}

Status readString(const Value& v, std::string& out) {
    if (v.is_null()) return {};
    if (!v.is_string()) return typeError("a string", v);
    const boost::json::string& s = v.get_string();
    // The parser accepts invalid UTF-8, so the text goes through utf8::sanitize before it is
    // stored.
    out = utf8::sanitize(std::string_view(s.data(), s.size()));
    return {};
}

Status readInt(const Value& v, std::int64_t& out) {
    switch (v.kind()) {
        case boost::json::kind::null:
            return {};
        case boost::json::kind::int64:
            out = v.get_int64();
            return {};
        case boost::json::kind::uint64:
            // For example 9223372036854775808 (2^63) is rejected rather than wrapped to a negative
            // number.
            if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return makeError("expected an integer, got a number out of range");
            out = static_cast<std::int64_t>(v.get_uint64());
            return {};
        case boost::json::kind::double_:
            // The parser gives a double for any literal with a fraction or an
            // exponent ("1.0", "1e3") and for integers beyond 64 bits.
            return makeError(
                "expected an integer, got a number with a fraction or exponent, or out of range");
        default:
            return typeError("an integer", v);
    }
}

Status readNumber(const Value& v, double& out) {
    switch (v.kind()) {
        case boost::json::kind::null: return {};
        // Integers above 2^53 in magnitude may round when converted to double.
        case boost::json::kind::int64: out = static_cast<double>(v.get_int64()); return {};
        case boost::json::kind::uint64: out = static_cast<double>(v.get_uint64()); return {};
        case boost::json::kind::double_:
            // The parser can keep infinity for a literal too large for a double, such as 1e400,
            // and that is rejected here.
            if (!std::isfinite(v.get_double())) return makeError("number out of range");
            out = v.get_double();
            return {};
        default: return typeError("a number", v);
    }
}

Status readBool(const Value& v, bool& out) {
    if (v.is_null()) return {};
    if (!v.is_bool()) return typeError("a boolean", v);
    out = v.get_bool();
    return {};
}

// Stops at the first element that fails, and elements after it are never visited.
Status readArray(const Value& v, const std::function<Status(const Value&)>& each) {
    if (v.is_null()) return {};
    if (!v.is_array()) return typeError("an array", v);
    const boost::json::array& a = v.get_array();
    for (std::size_t i = 0; i < a.size(); ++i) {
        Status st = each(a[i]);
        if (!st) {
            // The index is written as "[3]", and the leading bracket tells prefixError not to put
            // a dot before it.
            std::string index(1, '[');
            index += std::to_string(i);
            index += ']';
            return prefixError(index, st.errorText());
        }
    }
    return {};
}

Status readStringList(const Value& v, std::vector<std::string>& out) {
    if (v.is_null()) return {};
    // Elements are collected in a local list and moved into `out` only on success, so a failure
    // part way through leaves `out` as it was.
    std::vector<std::string> list;
    QUVA_TRY_STATUS(readArray(v, [&](const Value& e) {
        list.emplace_back();
        return readString(e, list.back());
    }));
    out = std::move(list);
    return {};
}

Status readStringMapList(const Value& v, std::optional<std::vector<StringMap>>& out) {
    if (v.is_null()) return {};
    std::vector<StringMap> list;
    QUVA_TRY_STATUS(readArray(v, [&](const Value& e) -> Status {
        // A slot is added before the element is checked, so a null element becomes an empty map
        // and indices stay aligned with the array.
        StringMap& m = list.emplace_back();
        if (e.is_null()) return {};
        if (!e.is_object()) return typeError("an object", e);
        for (const auto& member : e.get_object()) {
            std::string value;  // null stays ""
            Status st = readString(member.value(), value);
            // The member is named by its raw key, giving paths such as `cannot read "[0].role":
            // expected a string, got number`.
            if (!st) return prefixError(member.key(), st.errorText());
            // Keys are sanitized as well. Two keys that become equal after sanitizing share one
            // entry, and the later one wins.
            m[utf8::sanitize(member.key())] = std::move(value);
        }
        return {};
    }));
    // An empty array still sets `out`, so [] differs from an absent or null array.
    out = std::move(list);
    return {};
}

}  // namespace quva::json
