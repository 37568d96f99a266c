// The uninstaller: ends the harness and removes what the installer wrote,
// running from a temporary copy of itself.
#include "install/args.hpp"
#include "install/programs.hpp"
#include "platform/platform.hpp"

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    quva::platform::hardenDllSearch();
    return quva::install::runUninstall(quva::install::argsAfterProgram(argc, argv));
}
#else
int main(int argc, char** argv) {
    quva::platform::hardenDllSearch();
    return quva::install::runUninstall(quva::install::argsAfterProgram(argc, argv));
}
#endif
