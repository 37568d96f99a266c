// Small string helpers shared across the program: white-space trimming as the
// rest of the product understands it, ASCII-only case handling for protocol
// tokens (schemes, header names, file extensions), and the digits of a port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quva {

// Removes leading and trailing white space: ASCII \t \n \v \f \r and space,
// U+0085, U+00A0 and the other Unicode space characters (U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Invalid UTF-8 is never
// space.
std::string_view trimSpace(std::string_view s);

// Only A-Z / a-z change; every other byte (UTF-8 included) is kept.
std::string toLowerAscii(std::string_view s);
std::string toUpperAscii(std::string_view s);

// Equal when the texts differ at most in the case of ASCII letters.
bool equalFoldAscii(std::string_view a, std::string_view b);

// Removes leading and trailing ASCII blanks and line ends (space, \t, \r,
// \n): the optional white space around HTTP header names, values and list
// items.
std::string_view trimAsciiSpace(std::string_view s);

// True when the text holds a NUL character, which no C string passed to the
// system can carry.
inline bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The value of a hexadecimal digit (either case), or -1.
int hexDigitValue(char c);

// A TCP port written as decimal digits: one to five ASCII digits whose value
// is 1 to 65535 ("080" is 80). Anything else, a sign, white space or 0
// included, gives nullopt.
std::optional<std::uint16_t> parsePort(std::string_view digits);

}  // namespace quva
