/*
 * Exercises the harness command-line parser and its URL helpers. parseOptions turns an argument
 * vector into options, plus an exit code and message when parsing stops the program. The tests
 * cover defaults, single- and double-dash forms, '=' and separate values, numeric and boolean
 * syntax, and where parsing stops. Help and error results are checked by their first message line
 * and by the usage text they carry.
 */
#include <gtest/gtest.h>

#include "build_config.hpp"
#include "harness/options.hpp"

using quva::harness::parseOptions;

TEST(Options, DefaultsAndForms) {
    // An empty argument list must leave every option at its default and request no exit.
    auto d = parseOptions({});
    EXPECT_FALSE(d.exitCode);
    EXPECT_EQ(d.options.port, 8787);
    // The relay and portal defaults come from the build configuration.
    EXPECT_EQ(d.options.relayUrl, quva::build::kRelayUrl);
    EXPECT_EQ(d.options.portalUrl, quva::build::kPortalUrl);
    EXPECT_TRUE(d.options.relayCode.empty());

    // Each row gives the arguments and the expected port, four switches and relay code. "0x10"
    // shows that a hexadecimal port is accepted (16), and the boolean rows show that forms like
    // true, 0 and T are accepted.
    struct Case {
        std::vector<std::string> args;
        std::int64_t port;
        bool noBrowser, scanOnly, localUi, version;
        std::string relayCode;
    } cases[] = {
        {{"-port", "9000"}, 9000, false, false, false, false, ""},
        {{"--port=9001"}, 9001, false, false, false, false, ""},
        {{"--port", "0x10"}, 16, false, false, false, false, ""},
        {{"-no-browser", "--scan-only"}, 8787, true, true, false, false, ""},
        {{"--local-ui=true", "-version=false"}, 8787, false, false, true, false, ""},
        {{"--no-browser=0", "-version=T"}, 8787, false, false, false, true, ""},
        {{"-relay-code", "abc"}, 8787, false, false, false, false, "abc"},
        // A non-option ends parsing: --no-browser after it is ignored.
        {{"extra", "--no-browser"}, 8787, false, false, false, false, ""},
        {{"--", "--no-browser"}, 8787, false, false, false, false, ""},
        {{"-", "--no-browser"}, 8787, false, false, false, false, ""},
        // A switch does not take the next argument as its value.
        {{"--version", "false", "--no-browser"}, 8787, false, false, false, true, ""},
    };
    for (const auto& c : cases) {
        auto p = parseOptions(c.args);
        // An empty argument vector has no first element, hence the guard.
        SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
        // The message is printed to explain an unexpected exit request.
        ASSERT_FALSE(p.exitCode) << p.message;
        EXPECT_EQ(p.options.port, c.port);
        EXPECT_EQ(p.options.noBrowser, c.noBrowser);
        EXPECT_EQ(p.options.scanOnly, c.scanOnly);
        EXPECT_EQ(p.options.localUi, c.localUi);
        EXPECT_EQ(p.options.version, c.version);
        EXPECT_EQ(p.options.relayCode, c.relayCode);
    }
    // An explicit empty value replaces the build default rather than being treated as absent.
    auto e = parseOptions({"--relay-url="});
    EXPECT_EQ(e.options.relayUrl, "");
}

TEST(Options, ErrorsAndHelp) {
    // Help exits with 0 and every parse error with 2. In each row, the message starts with the
    // given line.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string firstLine;
    } cases[] = {
        {{"-h"}, 0, "Usage of quva-connect:"},
        {{"--help"}, 0, "Usage of quva-connect:"},
        {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
        {{"--port", "abc"}, 2, "invalid value \"abc\" for flag -port: parse error"},
        {{"--port"}, 2, "flag needs an argument: -port"},
        {{"--version=maybe"}, 2, "invalid boolean value \"maybe\" for -version: parse error"},
        {{"---port=1"}, 2, "bad flag syntax: ---port=1"},
        {{"-=x"}, 2, "bad flag syntax: -=x"},
    };
    for (const auto& c : cases) {
        auto p = parseOptions(c.args);
        ASSERT_TRUE(p.exitCode) << c.args[0];
        EXPECT_EQ(*p.exitCode, c.code) << c.args[0];
        // Only the part before the first newline is compared, because the rest of the message is
        // usage text.
        EXPECT_EQ(p.message.substr(0, p.message.find('\n')), c.firstLine);
        // Both help and errors must carry the full usage, checked here through the port entry with
        // its type, description and default.
        EXPECT_NE(p.message.find("  -port int\n    \tlocal UI port (loopback only) (default 8787)\n"),
                  std::string::npos);
    }
}

TEST(Options, UsageListsEveryOptionSortedWithDefaults) {
    std::string u = quva::harness::usageText();
    const char* names[] = {"-local-ui\n", "-no-browser\n", "-port int", "-portal-url string",
                           "-relay-code string", "-relay-url string", "-scan-only\n", "-version\n"};
    // Each name is searched from the previous match, so the names must appear in this sorted
    // order. A switch is followed directly by a newline because it shows no value type.
    std::size_t at = 0;
    for (const char* n : names) {
        auto pos = u.find(n, at);
        ASSERT_NE(pos, std::string::npos) << n;
        at = pos;
    }
    // Empty and off defaults are not shown.
    EXPECT_EQ(u.find("fixed pairing code (otherwise generated) (default"), std::string::npos);
    EXPECT_EQ(u.find("print version (default"), std::string::npos);
}

TEST(Options, PairingQuery) {
    // A space becomes '+', and ':', '/' and '+' are percent-encoded, while '~', '-', '_' and '.'
    // stay as they are.
    EXPECT_EQ(quva::harness::queryEscape("wss://relay.example/ws a~b-_.+"), "wss%3A%2F%2Frelay.example%2Fws+a~b-_.%2B");
    EXPECT_EQ(quva::harness::portalUrlWithPairing("https://p.example/portal/", "ABC234", "wss://r.example/ws"),
              "https://p.example/portal/?local=1&pair=ABC234&relay=wss%3A%2F%2Fr.example%2Fws");
    // When the portal URL already has a query, the pairing parameters are appended with '&'
    // instead of '?'.
    EXPECT_EQ(quva::harness::portalUrlWithPairing("https://p.example/x?lang=en", "ABC234", "ws://h/ws"),
              "https://p.example/x?lang=en&local=1&pair=ABC234&relay=ws%3A%2F%2Fh%2Fws");
    // With an empty pairing code, the portal URL comes back unchanged.
    EXPECT_EQ(quva::harness::portalUrlWithPairing("https://p.example/", "", "ws://h/ws"), "https://p.example/");
}
