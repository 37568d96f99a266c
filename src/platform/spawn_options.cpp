// What every spawn refuses before it asks the system, on both platforms.
#include "platform/platform.hpp"

#include "common/strings.hpp"

namespace quva::platform {

Status checkSpawnOptions(const SpawnOptions& opts) {
    if (opts.program.empty()) return makeError("spawn: empty program name");
    if (hasNul(opts.program) || hasNul(opts.workDir)) return makeError("spawn: NUL character in program or folder");
    for (const auto& a : opts.args)
        if (hasNul(a)) return makeError("spawn: NUL character in an argument");
    return {};
}

}  // namespace quva::platform
