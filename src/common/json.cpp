#include "common/json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>

#include "common/strings.hpp"
#include "common/utf8.hpp"

namespace quva::json {

namespace {

// Deep enough for any real document, shallow enough that the recursive
// parser, the writer and the value's destructor stay far inside a thread's
// stack (about 100 bytes a level when optimised, a few times that without).
constexpr std::size_t kMaxDepth = 2000;

boost::json::parse_options parseOptions() {
    boost::json::parse_options o;
    o.max_depth = kMaxDepth;
    o.allow_comments = false;
    o.allow_trailing_commas = false;
    // Engines and browsers do send broken UTF-8 now and then; it is replaced
    // when read into a string and when written, never a reason to reject.
    o.allow_invalid_utf8 = true;
    return o;
}

// ---- error texts -----------------------------------------------------------

// A byte as the error texts show it: printable Latin-1 as itself, the rest
// escaped.
std::string quoteChar(unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string s = "'";
    switch (c) {
        case '\'': s += "\\'"; break;
        case '\\': s += "\\\\"; break;
        case '\a': s += "\\a"; break;
        case '\b': s += "\\b"; break;
        case '\f': s += "\\f"; break;
        case '\n': s += "\\n"; break;
        case '\r': s += "\\r"; break;
        case '\t': s += "\\t"; break;
        case '\v': s += "\\v"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                s += "\\x";
                s += hex[c >> 4];
                s += hex[c & 15];
            } else if ((c >= 0x80 && c <= 0xA0) || c == 0xAD) {
                s += "\\u00";
                s += hex[c >> 4];
                s += hex[c & 15];
            } else {
                utf8::append(s, c);  // a stray byte shown as the Latin-1 letter it would be
            }
    }
    s += '\'';
    return s;
}

// Says where in the text a fault lies, as a person editing the file counts:
// lines from 1, columns in characters from 1.
std::string position(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 1;
    offset = std::min(offset, text.size());
    for (std::size_t i = 0; i < offset; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++column;  // continuation bytes belong to the character before
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Words the parser's error code, and the character it stopped at, for a
// person: "unexpected character '}' at line 3, column 1".
std::string describeError(std::string_view text, std::size_t offset, boost::system::error_code ec) {
    using E = boost::json::error;
    // The parser stops at the start of a literal it cannot finish ("trux");
    // the person needs the character that breaks it.
    if (ec == E::syntax && offset < text.size()) {
        for (std::string_view literal : {"true", "false", "null"}) {
            if (text[offset] != literal[0]) continue;
            std::size_t k = 0;
            while (k < literal.size() && offset + k < text.size() && text[offset + k] == literal[k]) ++k;
            offset += k;
            break;
        }
    }
    std::string at = " at " + position(text, offset);
    std::string found = offset < text.size() ? quoteChar(static_cast<unsigned char>(text[offset])) : "";
    if (ec == E::incomplete || (offset >= text.size() && ec == E::syntax))
        return "unexpected end of JSON input" + at;
    if (ec == E::extra_data) return "unexpected character " + found + " after the value" + at;
    if (ec == E::too_deep)
        return "exceeded max nesting depth of " + std::to_string(kMaxDepth) + at;
    if (ec == E::expected_hex_digit) return "invalid hexadecimal digit " + found + " in \\u escape" + at;
    if (ec == E::exponent_overflow) return "number exponent too large" + at;
    if (ec == E::syntax) return "unexpected character " + found + at;
    return ec.message() + at;
}

// The value of the \uXXXX escape at text[i] ('\\'), or -1.
int escapedUnit(std::string_view text, std::size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        int h = hexDigitValue(text[k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// An escaped lone surrogate ("\ud83d" of an emoji cut in half) is valid JSON
// that browsers do produce, but the parser rejects it. Each one is replaced
// by "\ufffd", which has the same length, so error offsets stay valid. Gives
// nothing when the text has none.
std::optional<std::string> replaceLoneSurrogates(std::string_view text) {
    std::optional<std::string> out;
    bool inString = false;
    for (std::size_t i = 0; i < text.size();) {
        char c = text[i];
        if (!inString) {
            inString = c == '"';
            ++i;
            continue;
        }
        if (c == '"') {
            inString = false;
            ++i;
            continue;
        }
        if (c != '\\') {
            ++i;
            continue;
        }
        int unit = escapedUnit(text, i);
        if (unit < 0xD800 || unit > 0xDFFF) {
            i += unit < 0 ? 2 : 6;
            continue;
        }
        if (unit <= 0xDBFF) {
            int next = escapedUnit(text, i + 6);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                i += 12;
                continue;
            }
        }
        if (!out) out.emplace(text);
        out->replace(i, 6, "\\ufffd");
        i += 6;
    }
    return out;
}

// Builds the value tree as the library's own parser does, except that a
// number with a fraction or exponent is converted again from its text: the
// parser's fast conversion can be one unit in the last place off, and a
// number that passes through the program (a sampling temperature) must come
// out exactly as it came in.
struct TreeBuilder {
    using string_view = boost::json::string_view;
    using error_code = boost::json::error_code;

    static constexpr std::size_t max_object_size = boost::json::object::max_size();
    static constexpr std::size_t max_array_size = boost::json::array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();

    boost::json::value_stack st;
    std::string number;  // the pieces of a number cut by the end of a buffer

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) { return true; }
    bool on_object_end(std::size_t n, error_code&) {
        st.push_object(n);
        return true;
    }
    bool on_array_begin(error_code&) { return true; }
    bool on_array_end(std::size_t n, error_code&) {
        st.push_array(n);
        return true;
    }
    bool on_key_part(string_view s, std::size_t, error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code&) {
        st.push_key(s);
        return true;
    }
    bool on_string_part(string_view s, std::size_t, error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_string(string_view s, std::size_t, error_code&) {
        st.push_string(s);
        return true;
    }
    bool on_number_part(string_view s, error_code&) {
        number.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, string_view, error_code&) {
        number.clear();
        st.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, string_view, error_code&) {
        number.clear();
        st.push_uint64(u);
        return true;
    }
    bool on_double(double d, string_view s, error_code&) {
        number.append(s.data(), s.size());
        double exact = 0;
        auto r = std::from_chars(number.data(), number.data() + number.size(), exact);
        // Out of range keeps the parser's own result (infinity or zero).
        if (r.ec == std::errc() && r.ptr == number.data() + number.size()) d = exact;
        number.clear();
        st.push_double(d);
        return true;
    }
    bool on_bool(bool b, error_code&) {
        st.push_bool(b);
        return true;
    }
    bool on_null(error_code&) {
        st.push_null();
        return true;
    }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }
};

// Parses `text`; on failure `ec` is set and `offset` says where the parser
// stopped.
Value parseOnce(std::string_view text, bool firstOnly, boost::system::error_code& ec,
                std::size_t& offset) {
    boost::json::basic_parser<TreeBuilder> p(parseOptions());
    p.handler().st.reset();
    if (firstOnly) {
        // With more input announced the parser stops right after the first
        // complete value; the final call completes a value that only the end
        // of the text ends (a number).
        offset = p.write_some(true, text.data(), text.size(), ec);
        if (!ec && !p.done()) p.write_some(false, nullptr, 0, ec);
    } else {
        offset = p.write_some(false, text.data(), text.size(), ec);
        if (!ec && offset < text.size()) ec = boost::json::error::extra_data;
    }
    if (ec) return nullptr;
    return p.handler().st.release();
}

Result<Value> parseText(std::string_view text, bool firstOnly) {
    try {
        boost::system::error_code ec;
        std::size_t offset = 0;
        Value v = parseOnce(text, firstOnly, ec, offset);
        if (!ec) return v;
        std::optional<std::string> repaired = replaceLoneSurrogates(text);
        if (repaired) {
            ec = {};
            v = parseOnce(*repaired, firstOnly, ec, offset);
            if (!ec) return v;
        }
        return makeError(describeError(repaired ? *repaired : text, offset, ec));
    } catch (const std::bad_alloc&) {
        return makeError("JSON input too large");
    } catch (const std::exception& e) {
        return makeError(e.what());
    }
}

// ---- reading ---------------------------------------------------------------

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

Error typeError(const char* expected, const Value& v) {
    return makeError(std::string("expected ") + expected + ", got " + kindName(v));
}

constexpr std::string_view kCannotRead = "cannot read \"";

// Names the member or element that failed. Nested failures join into one
// path: cannot read "engines[1].port": ...
Error prefixError(std::string_view name, const std::string& inner) {
    std::string text(kCannotRead);
    text += name;
    if (inner.compare(0, kCannotRead.size(), kCannotRead) == 0) {
        std::string_view rest = std::string_view(inner).substr(kCannotRead.size());
        if (!rest.empty() && rest[0] != '[') text += '.';
        text += rest;
    } else {
        text += "\": ";
        text += inner;
    }
    return makeError(std::move(text));
}

std::string_view view(const boost::json::string& s) { return {s.data(), s.size()}; }

void writeValue(Writer& w, const Value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: w.null(); return;
        case boost::json::kind::bool_: w.boolean(v.get_bool()); return;
        case boost::json::kind::int64: w.integer(v.get_int64()); return;
        case boost::json::kind::uint64: w.unsignedInteger(v.get_uint64()); return;
        case boost::json::kind::double_: w.number(v.get_double()); return;
        case boost::json::kind::string: w.string(view(v.get_string())); return;
        case boost::json::kind::array:
            w.beginArray();
            for (const Value& e : v.get_array()) writeValue(w, e);
            w.endArray();
            return;
        case boost::json::kind::object: {
            const boost::json::object& o = v.get_object();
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
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u";
    out += hex[(cp >> 12) & 15];
    out += hex[(cp >> 8) & 15];
    out += hex[(cp >> 4) & 15];
    out += hex[cp & 15];
}

}  // namespace

Result<Value> parse(std::string_view text) { return parseText(text, false); }

Result<Value> parseFirst(std::string_view text) { return parseText(text, true); }

bool keyMatches(std::string_view key, std::string_view field) {
    if (key.size() == field.size()) {
        // The common case: ASCII names that differ at most in letter case.
        bool ascii = true;
        bool same = true;
        for (std::size_t i = 0; i < key.size(); ++i) {
            auto a = static_cast<unsigned char>(key[i]);
            auto b = static_cast<unsigned char>(field[i]);
            if ((a | b) >= 0x80) {
                ascii = false;
                break;
            }
            if (a != b && utf8::toLower(a) != utf8::toLower(b)) same = false;
        }
        if (ascii) return same;
    }
    while (!key.empty() && !field.empty()) {
        utf8::Decoded a = utf8::decode(key);
        utf8::Decoded b = utf8::decode(field);
        if (a.cp != b.cp && utf8::foldCase(a.cp) != utf8::foldCase(b.cp)) return false;
        key.remove_prefix(a.size);
        field.remove_prefix(b.size);
    }
    return key.empty() && field.empty();
}

Status decodeObject(const Value& v, const std::vector<Field>& fields) {
    if (v.is_null()) return {};
    if (!v.is_object()) return typeError("an object", v);
    for (const auto& member : v.get_object()) {
        std::string_view key = member.key();
        const Field* found = nullptr;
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
        if (!found || !found->set || member.value().is_null()) continue;
        Status st = found->set(member.value());
        if (!st) return prefixError(found->name, st.errorText());
    }
    return {};
}

Status readString(const Value& v, std::string& out) {
    if (v.is_null()) return {};
    if (!v.is_string()) return typeError("a string", v);
    out = utf8::sanitize(view(v.get_string()));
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
        case boost::json::kind::int64: out = static_cast<double>(v.get_int64()); return {};
        case boost::json::kind::uint64: out = static_cast<double>(v.get_uint64()); return {};
        case boost::json::kind::double_:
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

Status readArray(const Value& v, const std::function<Status(const Value&)>& each) {
    if (v.is_null()) return {};
    if (!v.is_array()) return typeError("an array", v);
    const boost::json::array& a = v.get_array();
    for (std::size_t i = 0; i < a.size(); ++i) {
        Status st = each(a[i]);
        if (!st) {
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
        StringMap& m = list.emplace_back();
        if (e.is_null()) return {};
        if (!e.is_object()) return typeError("an object", e);
        for (const auto& member : e.get_object()) {
            std::string value;  // null stays ""
            Status st = readString(member.value(), value);
            if (!st) return prefixError(member.key(), st.errorText());
            m[utf8::sanitize(member.key())] = std::move(value);
        }
        return {};
    }));
    out = std::move(list);
    return {};
}

// ---- writing ---------------------------------------------------------------

void appendQuoted(std::string& out, std::string_view s) {
    out += '"';
    std::size_t start = 0;  // first byte not yet copied
    std::size_t i = 0;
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
        i += d.size;
    }
    flush();
    out += '"';
}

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
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
        // Two-digit negative exponents lose their leading zero ("1e-07" to
        // "1e-7"), as JavaScript writes them.
        std::size_t n = static_cast<std::size_t>(r.ptr - buf);
        if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
            buf[n - 2] = buf[n - 1];
            --r.ptr;
        }
    } else {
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
    if (!list) return null();
    return stringList(*list);
}

Writer& Writer::stringMap(const StringMap& m) {
    beginObject();
    for (const auto& [k, v] : m) key(k).string(v);
    return endObject();
}

}  // namespace quva::json
