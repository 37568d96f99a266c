/*
 * Tests the JSON layer. parse reads a whole text and parseFirst only its first value, and both
 * report errors with a 1-based line and column. decodeObject and the read helpers map parsed
 * values onto caller fields by case-folded key, naming the failing path in errors. Writer and
 * appendQuoted turn values back into text. Parsed values are compared through their compact
 * written form, and written strings and numbers are parsed again to prove they round-trip.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/utf8.hpp"

namespace quva::json {
namespace {

// Writes any value with a default Writer, which does not indent, giving the one-line form the
// tables expect.
std::string compact(const Value& v) { return Writer().value(v).take(); }

// ---- parse / parseFirst ----------------------------------------------------

struct ParseCase {
    std::string text;
    // For a success: the value written back compactly; for a failure: the
    // error text.
    std::string expected;
    // Chooses whether expected holds the written value or the error text.
    bool ok;
};

TEST(JsonParse, WholeTextTable) {
    const std::vector<ParseCase> cases = {
        {R"({"a":1})", R"({"a":1})", true},
        {" \t\r\n[1, 2.5, \"x\", true, null] \n", R"([1,2.5,"x",true,null])", true},
        {"-0.5e1", "-5", true},
        {"12345678901234567890", "12345678901234567890", true},
        // Broken UTF-8 inside strings is accepted and comes back replaced.
        {"\"a\xff\"", R"("a\ufffd")", true},
        // Escaped surrogates: a pair is one character, a lone one is replaced.
        {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\"", true},
        {R"(["\ud83d", "x\udc00y", "\ud800\ud800\udc00"])",
         "[\"\xEF\xBF\xBD\",\"x\xEF\xBF\xBDy\",\"\xEF\xBF\xBD\xF0\x90\x80\x80\"]", true},

        {"", "unexpected end of JSON input at line 1, column 1", false},
        {"  \n ", "unexpected end of JSON input at line 2, column 2", false},
        {R"({"a":)", "unexpected end of JSON input at line 1, column 6", false},
        {R"({"a":1)", "unexpected end of JSON input at line 1, column 7", false},
        {"[1,", "unexpected end of JSON input at line 1, column 4", false},
        {"\"abc", "unexpected end of JSON input at line 1, column 5", false},
        {"tru", "unexpected end of JSON input at line 1, column 4", false},
        {"1e", "unexpected end of JSON input at line 1, column 3", false},
        {"\xEF\xBB\xBF{}", "unexpected character '\xC3\xAF' at line 1, column 1", false},
        {"/* note */ {}", "unexpected character '/' at line 1, column 1", false},
        {"{\"a\":1 // note\n}", "unexpected character '/' at line 1, column 8", false},
        {"[1,2,]", "unexpected character ']' at line 1, column 6", false},
        {R"({"a":1,})", "unexpected character '}' at line 1, column 8", false},
        {"{} x", "unexpected character 'x' after the value at line 1, column 4", false},
        {"{}{}", "unexpected character '{' after the value at line 1, column 3", false},
        {"1 2", "unexpected character '2' after the value at line 1, column 3", false},
        {"01", "unexpected character '1' after the value at line 1, column 2", false},
        {R"({"a" 1})", "unexpected character '1' at line 1, column 6", false},
        {R"({"a":1 "b":2})", "unexpected character '\"' at line 1, column 8", false},
        {"[1 2]", "unexpected character '2' at line 1, column 4", false},
        {"{a:1}", "unexpected character 'a' at line 1, column 2", false},
        {"'a'", "unexpected character '\\'' at line 1, column 1", false},
        {"NaN", "unexpected character 'N' at line 1, column 1", false},
        {"trux", "unexpected character 'x' at line 1, column 4", false},
        {"nul1", "unexpected character '1' at line 1, column 4", false},
        {"\"a\x01\"", "unexpected character '\\x01' at line 1, column 3", false},
        {"\"a\tb\"", "unexpected character '\\t' at line 1, column 3", false},
        {R"("\q")", "unexpected character 'q' at line 1, column 3", false},
        {R"("\u12g4")", "invalid hexadecimal digit 'g' in \\u escape at line 1, column 6", false},
        {"-x", "unexpected character 'x' at line 1, column 2", false},
        {"1.e3", "unexpected character 'e' at line 1, column 3", false},
        {"1e+x", "unexpected character 'x' at line 1, column 4", false},
        {"[\x80]", "unexpected character '\\u0080' at line 1, column 2", false},
    };
    // On a wrong ok flag, the message shows what actually came back.
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        Result<Value> r = parse(c.text);
        ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? compact(*r) : r.errorText());
        EXPECT_EQ(r.ok() ? compact(*r) : r.errorText(), c.expected);
    }
}

// parseFirst stops after the first complete value and ignores whatever follows, even extra closing
// brackets or a cut-off second value. It still fails when that first value itself is incomplete or
// malformed. "123abc" gives 123 because the number ends at the first non-digit.
TEST(JsonParse, FirstValueTable) {
    const std::vector<ParseCase> cases = {
        {R"({"id":"x"} trailing text)", R"({"id":"x"})", true},
        {R"({"id":"x"}{"id":)", R"({"id":"x"})", true},
        {"[1,[2]]]]]", "[1,[2]]", true},
        {"\n 123abc", "123", true},
        {"123", "123", true},
        {"-1.5", "-1.5", true},
        {"\"s\"\"t\"", "\"s\"", true},
        {"null,", "null", true},
        {R"("\ud800" junk)", "\"\xEF\xBF\xBD\"", true},

        {"", "unexpected end of JSON input at line 1, column 1", false},
        {"   ", "unexpected end of JSON input at line 1, column 4", false},
        {R"({"id":)", "unexpected end of JSON input at line 1, column 7", false},
        {R"({"id":"abc)", "unexpected end of JSON input at line 1, column 11", false},
        {"\xEF\xBB\xBF{}", "unexpected character '\xC3\xAF' at line 1, column 1", false},
        {"[1,]", "unexpected character ']' at line 1, column 4", false},
        {R"({"id" "x"} {})", "unexpected character '\"' at line 1, column 7", false},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        Result<Value> r = parseFirst(c.text);
        ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? compact(*r) : r.errorText());
        EXPECT_EQ(r.ok() ? compact(*r) : r.errorText(), c.expected);
    }
}

// 2000 nested arrays parse and write back unchanged, while 2001 fail. The error points at column
// 2001, the bracket that goes one level too deep. A million levels gives the same error at the
// same column, so parsing stops at the limit instead of reading on. parseFirst refuses deep
// unclosed input too.
TEST(JsonParse, NestingDepthIsBoundedWithoutCrashing) {
    auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    Result<Value> ok = parse(nested(2000));
    ASSERT_TRUE(ok.ok()) << ok.errorText();
    EXPECT_EQ(compact(*ok), nested(2000));

    // Objects nested 2000 deep, each holding a single key, are within the limit as well.
    std::string objects;
    for (int i = 0; i < 2000; ++i) objects += "{\"k\":";
    objects += "1" + std::string(2000, '}');
    EXPECT_TRUE(parse(objects).ok());

    for (std::size_t depth : {std::size_t{2001}, std::size_t{1000000}}) {
        SCOPED_TRACE(depth);
        Result<Value> r = parse(nested(depth));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.errorText(), "exceeded max nesting depth of 2000 at line 1, column 2001");
        EXPECT_FALSE(parseFirst(std::string(depth, '[')).ok());
    }
}

// ---- decoding --------------------------------------------------------------

struct Target {
    // The defaults "unset", -1 and {"unset"} reveal which fields a decode left alone, since null
    // and missing keys keep the old value.
    std::string id = "unset";
    std::string name;
    std::string kind;
    std::string baseUrl;
    std::int64_t port = -1;
    std::vector<std::string> args = {"unset"};
};

// Each field name is paired with a reader lambda that writes into t, and decodeObject picks the
// lambda whose name matches a key by case folding. Errors name the field rather than the key as
// written, so "PORT" in the text is reported as "port".
Status decodeTarget(const Value& v, Target& t) {
    return decodeObject(v, {
        {"id", [&](const Value& x) { return readString(x, t.id); }},
        {"name", [&](const Value& x) { return readString(x, t.name); }},
        {"kind", [&](const Value& x) { return readString(x, t.kind); }},
        {"base_url", [&](const Value& x) { return readString(x, t.baseUrl); }},
        {"port", [&](const Value& x) { return readInt(x, t.port); }},
        {"args", [&](const Value& x) { return readStringList(x, t.args); }},
    });
}

// The defaults match Target, so each row states only the fields it changes.
struct DecodeCase {
    std::string text;
    std::string error;  // empty: decoding succeeds
    std::string id = "unset";
    std::int64_t port = -1;
    std::string other;  // kind + "|" + base_url
    std::vector<std::string> args = {"unset"};
};

// Of two keys matching one field, the later wins: "id":"a" then "Id":"b" leaves b. A whole null
// decodes as an empty object. readInt takes the full 64-bit range but refuses strings, booleans
// and numbers written with a fraction or exponent, even 1.0 and 1e3. One past the maximum gets the
// out-of-range text, and a much longer number the combined one. A null list element becomes "",
// and element errors carry the index, as in "args[1]".
TEST(JsonDecode, ObjectTable) {
    const std::int64_t maxInt = std::numeric_limits<std::int64_t>::max();
    const std::int64_t minInt = std::numeric_limits<std::int64_t>::min();
    const std::vector<DecodeCase> cases = {
        {R"({"id":"a","port":11434,"kind":"ollama","base_url":"u","args":["serve"]})", "", "a",
         11434, "ollama|u", {"serve"}},
        // Letter case does not matter; the later of two matching keys wins.
        {R"({"ID":"a","Port":1,"BASE_URL":"u","KiNd":"k"})", "", "a", 1, "k|u"},
        {R"({"id":"a","Id":"b","port":1,"port":2})", "", "b", 2},
        // Kelvin sign and long s fold onto ASCII letters; dotted capital I
        // does not.
        {"{\"\xE2\x84\xAAind\":\"k\",\"ba\xC5\xBF" "e_url\":\"u\"}", "", "unset", -1, "k|u"},
        {"{\"\xC4\xB0" "d\":\"x\"}", "", "unset"},
        // Unknown keys of any shape are skipped; null leaves a field alone.
        {R"({"zzz":{"deep":[1,{"id":"no"}]},"extra":1.5,"id":"a"})", "", "a"},
        {R"({"id":null,"port":null,"args":null})", "", "unset", -1, "|", {"unset"}},
        {"null", "", "unset"},
        {"{}", "", "unset"},
        {R"({"port":9223372036854775807})", "", "unset", maxInt},
        {R"({"port":-9223372036854775808})", "", "unset", minInt},
        {R"({"args":["a",null,"b"]})", "", "unset", -1, "|", {"a", "", "b"}},
        {R"({"args":[]})", "", "unset", -1, "|", {}},
        {"{\"id\":\"a\xff\"}", "", "a\xEF\xBF\xBD"},

        {R"({"port":"8080"})", "cannot read \"port\": expected an integer, got string"},
        {R"({"PORT":true})", "cannot read \"port\": expected an integer, got boolean"},
        {R"({"port":1.0})",
         "cannot read \"port\": expected an integer, got a number with a fraction or exponent, "
         "or out of range"},
        {R"({"port":1e3})",
         "cannot read \"port\": expected an integer, got a number with a fraction or exponent, "
         "or out of range"},
        {R"({"port":9223372036854775808})",
         "cannot read \"port\": expected an integer, got a number out of range"},
        {R"({"port":123456789012345678901234})",
         "cannot read \"port\": expected an integer, got a number with a fraction or exponent, "
         "or out of range"},
        {R"({"args":"serve"})", "cannot read \"args\": expected an array, got string"},
        {R"({"args":["a",1]})", "cannot read \"args[1]\": expected a string, got number"},
        {R"({"id":7})", "cannot read \"id\": expected a string, got number"},
        {R"(["id"])", "expected an object, got array"},
        {R"("x")", "expected an object, got string"},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.text);
        Result<Value> v = parse(c.text);
        ASSERT_TRUE(v.ok()) << v.errorText();
        Target t;
        Status st = decodeTarget(*v, t);
        // A non-empty error marks a failure row, whose fields are not compared.
        if (!c.error.empty()) {
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.errorText(), c.error);
            continue;
        }
        ASSERT_TRUE(st.ok()) << st.errorText();
        EXPECT_EQ(t.id, c.id);
        EXPECT_EQ(t.port, c.port);
        // Rows leaving other empty compare with "|", which the two untouched empty strings
        // produce.
        EXPECT_EQ(t.kind + "|" + t.baseUrl, c.other.empty() ? "|" : c.other);
        EXPECT_EQ(t.args, c.args);
    }
}

// A field whose name matches a key exactly takes its value even if another field also matches that
// key by folding. "NAME" matches no field exactly, so it goes to the first field that folds equal,
// "Name".
TEST(JsonDecode, ExactNameWinsOverCaseInsensitiveMatch) {
    std::string upper, lower;
    std::vector<Field> fields = {
        {"Name", [&](const Value& x) { return readString(x, upper); }},
        {"name", [&](const Value& x) { return readString(x, lower); }},
    };
    Result<Value> v = parse(R"({"name":"exact","NAME":"folded"})");
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(decodeObject(*v, fields).ok());
    EXPECT_EQ(lower, "exact");
    EXPECT_EQ(upper, "folded");  // no exact match: the first field that folds equal
}

TEST(JsonDecode, NestedFailuresNameThePath) {
    std::vector<Target> entries;
    auto decodeFile = [&](const Value& v) {
        return decodeObject(v, {{"engines", [&](const Value& list) {
                                     return readArray(list, [&](const Value& e) {
                                         return decodeTarget(e, entries.emplace_back());
                                     });
                                 }}});
    };
    Result<Value> v = parse(R"({"Engines":[{"port":1},{"port":"x"}]})");
    ASSERT_TRUE(v.ok());
    Status st = decodeFile(*v);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.errorText(), "cannot read \"engines[1].port\": expected an integer, got string");

    v = parse(R"({"engines":[{"port":1},"x"]})");
    ASSERT_TRUE(v.ok());
    st = decodeFile(*v);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.errorText(), "cannot read \"engines[1]\": expected an object, got string");
}

// For null, readStringMapList leaves out empty, and for [] it yields an empty list. A null element
// becomes an empty map, and a null value inside a map becomes "". Error paths start with the
// index, as in "[0].role", because no outer field encloses them. Maps come out with keys in
// ascending order.
TEST(JsonDecode, StringMapList) {
    struct Case {
        std::string text;
        std::string result;  // written back compactly, "unset", or the error
    };
    const std::vector<Case> cases = {
        {R"([{"role":"user","content":"hi"},{"role":"assistant","content":null},null,{}])",
         R"([{"content":"hi","role":"user"},{"content":"","role":"assistant"},{},{}])"},
        {"[]", "[]"},
        {"null", "unset"},
        {R"({"role":"user"})", "expected an array, got object"},
        {R"([{"role":1}])", "cannot read \"[0].role\": expected a string, got number"},
        {R"([{"role":"user"},["x"]])", "cannot read \"[1]\": expected an object, got array"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Result<Value> v = parse(c.text);
        ASSERT_TRUE(v.ok());
        std::optional<std::vector<StringMap>> out;
        Status st = readStringMapList(*v, out);
        std::string got;
        if (!st.ok()) {
            got = st.errorText();
        } else if (!out) {
            got = "unset";
        } else {
            Writer w;
            w.beginArray();
            for (const StringMap& m : *out) w.stringMap(m);
            got = w.endArray().take();
        }
        EXPECT_EQ(got, c.result);
    }
}

// readNumber accepts integers as well, and null leaves d as it was. 1e400 parses but cannot be
// read, being beyond the range of a double. readBool accepts only booleans.
TEST(JsonDecode, ScalarReaders) {
    Result<Value> v = parse(R"([1, 2.5, -7, true, "s", null, 1e400])");
    ASSERT_TRUE(v.ok());
    const auto& a = v->get_array();
    double d = -1;
    ASSERT_TRUE(readNumber(a[0], d).ok());
    EXPECT_EQ(d, 1.0);
    ASSERT_TRUE(readNumber(a[1], d).ok());
    EXPECT_EQ(d, 2.5);
    ASSERT_TRUE(readNumber(a[5], d).ok());
    EXPECT_EQ(d, 2.5);  // null leaves it
    EXPECT_EQ(readNumber(a[4], d).errorText(), "expected a number, got string");
    EXPECT_FALSE(readNumber(a[6], d).ok());  // beyond the range of a double

    bool b = false;
    ASSERT_TRUE(readBool(a[3], b).ok());
    EXPECT_TRUE(b);
    EXPECT_EQ(readBool(a[0], b).errorText(), "expected a boolean, got number");
    std::int64_t n = 0;
    ASSERT_TRUE(readInt(a[2], n).ok());
    EXPECT_EQ(n, -7);
}

TEST(JsonKeyMatches, Table) {
    struct Case {
        std::string key, field;
        bool match;
    };
    const std::vector<Case> cases = {
        {"base_url", "base_url", true},
        {"BASE_URL", "base_url", true},
        {"Base_Url", "base_url", true},
        {"base-url", "base_url", false},
        {"baseurl", "base_url", false},
        {"base_url ", "base_url", false},
        {"", "", true},
        {"\xE2\x84\xAA" "ind", "kind", true},    // Kelvin sign
        {"\xC5\xBF" "tart", "start", true},      // long s
        {"\xC5\xBF" "TART", "Start", true},
        {"\xC4\xB0" "d", "id", false},           // capital I with dot
        {"\xC4\xB1" "d", "id", false},           // dotless i
        {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", true},  // Latin-1 letters
        {"\xCE\xA3\xCE\xBF", "\xCF\x82\xCE\x9F", true},    // Greek, final sigma
        {"\xD0\x98\xD0\x94", "\xD0\xB8\xD0\xB4", true},    // Cyrillic
        {"id\xff", "id", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + " ~ " + c.field);
        EXPECT_EQ(keyMatches(c.key, c.field), c.match);
    }
}

// ---- writing ---------------------------------------------------------------

TEST(JsonWrite, EscapingTable) {
    // cut140 keeps only the first byte of the three-byte euro sign at its end, and cut140b keeps
    // two. Each leftover byte turns into its own U+FFFD.
    std::string cut140 = std::string(139, 'a') + "\xE2\x82\xAC";  // the euro sign cut after 1 byte
    cut140.resize(140);
    std::string cut140b = std::string(138, 'a') + "\xE2\x82\xAC";  // ... and after 2 bytes
    cut140b.resize(140);
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"plain text", R"("plain text")"},
        {"", R"("")"},
        {"a\"b\\c/d", R"("a\"b\\c/d")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string("\x00\x01\x1f\b\f", 5), R"("\u0000\u0001\u001f\u0008\u000c")"},
        {"<script>&amp;", R"("\u003cscript\u003e\u0026amp;")"},
        {"\x7f", "\"\x7f\""},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        {"\xE2\x80\xA8x\xE2\x80\xA9", R"("\u2028x\u2029")"},
        {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays as it is
        {"a\xff" "b", R"("a\ufffdb")"},
        {"\xE2\x82", R"("\ufffd\ufffd")"},                   // cut sequence
        {"\xC0\xAF", R"("\ufffd\ufffd")"},                   // overlong "/"
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},         // encoded surrogate
        {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
        {"\x80\xBF", R"("\ufffd\ufffd")"},                   // stray continuation bytes
        {cut140, "\"" + std::string(139, 'a') + "\\ufffd\""},
        {cut140b, "\"" + std::string(138, 'a') + "\\ufffd\\ufffd\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::string out;
        appendQuoted(out, c.in);
        EXPECT_EQ(out, c.out);
        // Keys follow the same rules, and the output always reads back as valid
        // UTF-8.
        EXPECT_EQ(Writer().beginObject().key(c.in).null().endObject().take(),
                  "{" + c.out + ":null}");
        // Reading the quoted text back must equal utf8::sanitize of the input, so the writer's
        // replacement and sanitize agree byte for byte.
        Result<Value> back = parse(out);
        ASSERT_TRUE(back.ok()) << back.errorText();
        std::string s;
        ASSERT_TRUE(readString(*back, s).ok());
        EXPECT_TRUE(utf8::isValid(s));
        EXPECT_EQ(s, utf8::sanitize(c.in));
    }
}

// One builder fills any Writer, so both layouts check the same structure. Compact output has no
// blanks. Indented output uses two spaces per level and a blank after each colon, and keeps empty
// arrays and objects as [] and {}. The string map comes out in ascending key order, while keys
// given to key() keep call order.
TEST(JsonWrite, Layout) {
    auto build = [](Writer& w) {
        w.beginObject()
            .key("engines").beginArray()
                .beginObject()
                    .key("id").string("a")
                    .key("port").integer(1234)
                    .key("models").null()
                    .key("list").stringList({})
                    .key("map").stringMap({})
                    .key("tags").stringList({"x", "y"})
                .endObject()
                .beginArray().endArray()
            .endArray()
            .key("version").string("0.1")
            .key("warnings").optionalStringList(std::nullopt)
            .key("ok").boolean(false)
            .key("env").stringMap({{"b", "2"}, {"a", "1"}})
        .endObject();
    };
    Writer compact;
    build(compact);
    EXPECT_EQ(compact.str(),
              R"({"engines":[{"id":"a","port":1234,"models":null,"list":[],"map":{},)"
              R"("tags":["x","y"]},[]],"version":"0.1","warnings":null,"ok":false,)"
              R"("env":{"a":"1","b":"2"}})");
    Writer indented(true);
    build(indented);
    EXPECT_EQ(indented.str(),
              "{\n"
              "  \"engines\": [\n"
              "    {\n"
              "      \"id\": \"a\",\n"
              "      \"port\": 1234,\n"
              "      \"models\": null,\n"
              "      \"list\": [],\n"
              "      \"map\": {},\n"
              "      \"tags\": [\n"
              "        \"x\",\n"
              "        \"y\"\n"
              "      ]\n"
              "    },\n"
              "    []\n"
              "  ],\n"
              "  \"version\": \"0.1\",\n"
              "  \"warnings\": null,\n"
              "  \"ok\": false,\n"
              "  \"env\": {\n"
              "    \"a\": \"1\",\n"
              "    \"b\": \"2\"\n"
              "  }\n"
              "}");
    // A lone scalar or an empty object gets no newline even in indented mode.
    EXPECT_EQ(Writer(true).string("x").take(), "\"x\"");
    EXPECT_EQ(Writer(true).beginObject().endObject().take(), "{}");
}

// Numbers get enough digits to read back exactly (0.1 + 0.2 needs 17). Plain digits run up to
// 1e20, with exponent form from 1e21. Plain decimals go down to 0.000001, with exponent form from
// 1e-7, and negative exponents have no "+". -0 keeps its sign, and NaN and infinity, which JSON
// cannot hold, are written as null.
TEST(JsonWrite, NumberTable) {
    struct Case {
        double in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {0.7, "0.7"},
        {1.5, "1.5"},
        {3.0, "3"},
        {1024, "1024"},
        {100000, "100000"},
        {0, "0"},
        {-0.0, "-0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123456789.125, "123456789.125"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {-1.5e300, "-1.5e+300"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {0.000001, "0.000001"},
        {1e-7, "1e-7"},
        {-2.5e-8, "-2.5e-8"},
        {1.25e-100, "1.25e-100"},
        {5e-324, "5e-324"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(Writer().number(c.in).take(), c.out);
    }
}

// Random 64-bit patterns read as doubles cover subnormals, both signs and extreme exponents. Each
// finite one is written, parsed and read back, and must compare equal. The fixed seed keeps the
// run repeatable, and non-finite values are skipped because they are written as null.
TEST(JsonWrite, NumbersReadBackExactly) {
    std::mt19937_64 rng(42);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t bits = rng();
        double d;
        static_assert(sizeof d == sizeof bits);
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) continue;
        std::string text = Writer().number(d).take();
        Result<Value> back = parse(text);
        ASSERT_TRUE(back.ok()) << text;
        double got = 0;
        ASSERT_TRUE(readNumber(*back, got).ok());
        ASSERT_EQ(got, d) << text;
    }
}

// Writing a parsed object orders keys by byte, so "A" comes before "a" and the two-byte letter
// comes last. Of a repeated key only the last value survives, which drops the array holding 1e400.
// Large unsigned and most-negative integers and small doubles come back in the text they were
// parsed from.
TEST(JsonWrite, ParsedValueKeysAscending) {
    Result<Value> v = parse(
        "{\"b\":1,\"\xC3\xA9\":{},\"a\":[true,null,1.5,-3,18446744073709551615,1e400],"
        "\"A\":\"<x>\",\"a\":[\"dup\"]}");
    ASSERT_TRUE(v.ok()) << v.errorText();
    EXPECT_EQ(compact(*v),
              "{\"A\":\"\\u003cx\\u003e\",\"a\":[\"dup\"],\"b\":1,\"\xC3\xA9\":{}}");
    Result<Value> nums = parse("[1,18446744073709551615,-9223372036854775808,2.5e-8]");
    ASSERT_TRUE(nums.ok());
    EXPECT_EQ(compact(*nums), "[1,18446744073709551615,-9223372036854775808,2.5e-8]");
    // The indented writer applies the same key order to parsed values, so y comes before z.
    EXPECT_EQ(Writer(true).value(*parse(R"({"z":[1],"y":{}})")).take(),
              "{\n  \"y\": {},\n  \"z\": [\n    1\n  ]\n}");
}

}  // namespace
}  // namespace quva::json
