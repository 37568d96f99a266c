// The uninstaller: ends the harness and removes what the installer wrote,
// running from a temporary copy of itself.
#include "install/args.hpp"
#include "install/programs.hpp"

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    return quva::install::runUninstall(quva::install::argsAfterProgram(argc, argv));
}
#else
int main(int argc, char** argv) { return quva::install::runUninstall(quva::install::argsAfterProgram(argc, argv)); }
#endif
