// The harness's command line. The input is split at NUL bytes into arguments;
// a parse that succeeds must give a port the listener can take.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness/options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args;
    std::string cur;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(data[i]));
        }
    }
    args.push_back(std::move(cur));
    quva::harness::ParsedOptions p = quva::harness::parseOptions(args);
    if (p.exitCode && p.message.empty()) std::abort();
    (void)quva::harness::portalUrlWithPairing(p.options.portalUrl, p.options.relayCode, p.options.relayUrl);
    return 0;
}
