// The user's engines.json: where it lies, and the targets it adds to the
// built-in ones. The file is read afresh on every load; nothing is cached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "harness/catalogue.hpp"

namespace quva::harness {

// Where engines.json lies: QUVA_LOCAL_CONFIG, else LOCALAPPDATA or APPDATA
// joined with QUVA\engines.json (natively, when both are unset,
// $XDG_CONFIG_HOME/QUVA/engines.json or ~/.config/QUVA/engines.json).
std::string configPath();

struct LoadedTargets {
    std::vector<Target> targets;
    std::optional<Error> error;  // for display only; the list is usable
};
// The built-in targets followed by the file's entries.
LoadedTargets loadTargets();
// The same, from a given file content (no file access); for tests and fuzzing.
LoadedTargets targetsFromJson(std::string_view content);

// The port of a loopback URL (127.0.0.1 or localhost, http or https); 0 when
// the URL names none.
std::int64_t portFromUrl(std::string_view url);

}  // namespace quva::harness
