// The installer: writes the four payloads it carries into the install folder.
#include "install/args.hpp"
#include "install/layout.hpp"
#include "install/programs.hpp"
#include "platform/platform.hpp"

// Linked-in payload bytes, placed by the build (see src/install/CMakeLists.txt).
extern "C" const unsigned char kPayloadHarness[], kPayloadHarnessEnd[];
extern "C" const unsigned char kPayloadUninstaller[], kPayloadUninstallerEnd[];
extern "C" const unsigned char kPayloadCertificate[], kPayloadCertificateEnd[];
extern "C" const unsigned char kPayloadReadme[], kPayloadReadmeEnd[];

namespace {

int run(const std::vector<std::string>& args) {
    using namespace quva::install;
    // The harness comes first: without it nothing else is worth writing.
    const Payload payloads[] = {
        {kHarnessFile, {kPayloadHarness, kPayloadHarnessEnd}, 0755},
        {kUninstallerFile, {kPayloadUninstaller, kPayloadUninstallerEnd}, 0755},
        {kCertificateFile, {kPayloadCertificate, kPayloadCertificateEnd}, 0644},
        {kReadmeFile, {kPayloadReadme, kPayloadReadmeEnd}, 0644},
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
