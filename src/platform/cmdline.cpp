// Windows command-line quoting. Windows hands a child one string, and the
// child (through CommandLineToArgvW or its C runtime) splits it again; this
// builds the string so that the split gives back the list we meant.
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace quva::platform {

namespace {

bool needsQuotes(const std::string& arg) {
    // A double quote alone would survive unquoted (as \"), but quoting it
    // too keeps the result readable and the rule simple.
    return arg.empty() || arg.find_first_of(" \t\"") != std::string::npos;
}

void appendArgument(std::string& out, const std::string& arg) {
    if (!needsQuotes(arg)) {
        // Without quotes in the argument, backslashes are never special.
        out += arg;
        return;
    }
    out += '"';
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Backslashes before a quote are halved by the splitter, and an
            // odd count makes the quote literal: 2n+1 backslashes, then ".
            out.append(backslashes * 2 + 1, '\\');
            out += '"';
        } else {
            out.append(backslashes, '\\');
            out += c;
        }
        backslashes = 0;
    }
    // Trailing backslashes sit before the closing quote and must not
    // escape it, so they are doubled as well.
    out.append(backslashes * 2, '\\');
    out += '"';
}

}  // namespace

std::string windowsCommandLine(const std::vector<std::string>& argv) {
    std::string out;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i > 0) out += ' ';
        appendArgument(out, argv[i]);
    }
    return out;
}

}  // namespace quva::platform
