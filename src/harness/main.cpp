// quva-connect: the local engine harness.
#include <string>
#include <vector>

#include "harness/app.hpp"
#include "platform/platform.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "common/utf8.hpp"

// Windows hands us UTF-16 arguments; everything inside is UTF-8.
int wmain(int argc, wchar_t** argv) {
    quva::platform::hardenDllSearch();
    // Output bytes are written as they are: line ends stay "\n".
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // The log is UTF-8; a console window shows it right only in that code page.
    SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(quva::utf8::fromWide(argv[i]));
    return quva::harness::runHarness(args);
}
#else
#include <csignal>

int main(int argc, char** argv) {
    quva::platform::hardenDllSearch();
    // A browser that hangs up mid-reply must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    return quva::harness::runHarness(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
