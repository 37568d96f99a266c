// engines.json as the user (or anything that can write the file) leaves it.
// Besides not crashing, the catalogue must stay usable: the built-in targets
// always come first, whatever the file holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "harness/engines_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    static const std::size_t builtins = quva::harness::builtinTargets().size();
    quva::harness::LoadedTargets loaded = quva::harness::targetsFromJson(text);
    if (loaded.targets.size() < builtins) std::abort();
    for (const auto& t : loaded.targets) (void)quva::harness::portFromUrl(t.baseUrl);
    return 0;
}
