#include "common/json_parse.hpp"

// The parser is a template that each file including it compiles anew: it is
// included here only, and no other file needs more of Boost.JSON than the
// value tree.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/value_stack.hpp>

#include <charconv>
#include <new>
#include <optional>
#include <string>

#include "common/json_error_text.hpp"
#include "common/strings.hpp"

namespace quva::json {

namespace {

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
    using StringView = boost::json::string_view;
    using ErrorCode = boost::json::error_code;

    boost::json::value_stack st;
    std::string number;  // the pieces of a number cut by the end of a buffer

    // basic_parser calls its handler by these names.
    // NOLINTBEGIN(readability-identifier-naming)
    static constexpr std::size_t max_object_size = boost::json::object::max_size();
    static constexpr std::size_t max_array_size = boost::json::array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();

    bool on_document_begin(ErrorCode&) { return true; }
    bool on_document_end(ErrorCode&) { return true; }
    bool on_object_begin(ErrorCode&) { return true; }
    bool on_object_end(std::size_t n, ErrorCode&) {
        st.push_object(n);
        return true;
    }
    bool on_array_begin(ErrorCode&) { return true; }
    bool on_array_end(std::size_t n, ErrorCode&) {
        st.push_array(n);
        return true;
    }
    bool on_key_part(StringView s, std::size_t, ErrorCode&) {
        st.push_chars(s);
        return true;
    }
    bool on_key(StringView s, std::size_t, ErrorCode&) {
        st.push_key(s);
        return true;
    }
    bool on_string_part(StringView s, std::size_t, ErrorCode&) {
        st.push_chars(s);
        return true;
    }
    bool on_string(StringView s, std::size_t, ErrorCode&) {
        st.push_string(s);
        return true;
    }
    bool on_number_part(StringView s, ErrorCode&) {
        number.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, StringView, ErrorCode&) {
        number.clear();
        st.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, StringView, ErrorCode&) {
        number.clear();
        st.push_uint64(u);
        return true;
    }
    bool on_double(double d, StringView s, ErrorCode&) {
        number.append(s.data(), s.size());
        double exact = 0;
        auto r = std::from_chars(number.data(), number.data() + number.size(), exact);
        // Out of range keeps the parser's own result (infinity or zero).
        if (r.ec == std::errc() && r.ptr == number.data() + number.size()) d = exact;
        number.clear();
        st.push_double(d);
        return true;
    }
    bool on_bool(bool b, ErrorCode&) {
        st.push_bool(b);
        return true;
    }
    bool on_null(ErrorCode&) {
        st.push_null();
        return true;
    }
    bool on_comment_part(StringView, ErrorCode&) { return true; }
    bool on_comment(StringView, ErrorCode&) { return true; }
    // NOLINTEND(readability-identifier-naming)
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
        return makeError(syntaxErrorText(repaired ? *repaired : text, offset, ec));
    } catch (const std::bad_alloc&) {
        return makeError("JSON input too large");
    } catch (const std::exception& e) {
        return makeError(e.what());
    }
}

}  // namespace

Result<Value> parse(std::string_view text) { return parseText(text, false); }

Result<Value> parseFirst(std::string_view text) { return parseText(text, true); }

}  // namespace quva::json
