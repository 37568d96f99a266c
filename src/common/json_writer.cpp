#include "common/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/utf8.hpp"

namespace quva::json {

namespace {

void writeValue(Writer& w, const Value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: w.null(); return;
        case boost::json::kind::bool_: w.boolean(v.get_bool()); return;
        case boost::json::kind::int64: w.integer(v.get_int64()); return;
        case boost::json::kind::uint64: w.unsignedInteger(v.get_uint64()); return;
        case boost::json::kind::double_: w.number(v.get_double()); return;
        case boost::json::kind::string: {
            const boost::json::string& s = v.get_string();
            w.string(std::string_view(s.data(), s.size()));
            return;
        }
        case boost::json::kind::array:
            w.beginArray();
            for (const Value& e : v.get_array()) writeValue(w, e);
            w.endArray();
            return;
        case boost::json::kind::object: {
            const boost::json::object& o = v.get_object();
            // Pointers to the members are sorted instead of the members themselves, so `v` is not
            // changed.
            std::vector<const boost::json::key_value_pair*> members;
            members.reserve(o.size());
            for (const auto& kv : o) members.push_back(&kv);
            // Byte order, as for any map written by this program.
            std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) {
                return std::string_view(a->key()) < std::string_view(b->key());
            });
            w.beginObject();
            for (const auto* kv : members) {
                w.key(kv->key());
                writeValue(w, kv->value());
            }
            w.endObject();
            return;
        }
    }
}

void appendHexEscape(std::string& out, unsigned cp) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    out += kHex[(cp >> 12) & 15];
    out += kHex[(cp >> 8) & 15];
    out += kHex[(cp >> 4) & 15];
    out += kHex[cp & 15];
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
    out += '"';
    std::size_t start = 0;  // first byte not yet copied
    std::size_t i = 0;
    // Bytes that need no escape are not copied one by one: flush appends the whole run from start
    // up to i in one call.
    auto flush = [&] { out.append(s, start, i - start); };
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            // "<", ">" and "&" are escaped so that the text is safe inside
            // HTML and <script>.
            if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
                ++i;
                continue;
            }
            flush();
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: appendHexEscape(out, c); break;
            }
            start = ++i;
            continue;
        }
        utf8::Decoded d = utf8::decode(s.substr(i));
        if (d.size == 1) {
            flush();
            out += "\\ufffd";
            start = ++i;
            continue;
        }
        if (d.cp == 0x2028 || d.cp == 0x2029) {
            // Line and paragraph separators end a line in JavaScript.
            flush();
            appendHexEscape(out, d.cp);
            i += d.size;
            start = i;
            continue;
        }
        // A valid multibyte sequence is left in the run and copied unescaped by the next flush.
        i += d.size;
    }
    flush();
    out += '"';
}

// The indent comes from the current stack depth. The end methods pop before calling this, so a
// closing bracket lines up with its opener.
void Writer::newline() {
    if (!indent_) return;
    out_ += '\n';
    out_.append(2 * stack_.size(), ' ');
}

void Writer::beforeValue() {
    if (stack_.empty()) return;
    Level& top = stack_.back();
    if (top.isObject) {
        afterKey_ = false;  // key() already placed the separator
        return;
    }
    // In an array, each element after the first is preceded by a comma, then the newline and
    // indent.
    if (!top.empty) out_ += ',';
    top.empty = false;
    newline();
}

Writer& Writer::beginObject() {
    beforeValue();
    out_ += '{';
    stack_.push_back({true});
    return *this;
}

Writer& Writer::endObject() {
    // An empty container closes right after its opener, as "{}", with no newline. With no open
    // level, it is treated as empty.
    bool empty = stack_.empty() || stack_.back().empty;
    if (!stack_.empty()) stack_.pop_back();
    if (!empty) newline();
    out_ += '}';
    return *this;
}

Writer& Writer::beginArray() {
    beforeValue();
    out_ += '[';
    stack_.push_back({false});
    return *this;
}

Writer& Writer::endArray() {
    bool empty = stack_.empty() || stack_.back().empty;
    if (!stack_.empty()) stack_.pop_back();
    if (!empty) newline();
    out_ += ']';
    return *this;
}

Writer& Writer::key(std::string_view k) {
    if (!stack_.empty()) {
        Level& top = stack_.back();
        // In an object the key, not the value, carries the comma and newline, which is why
        // beforeValue returns early for objects.
        if (!top.empty) out_ += ',';
        top.empty = false;
        newline();
    }
    appendQuoted(out_, k);
    out_ += indent_ ? ": " : ":";
    afterKey_ = true;
    return *this;
}

Writer& Writer::string(std::string_view s) {
    beforeValue();
    appendQuoted(out_, s);
    return *this;
}

Writer& Writer::integer(std::int64_t n) {
    beforeValue();
    // 24 bytes hold the longest int64, "-9223372036854775808", which is 20 characters.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
    return *this;
}

Writer& Writer::unsignedInteger(std::uint64_t n) {
    beforeValue();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
    return *this;
}

Writer& Writer::number(double d) {
    beforeValue();
    // NaN and infinities have no JSON form; callers never pass them, and null
    // keeps the document valid if one slips through.
    if (!std::isfinite(d)) {
        out_ += "null";
        return *this;
    }
    char buf[64];
    std::to_chars_result r;
    double a = std::fabs(d);
    // Zero and magnitudes from 1e-6 up to but excluding 1e21 use fixed notation, and other values
    // use scientific. In both forms to_chars writes the shortest text that reads back to the same
    // double: 1e21 gives "1e+21", 5e-7 gives "5e-07", which becomes "5e-7", and 0.1 gives "0.1".
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
        // Two-digit negative exponents lose their leading zero ("1e-07" to
        // "1e-7"), as JavaScript writes them.
        std::size_t n = static_cast<std::size_t>(r.ptr - buf);
        // Only an exponent of the form "e-0d" in the last four bytes is shortened. "e-100" and
        // positive exponents are left as written.
        if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
            buf[n - 2] = buf[n - 1];
            --r.ptr;
        }
    } else {
        // Fixed form writes every digit, so 1e20 comes out as "100000000000000000000".
        r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    }
    out_.append(buf, r.ptr);
    return *this;
}

Writer& Writer::boolean(bool b) {
    beforeValue();
    out_ += b ? "true" : "false";
    return *this;
}

Writer& Writer::null() {
    beforeValue();
    out_ += "null";
    return *this;
}

Writer& Writer::value(const Value& v) {
    writeValue(*this, v);
    return *this;
}

Writer& Writer::stringList(const std::vector<std::string>& list) {
    beginArray();
    for (const std::string& s : list) string(s);
    return endArray();
}

Writer& Writer::optionalStringList(const std::optional<std::vector<std::string>>& list) {
    // An absent list is written as null, which keeps it distinct from an empty array.
    if (!list) return null();
    return stringList(*list);
}

Writer& Writer::stringMap(const StringMap& m) {
    beginObject();
    // StringMap is a std::map, so keys come out in byte order, the same order writeValue uses for
    // objects.
    for (const auto& [k, v] : m) key(k).string(v);
    return endObject();
}

}  // namespace quva::json
