#include "common/json_error_text.hpp"

#include <boost/json/error.hpp>

#include <algorithm>

#include "common/json_parse.hpp"
#include "common/utf8.hpp"

namespace quva::json {

namespace {

// A byte as the error texts show it: printable Latin-1 as itself, the rest
// escaped.
std::string quoteChar(unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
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
                s += kHex[c >> 4];
                s += kHex[c & 15];
            } else if ((c >= 0x80 && c <= 0xA0) || c == 0xAD) {
                s += "\\u00";
                s += kHex[c >> 4];
                s += kHex[c & 15];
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

}  // namespace

std::string syntaxErrorText(std::string_view text, std::size_t offset, boost::system::error_code ec) {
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

}  // namespace quva::json
