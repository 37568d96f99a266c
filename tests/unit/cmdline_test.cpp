// windowsCommandLine against an independent splitter that follows the
// documented CommandLineToArgvW rules.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/platform.hpp"

using quva::platform::windowsCommandLine;

namespace {

// The program name (first element) is read up to the next space or tab,
// or, when it starts with a quote, up to the next quote, with no escapes.
// After it: 2n backslashes + quote give n backslashes and toggle quoting,
// 2n+1 backslashes + quote give n backslashes and a literal quote, other
// backslashes are literal, and "" inside quotes gives a literal quote.
std::vector<std::string> splitCommandLine(const std::string& line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    std::string first;
    if (i < line.size() && line[i] == '"') {
        ++i;
        while (i < line.size() && line[i] != '"') first += line[i++];
        if (i < line.size()) ++i;
    } else {
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') first += line[i++];
    }
    out.push_back(first);
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < line.size()) {
            char c = line[i];
            if (c == '\\') {
                std::size_t n = 0;
                while (i < line.size() && line[i] == '\\') ++n, ++i;
                if (i < line.size() && line[i] == '"') {
                    arg.append(n / 2, '\\');
                    if (n % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(n, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
                continue;
            }
            if (!quoted && (c == ' ' || c == '\t')) break;
            arg += c;
            ++i;
        }
        out.push_back(arg);
    }
    return out;
}

TEST(WindowsCommandLine, RoundTripsThroughTheSplitter) {
    const std::vector<std::vector<std::string>> cases = {
        {"C:\\engines\\ollama.exe", "serve"},
        {"C:\\Program Files\\Engine\\run.exe", "--model", "C:\\Models\\My Model.gguf"},
        {"a.exe", ""},
        {"a.exe", "", "", "x"},
        {"a.exe", "two words", "tab\there", " leading", "trailing "},
        {"a.exe", "say \"hi\"", "\"", "\"\"", "a\"b"},
        {"a.exe", "back\\slash", "c:\\dir\\", "\\\\server\\share\\"},
        {"a.exe", "x\\\"y", "x\\\\\"y", "\\\"", "\\\\"},
        {"a.exe", "dir with space\\", "dir with space\\\\", "ends in quote\\\""},
        {"a.exe", "url.dll,FileProtocolHandler", "http://127.0.0.1:8787/?token=ab&x=\"y z\""},
        {"C:\\Users\\Zoë\\引擎\\run.exe", "naïve 日本語", "ß"},
    };
    for (const auto& argv : cases) {
        std::string line = windowsCommandLine(argv);
        EXPECT_EQ(splitCommandLine(line), argv) << "command line: " << line;
    }
}

TEST(WindowsCommandLine, ExactForms) {
    struct Case {
        std::vector<std::string> argv;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{"C:\\e\\ollama.exe", "serve"}, "C:\\e\\ollama.exe serve"},
        {{"C:\\Program Files\\e.exe", ""}, "\"C:\\Program Files\\e.exe\" \"\""},
        {{"a", "he said \"hi\""}, "a \"he said \\\"hi\\\"\""},
        {{"a", "c:\\dir\\"}, "a c:\\dir\\"},                   // no quotes: backslashes stay single
        {{"a", "dir x\\"}, "a \"dir x\\\\\""},                 // doubled before the closing quote
        {{"a", "x\\\"y"}, "a \"x\\\\\\\"y\""},                 // \" becomes \\\"
        {{"a", "tab\tx"}, "a \"tab\tx\""},
        {{"a", "q\"q"}, "a \"q\\\"q\""},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(windowsCommandLine(c.argv), c.line);
}

// Arguments built from the characters that matter to the splitter, in
// every arrangement a fixed-seed generator gives.
TEST(WindowsCommandLine, RoundTripsGeneratedArguments) {
    const std::string alphabet = "ab \t\"\\";
    std::mt19937 rng(12345);
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::string> argv = {"C:\\p\\x.exe"};
        int count = static_cast<int>(rng() % 4) + 1;
        for (int a = 0; a < count; ++a) {
            std::string arg;
            int len = static_cast<int>(rng() % 8);
            for (int k = 0; k < len; ++k) arg += alphabet[rng() % alphabet.size()];
            argv.push_back(arg);
        }
        std::string line = windowsCommandLine(argv);
        ASSERT_EQ(splitCommandLine(line), argv) << "command line: [" << line << "]";
    }
}

}  // namespace
