// The port shown for an engine, read from a base URL taken from engines.json.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "harness/engines_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)quva::harness::portFromUrl(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
