#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/strings.hpp"

namespace quva {
namespace {

TEST(Utf8, DecodeAndValidityTable) {
    struct Case {
        std::string in;
        std::vector<char32_t> cps;  // what decoding step by step yields
        bool valid;
    };
    const char32_t rep = utf8::kReplacement;
    const std::vector<Case> cases = {
        {"", {}, true},
        {"a\x7f", {'a', 0x7F}, true},
        {"\xC2\x80\xDF\xBF", {0x80, 0x7FF}, true},
        {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", {0x800, 0xD7FF, 0xE000, 0xFFFF}, true},
        {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", {0x10000, 0x10FFFF}, true},
        {std::string("\0x", 2), {0, 'x'}, true},
        {"\xC0\x80", {rep, rep}, false},              // overlong NUL
        {"\xC1\xBF", {rep, rep}, false},              // overlong
        {"\xE0\x9F\xBF", {rep, rep, rep}, false},       // overlong three-byte form
        {"\xF0\x8F\xBF\xBF", {rep, rep, rep, rep}, false},  // overlong four-byte form
        {"\xED\xA0\x80", {rep, rep, rep}, false},       // surrogate D800
        {"\xED\xBF\xBF", {rep, rep, rep}, false},       // surrogate DFFF
        {"\xF4\x90\x80\x80", {rep, rep, rep, rep}, false},  // above U+10FFFF
        {"\xF5\x80", {rep, rep}, false},
        {"\xFF" "a", {rep, 'a'}, false},
        {"\x80", {rep}, false},                     // stray continuation
        {"\xE2\x82" "a", {rep, rep, 'a'}, false},     // cut sequence, then ASCII
        {"\xF0\x9F\x98", {rep, rep, rep}, false},       // cut at the end
        {"\xEF\xBF\xBD", {rep}, true},              // a real U+FFFD
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        std::vector<char32_t> got;
        for (std::string_view s = c.in; !s.empty();) {
            utf8::Decoded d = utf8::decode(s);
            got.push_back(d.cp);
            s.remove_prefix(d.size);
        }
        EXPECT_EQ(got, c.cps);
        EXPECT_EQ(utf8::isValid(c.in), c.valid);
        std::string clean = utf8::sanitize(c.in);
        EXPECT_TRUE(utf8::isValid(clean));
        std::string rebuilt;
        for (char32_t cp : c.cps) utf8::append(rebuilt, cp);
        EXPECT_EQ(clean, rebuilt);
    }
}

TEST(Utf8, AppendReplacesWhatIsNotACharacter) {
    std::string out;
    for (char32_t cp : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) utf8::append(out, cp);
    EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, ToUpperTable) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"k9x-2b", "K9X-2B"},
        {"ABC xyz", "ABC XYZ"},
        {"stra\xC3\x9F" "e \xC3\xA9\xC3\xBF\xC3\xB7", "STRA\xC3\x9F" "E \xC3\x89\xC5\xB8\xC3\xB7"},
        {"\xC5\x82\xC3\xB3" "d\xC5\xBA", "\xC5\x81\xC3\x93" "D\xC5\xB9"},                // łódź
        {"\xCE\xB1\xCE\xB2\xCF\x82\xCE\xAC", "\xCE\x91\xCE\x92\xCE\xA3\xCE\x86"},    // αβςά
        {"\xD0\xBF\xD1\x80\xD0\xB8\xD1\x91\xD1\x97", "\xD0\x9F\xD0\xA0\xD0\x98\xD0\x81\xD0\x87"},
        {"\xC5\xBF\xC4\xB1\xC2\xB5", "SI\xCE\x9C"},  // long s, dotless i, micro sign
        {"\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xE4\xB8\xAD\xF0\x9F\x98\x80"},  // no case: unchanged
        {"a\xFF" "b\xE2\x82", "A\xFF" "B\xE2\x82"},  // invalid bytes kept as they are
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(utf8::toUpper(c.in), c.out);
    }
}

TEST(Utf8, CaseMappingsAreInverseWithinTheTables) {
    // Every upper-case letter the tables know lower-cases to a letter that
    // upper-cases back to it, and both fold alike.
    int letters = 0;
    for (char32_t cp = 0; cp < 0x10000; ++cp) {
        char32_t lower = utf8::toLower(cp);
        if (lower == cp || cp == 0x0130) continue;
        ++letters;
        ASSERT_EQ(utf8::toUpper(lower), cp) << std::hex << static_cast<unsigned>(cp);
        ASSERT_EQ(utf8::foldCase(cp), utf8::foldCase(lower)) << std::hex << static_cast<unsigned>(cp);
    }
    EXPECT_GT(letters, 400);  // the tables are in use, not just ASCII
    EXPECT_EQ(utf8::foldCase(0x212A), utf8::foldCase('K'));
    EXPECT_EQ(utf8::foldCase(0x017F), utf8::foldCase('S'));
    EXPECT_NE(utf8::foldCase(0x0130), utf8::foldCase('I'));
    EXPECT_NE(utf8::foldCase(0x0131), utf8::foldCase('I'));
}

TEST(Utf8, Utf16Table) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    const std::vector<Case> cases = {
        {"", u""},
        {"abc", u"abc"},
        {"\xC3\xA9\xE2\x82\xAC", u"\u00e9\u20ac"},
        {"\xF0\x9F\x98\x80", std::u16string{0xD83D, 0xDE00}},
        {"\xF4\x8F\xBF\xBF", std::u16string{0xDBFF, 0xDFFF}},
        {"C:\\Users\\J\xC3\xBCrgen", u"C:\\Users\\J\u00fcrgen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(utf8::toUtf16(c.utf8), c.utf16);
        EXPECT_EQ(utf8::fromUtf16(c.utf16), c.utf8);
        EXPECT_EQ(utf8::fromWide(utf8::toWide(c.utf8)), c.utf8);
    }
    // Broken input in either direction becomes U+FFFD.
    EXPECT_EQ(utf8::toUtf16("a\xFF\xE2\x82"), (std::u16string{'a', 0xFFFD, 0xFFFD, 0xFFFD}));
    const std::string rep = "\xEF\xBF\xBD";
    EXPECT_EQ(utf8::fromUtf16(std::u16string{'a', 0xD83D}), "a" + rep);          // high at the end
    EXPECT_EQ(utf8::fromUtf16(std::u16string{0xD83D, 'b'}), rep + "b");          // high, no low
    EXPECT_EQ(utf8::fromUtf16(std::u16string{0xDE00, 0xD83D}), rep + rep);         // reversed pair
    EXPECT_EQ(utf8::fromUtf16(std::u16string{0xD83D, 0xD83D, 0xDE00}), rep + "\xF0\x9F\x98\x80");
    EXPECT_EQ(utf8::fromWide(utf8::toWide("a\xFF")), "a" + rep);
}

TEST(Strings, TrimSpaceTable) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"  a b  ", "a b"},
        {"\xC2\x85\xC2\xA0x\xC2\xA0\xC2\x85", "x"},               // NEL, no-break space
        {"\xE3\x80\x80x\xE2\x80\x83\xE2\x80\xA8", "x"},           // ideographic space, em space, LS
        {"\xC2\xA0", ""},
        {"x\xA0", "x\xA0"},                // a lone continuation byte is not a space
        {"\xC2" "x", "\xC2" "x"},
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
        {"\xC3\xA9 ", "\xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(trimSpace(c.in), c.out);
    }
}

TEST(Strings, AsciiCase) {
    EXPECT_EQ(toLowerAscii("HTTPS://Host.\xC3\x89X"), "https://host.\xC3\x89x");
    EXPECT_EQ(toUpperAscii(".exe\xC3\xA9"), ".EXE\xC3\xA9");
    EXPECT_TRUE(equalFoldAscii("Content-Type", "content-TYPE"));
    EXPECT_TRUE(equalFoldAscii("", ""));
    EXPECT_FALSE(equalFoldAscii("ab", "abc"));
    EXPECT_FALSE(equalFoldAscii("\xC3\x89", "\xC3\xA9"));  // only ASCII letters fold
    EXPECT_FALSE(equalFoldAscii("[", "{"));               // 0x5B / 0x7B differ by 32 but are not letters
}

TEST(Strings, ParsePortTable) {
    struct Case {
        std::string in;
        int port;  // 0: refused
    };
    const std::vector<Case> cases = {
        {"1", 1},     {"80", 80},   {"080", 80}, {"8787", 8787}, {"65535", 65535},
        {"", 0},      {"0", 0},     {"00000", 0}, {"65536", 0},  {"99999", 0},
        {"000080", 0},  // more than five digits, whatever their value
        {"+80", 0},   {"-1", 0},    {" 80", 0},  {"80 ", 0},     {"8a", 0},
        {"\xD9\xA1", 0},  // an Arabic-Indic digit is not a digit here
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        std::optional<std::uint16_t> got = parsePort(c.in);
        if (c.port == 0) {
            EXPECT_FALSE(got.has_value());
        } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, c.port);
        }
    }
}

}  // namespace
}  // namespace quva
