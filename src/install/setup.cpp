#include "install/commands.hpp"
#include "install/layout.hpp"
#include "install/programs.hpp"
#include "install/system.hpp"
#include "platform/platform.hpp"

namespace quva::install {

namespace {

constexpr const char* kFailedTitle = "QUVA Local install failed";

std::string successText(const std::string& folder) {
    return "QUVA Connect is installed for this Windows user.\n\nLocation:\n" + folder +
           "\n\n"
           "The local console will open in your browser. No admin rights, service, or startup entry were added.\n\n"
           "Windows may show Unknown publisher because this is the QUVA Local self-signed certificate. The public "
           ".cer is included beside this installer. Verify the SHA-256 on the download page.";
}

// Runs powershell to save the shortcut and waits for it. Everything about it
// may fail (no PowerShell, a stub, an error inside): the install goes on.
void saveShortcut(const std::string& shortcut, const std::string& harness, const std::string& folder) {
    Result<std::string> ps = platform::lookPath("powershell");
    if (!ps) return;
    platform::SpawnOptions opts;
    opts.program = *ps;
    opts.args = {"-NoProfile", "-NonInteractive", "-Command", shortcutCommand(shortcut, harness, folder, harness)};
    Result<platform::Process> p = platform::spawn(opts);
    if (p) p->wait();
}

}  // namespace

int runInstall(const std::vector<std::string>& args, std::span<const Payload> payloads) {
    const bool silent = isSilent(args);
    const std::string folder = installDir();
    // A relative folder (LOCALAPPDATA and USERPROFILE empty or relative, a
    // bare "C:") would put the files below whatever the working folder is.
    if (!isAbsolutePath(folder)) {
        if (!silent)
            message(kFailedTitle,
                    "install folder " + folder +
                        ": not an absolute path. LOCALAPPDATA, or USERPROFILE when LOCALAPPDATA is empty, must name "
                        "a full path.",
                    kIconError);
        return 1;
    }
    if (Status st = makeDirs(folder); !st) {
        if (!silent) message(kFailedTitle, st.errorText(), kIconError);
        return 1;
    }

    std::string harness;
    for (const Payload& p : payloads) {
        const std::string path = joinWindowsPath({folder, p.fileName});
        Status st = writeFile(path, p.bytes, p.mode);
        if (p.fileName != kHarnessFile) continue;  // the other files may fail alone
        if (!st) {
            if (!silent)
                message(kFailedTitle,
                        "Could not write the harness. If QUVA Connect is running, close it and try again.\n\n" +
                            st.errorText(),
                        kIconError);
            return 1;
        }
        harness = path;
    }

    // Without an absolute APPDATA there is no Start Menu to put the shortcut
    // in, only the working folder: no shortcut then, like any failure of it.
    const std::string shortcut = shortcutPath();
    if (isAbsolutePath(shortcut)) {
        (void)makeDirs(parentPath(shortcut));
        saveShortcut(shortcut, harness, folder);
    }

    // The harness is not waited for: it runs until the user ends it, and a
    // failure to start it leaves a completed install all the same.
    platform::SpawnOptions opts;
    opts.program = nativePath(harness);
    (void)platform::spawn(opts);

    if (!silent) message("QUVA Local installed", successText(folder), kIconInformation);
    return 0;
}

}  // namespace quva::install
