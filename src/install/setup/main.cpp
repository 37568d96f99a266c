// The installer: writes the four payloads it carries into the install folder.
#include "install/args.hpp"
#include "install/layout.hpp"
#include "install/programs.hpp"
#include "platform/platform.hpp"

// Linked-in payload bytes, placed by the build (see src/install/CMakeLists.txt).
extern "C" const unsigned char quva_payload_harness[], quva_payload_harness_end[];
extern "C" const unsigned char quva_payload_uninstaller[], quva_payload_uninstaller_end[];
extern "C" const unsigned char quva_payload_certificate[], quva_payload_certificate_end[];
extern "C" const unsigned char quva_payload_readme[], quva_payload_readme_end[];

namespace {

int run(const std::vector<std::string>& args) {
    using namespace quva::install;
    // The harness comes first: without it nothing else is worth writing.
    const Payload payloads[] = {
        {kHarnessFile, {quva_payload_harness, quva_payload_harness_end}, 0755},
        {kUninstallerFile, {quva_payload_uninstaller, quva_payload_uninstaller_end}, 0755},
        {kCertificateFile, {quva_payload_certificate, quva_payload_certificate_end}, 0644},
        {kReadmeFile, {quva_payload_readme, quva_payload_readme_end}, 0644},
    };
    return runInstall(args, payloads);
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    quva::platform::hardenDllSearch();
    return run(quva::install::argsAfterProgram(argc, argv));
}
#else
int main(int argc, char** argv) {
    quva::platform::hardenDllSearch();
    return run(quva::install::argsAfterProgram(argc, argv));
}
#endif
