/*
 * Implements the trimming, ASCII case and parsing helpers declared in strings.hpp. trimSpace walks
 * UTF-8 from the front with utf8::decode and from the back with spaceAtBack, and both ask isSpace.
 * A byte that decodes to a one-byte replacement counts as non-space, so broken input stops the
 * trimming there. The ASCII helpers look at single bytes only, so multi-byte UTF-8 passes through
 * them unchanged.
 */
#include "common/strings.hpp"

#include "common/utf8.hpp"

namespace quva {

namespace {

bool isSpace(char32_t cp) {
    switch (cp) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x0085: case 0x00A0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// Length in bytes of the white space that ends `s` (one code point), or 0.
std::size_t spaceAtBack(std::string_view s) {
    if (s.empty()) return 0;
    // A code point is at most four bytes long: find where the last one starts.
    std::size_t start = s.size() - 1;
    // Steps back over at most three continuation bytes. For "a\xC2\xA0" (size 3), start goes from
    // 2 to 1 and stops at the lead 0xC2, and decode gives U+00A0 with size 2.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
        --start;
    utf8::Decoded d = utf8::decode(s.substr(start));
    // A stray continuation byte decodes as one bad byte at `start`, so start + 1 falls short of
    // the end and nothing is trimmed.
    if (start + d.size != s.size()) return 0;  // the last bytes are not one code point
    // This tells an invalid byte apart from a real U+FFFD, which is three bytes long.
    if (d.size == 1 && d.cp == utf8::kReplacement) return 0;
    return isSpace(d.cp) ? d.size : 0;
}

// Only bytes in A-Z change, so UTF-8 bytes of 0x80 and up (negative where char is signed) stay as
// they are.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace

std::string_view trimSpace(std::string_view s) {
    while (!s.empty()) {
        utf8::Decoded d = utf8::decode(s);
        if ((d.size == 1 && d.cp == utf8::kReplacement) || !isSpace(d.cp)) break;
        s.remove_prefix(d.size);
    }
    while (std::size_t n = spaceAtBack(s)) s.remove_suffix(n);
    return s;
}

std::string toLowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

std::string toUpperAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = upperAscii(c);
    return out;
}

std::string_view trimAsciiSpace(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::uint16_t> parsePort(std::string_view digits) {
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // There are at most five digits, so value stays at or below 99999 and cannot overflow. The
        // check below rejects 65536 to 99999.
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

}  // namespace quva
