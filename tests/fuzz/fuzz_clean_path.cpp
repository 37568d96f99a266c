// Lexical cleaning of Windows paths, which decides what the uninstaller
// deletes. Cleaning a cleaned path changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "install/layout.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view path(reinterpret_cast<const char*>(data), size);
    std::string once = quva::install::cleanWindowsPath(path);
    std::string twice = quva::install::cleanWindowsPath(once);
    if (once != twice) std::abort();
    (void)quva::install::lastElement(path);
    (void)quva::install::parentPath(path);
    (void)quva::install::joinWindowsPath({path, path});
    return 0;
}
