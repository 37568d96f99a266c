#include "install/commands.hpp"
#include "install/layout.hpp"
#include "install/programs.hpp"
#include "install/system.hpp"
#include "platform/platform.hpp"

namespace quva::install {

namespace {

std::string tempCopyPath() { return joinPath({platform::tempDir(), kUninstallerFile}); }

// Gets the uninstaller running from outside the install folder, which it is
// about to delete. True when the copy has started and this process is done.
bool relaunchFromTemp(const std::vector<std::string>& args, const std::string& tempCopy) {
    Result<std::string> self = platform::executablePath();
    if (!self || self->empty()) return false;
    if (equalFoldCase(joinPath({*self}), tempCopy)) return false;  // already the copy
    if (!copySelf(tempCopy)) return false;
    platform::SpawnOptions opts;
    opts.program = nativePath(tempCopy);
    opts.args = args;
    opts.env = relaunchEnvironment(platform::environment());
    return platform::spawn(opts).ok();
}

}  // namespace

int runRemoval(const std::vector<std::string>& args, const std::string& folder, const std::string& shortcut,
               const std::string& tempCopy) {
    const bool silent = isSilent(args);
    if (lastElement(folder) != kFolderName) {
        if (!silent)
            message("QUVA Local uninstall failed", "Refusing to remove an unexpected path: " + folder, kIconError);
        return 1;
    }
    if (!silent) {
        const int answer = message("Uninstall QUVA Local?",
                                   "This removes the QUVA Connect harness, its certificate copy, README, and Start "
                                   "Menu shortcut from:\n\n" +
                                       folder +
                                       "\n\nYour models and other engines are not touched. No admin rights are "
                                       "needed.",
                                   kYesNoInformation);
        if (answer != kIdYes) return 0;
    }

    killImage(kHarnessImage);
    // Give the ended harness time to let go of its executable.
    platform::sleepMs(1500);
    (void)removeFile(shortcut);
    // Started before the folder goes, whether or not this is the temporary
    // copy: it deletes the copy two seconds from now.
    (void)startDelayedDelete(tempCopy);

    if (Status st = removeTree(folder); !st) {
        if (!silent)
            message("QUVA Local uninstall incomplete", "Could not remove:\n" + folder + "\n\n" + st.errorText(),
                    kIconError);
        return 1;
    }
    if (!silent)
        message("QUVA Local uninstalled",
                "QUVA Connect has been removed for this Windows user.\n\nModels, Ollama, Hermes, LM Studio, vLLM and "
                "their data were not touched.\n\nYou can reinstall from the QUVA Local page at any time.",
                kIconInformation);
    return 0;
}

int runUninstall(const std::vector<std::string>& args) {
    const std::string tempCopy = tempCopyPath();
    if (platform::getEnv(std::string(kTempMarker)).value_or("") != "1" && relaunchFromTemp(args, tempCopy)) return 0;
    return runRemoval(args, installDir(), shortcutPath(), tempCopy);
}

}  // namespace quva::install
