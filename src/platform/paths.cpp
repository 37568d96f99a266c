// Path joining for every platform, with the system's separator and cleaning
// rules taken from the standard library.
#include <exception>
#include <filesystem>

#include "platform/platform.hpp"

namespace quva::platform {

std::string joinNativePath(std::initializer_list<std::string_view> parts) {
    std::string joined;
    for (std::string_view p : parts) {
        if (p.empty()) continue;
        if (!joined.empty()) joined += static_cast<char>(std::filesystem::path::preferred_separator);
        joined += p;
    }
    if (joined.empty()) return joined;
    try {
        std::filesystem::path p(std::u8string(joined.begin(), joined.end()));
        std::u8string clean = p.lexically_normal().u8string();
        return std::string(clean.begin(), clean.end());
    } catch (const std::exception&) {
        return joined;
    }
}

}  // namespace quva::platform
