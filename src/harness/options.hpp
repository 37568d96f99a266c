// The harness's command line: eight options, each written with one or two
// leading dashes; values after "=" or as the next argument; switches take an
// optional "=true"/"=false". Parsing stops at the first non-option argument or
// after "--".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quva::harness {

struct Options {
    std::int64_t port = 8787;
    bool noBrowser = false;
    bool scanOnly = false;
    std::string relayUrl;
    std::string relayCode;
    std::string portalUrl;
    bool localUi = false;
    bool version = false;
};

struct ParsedOptions {
    Options options;
    // Set when the process must end now: 0 after a help request, 2 after an
    // option error. `message` then goes to standard error (it ends with the
    // usage listing).
    std::optional<int> exitCode;
    std::string message;
};

ParsedOptions parseOptions(const std::vector<std::string>& args);

// The usage listing: each option sorted by name, with its help text and its
// default where that is not empty, zero or off.
std::string usageText();

// Query-component escaping: letters, digits and "-_.~" stay, a space becomes
// "+", every other byte "%XX" (upper-case hex).
std::string queryEscape(const std::string& s);

// The portal URL with the pairing query appended (when a code is given).
std::string portalUrlWithPairing(const std::string& portalUrl, const std::string& code,
                                 const std::string& relayUrl);

}  // namespace quva::harness
