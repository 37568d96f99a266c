#include "common/utf8.hpp"

#include <cstdint>
#include <iterator>

namespace quva::utf8 {

namespace {

constexpr bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

constexpr bool isSurrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// One block of upper-case letters and where their lower-case partners lie:
// either the whole block shifted by `delta`, or (with `pairs`) alternating
// upper/lower code points starting with an upper-case one at `first`.
struct CaseRange {
    char32_t first;
    char32_t last;
    std::int32_t delta;
    bool pairs;
};

constexpr CaseRange kCaseRanges[] = {
    {0x0041, 0x005A, 32, false},   // Basic Latin
    {0x00C0, 0x00D6, 32, false},   // Latin-1 (skipping the multiplication sign)
    {0x00D8, 0x00DE, 32, false},
    {0x0100, 0x012F, 1, true},     // Latin Extended-A
    {0x0132, 0x0137, 1, true},
    {0x0139, 0x0148, 1, true},
    {0x014A, 0x0177, 1, true},
    {0x0178, 0x0178, -121, false},  // Y with diaeresis pairs with U+00FF
    {0x0179, 0x017E, 1, true},
    {0x0386, 0x0386, 38, false},   // Greek with tonos
    {0x0388, 0x038A, 37, false},
    {0x038C, 0x038C, 64, false},
    {0x038E, 0x038F, 63, false},
    {0x0391, 0x03A1, 32, false},   // Greek (no capital final sigma at U+03A2)
    {0x03A3, 0x03AB, 32, false},
    {0x0400, 0x040F, 80, false},   // Cyrillic
    {0x0410, 0x042F, 32, false},
    {0x0460, 0x0481, 1, true},
    {0x048A, 0x04BF, 1, true},
    {0x04C0, 0x04C0, 15, false},
    {0x04C1, 0x04CE, 1, true},
    {0x04D0, 0x052F, 1, true},
    {0x0531, 0x0556, 48, false},   // Armenian
    {0x1E00, 0x1E95, 1, true},     // Latin Extended Additional
    {0x1EA0, 0x1EFF, 1, true},
    {0xFF21, 0xFF3A, 32, false},   // full-width Latin
};

bool isUpperIn(const CaseRange& r, char32_t cp) {
    if (cp < r.first || cp > r.last) return false;
    return !r.pairs || (cp - r.first) % 2 == 0;
}

// Decodes a sequence of code units of 16 (UTF-16) or 32 bits into UTF-8.
template <class Unit>
std::string fromUnits(std::basic_string_view<Unit> s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t u = static_cast<char32_t>(s[i]);
        if constexpr (sizeof(Unit) == 2) {
            u &= 0xFFFF;
            if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size()) {
                char32_t lo = static_cast<char32_t>(s[i + 1]) & 0xFFFF;
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    append(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                    ++i;
                    continue;
                }
            }
        }
        append(out, u);  // a lone surrogate or out-of-range value becomes U+FFFD
    }
    return out;
}

template <class Unit>
std::basic_string<Unit> toUnits(std::string_view s) {
    std::basic_string<Unit> out;
    out.reserve(s.size());
    while (!s.empty()) {
        Decoded d = decode(s);
        s.remove_prefix(d.size);
        if (sizeof(Unit) == 2 && d.cp >= 0x10000) {
            char32_t v = d.cp - 0x10000;
            out.push_back(static_cast<Unit>(0xD800 + (v >> 10)));
            out.push_back(static_cast<Unit>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<Unit>(d.cp));
        }
    }
    return out;
}

}  // namespace

Decoded decode(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1};
    constexpr Decoded kBad{kReplacement, 1};
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };

    // The second byte's allowed range excludes overlong forms, surrogates and
    // values beyond U+10FFFF.
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return kBad;
    }
    if (s.size() < len) return kBad;
    if (at(1) < lo || at(1) > hi) return kBad;
    cp = (cp << 6) | (at(1) & 0x3F);
    for (std::size_t i = 2; i < len; ++i) {
        if (!isContinuation(at(i))) return kBad;
        cp = (cp << 6) | (at(i) & 0x3F);
    }
    return {cp, len};
}

void append(std::string& out, char32_t cp) {
    if (isSurrogate(cp) || cp > 0x10FFFF) cp = kReplacement;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool isValid(std::string_view s) {
    while (!s.empty()) {
        if (static_cast<unsigned char>(s[0]) < 0x80) {
            s.remove_prefix(1);
            continue;
        }
        Decoded d = decode(s);
        if (d.size == 1) return false;  // a multi-byte lead that did not decode
        s.remove_prefix(d.size);
    }
    return true;
}

std::string sanitize(std::string_view s) {
    if (isValid(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    while (!s.empty()) {
        Decoded d = decode(s);
        if (d.size == 1 && d.cp == kReplacement) {
            append(out, kReplacement);
        } else {
            out.append(s.substr(0, d.size));
        }
        s.remove_prefix(d.size);
    }
    return out;
}

char32_t toLower(char32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    if (cp == 0x0130) return 'i';  // capital I with dot above
    for (const CaseRange& r : kCaseRanges) {
        if (cp < r.first) break;
        if (isUpperIn(r, cp)) return static_cast<char32_t>(static_cast<std::int32_t>(cp) + r.delta);
    }
    return cp;
}

char32_t toUpper(char32_t cp) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
    switch (cp) {
        case 0x00B5: return 0x039C;  // micro sign
        case 0x0131: return 'I';     // dotless i
        case 0x017F: return 'S';     // long s
        case 0x03C2: return 0x03A3;  // final sigma
        default: break;
    }
    for (const CaseRange& r : kCaseRanges) {
        char32_t upper = static_cast<char32_t>(static_cast<std::int32_t>(cp) - r.delta);
        if (isUpperIn(r, upper)) return upper;
    }
    return cp;
}

char32_t foldCase(char32_t cp) {
    switch (cp) {
        case 0x00B5: return 0x03BC;  // micro sign ~ mu
        case 0x017F: return 's';     // long s
        case 0x03C2: return 0x03C3;  // final sigma
        case 0x1E9E: return 0x00DF;  // capital sharp s
        case 0x2126: return 0x03C9;  // ohm sign ~ omega
        case 0x212A: return 'k';     // Kelvin sign
        case 0x212B: return 0x00E5;  // angstrom sign ~ a with ring
        // Dotted capital I folds to "i" only with Turkic rules; the simple,
        // language-neutral folding leaves it alone.
        case 0x0130: return cp;
        default: return toLower(cp);
    }
}

std::string toUpper(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        Decoded d = decode(s);
        if (d.size == 1 && d.cp == kReplacement) {
            out += s[0];
        } else {
            append(out, toUpper(d.cp));
        }
        s.remove_prefix(d.size);
    }
    return out;
}

std::u16string toUtf16(std::string_view s) { return toUnits<char16_t>(s); }

std::string fromUtf16(std::u16string_view s) { return fromUnits<char16_t>(s); }

std::wstring toWide(std::string_view s) { return toUnits<wchar_t>(s); }

std::string fromWide(std::wstring_view s) { return fromUnits<wchar_t>(s); }

}  // namespace quva::utf8
