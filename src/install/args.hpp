// The command-line arguments after the program name, as UTF-8. On Windows
// the programs enter through wmain, whose wide arguments are converted here
// (the narrow argv would be in the ANSI code page, not UTF-8).
#pragma once

#include <string>
#include <vector>

#ifdef _WIN32
#include "platform/win_util_windows.hpp"
#endif

namespace quva::install {

#ifdef _WIN32
inline std::vector<std::string> argsAfterProgram(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(platform::win::fromWide(argv[i]));
    return args;
}
#else
inline std::vector<std::string> argsAfterProgram(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}
#endif

}  // namespace quva::install
