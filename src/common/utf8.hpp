// UTF-8 helpers: decoding with the replacement character for broken input,
// validity, simple case mapping and folding (Latin, Greek, Cyrillic, Armenian,
// full-width forms), and conversion to and from UTF-16 / wide strings for the
// Windows API. Conversions are written by hand so that they behave the same,
// and are tested, on every platform.
//
// Broken input never fails: every byte that does not start a valid sequence
// (bad lead byte, missing or stray continuation byte, overlong form, surrogate,
// beyond U+10FFFF) counts as one U+FFFD on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quva::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
    char32_t cp;       // U+FFFD for an invalid byte
    std::size_t size;  // bytes used: 1 to 4 (1 for an invalid byte)
};

// Decodes the code point at the start of `s`, which must not be empty.
Decoded decode(std::string_view s);

// Appends the UTF-8 form of `cp`; surrogates and values beyond U+10FFFF are
// written as U+FFFD.
void append(std::string& out, char32_t cp);

bool isValid(std::string_view s);

// `s` with every invalid byte replaced by U+FFFD.
std::string sanitize(std::string_view s);

// Simple (one-to-one) case mappings; code points without one come back as is.
char32_t toUpper(char32_t cp);
char32_t toLower(char32_t cp);
// The canonical form under simple case folding: two code points fold alike
// when they are the same letter in another case. Besides the ordinary pairs
// this folds U+017F LONG S with "s" and U+212A KELVIN SIGN with "k".
char32_t foldCase(char32_t cp);

// Upper-cases every code point that has a simple mapping; invalid bytes are
// kept unchanged.
std::string toUpper(std::string_view s);

// UTF-8 <-> UTF-16 (surrogate pairs above U+FFFF). Invalid input, including an
// unpaired surrogate, becomes U+FFFD.
std::u16string toUtf16(std::string_view s);
std::string fromUtf16(std::u16string_view s);

// The platform's wide strings: UTF-16 where wchar_t has 16 bits (Windows),
// UTF-32 elsewhere.
std::wstring toWide(std::string_view s);
std::string fromWide(std::wstring_view s);

}  // namespace quva::utf8
