#include "install/commands.hpp"
#include "install/layout.hpp"
#include "install/programs.hpp"
#include "install/system.hpp"
#include "platform/platform.hpp"

namespace quva::install {

namespace {

// Gets the uninstaller running from outside the install folder, which it is
// about to delete: a copy in a new private folder of the temporary folder.
// True when the copy has started and this process is done.
bool relaunchFromTemp(const std::vector<std::string>& args, const std::string& self, const std::string& temp) {
    // A relative temporary folder (TMP or TEMP set so) would put the copy
    // below the working folder, which may well be the install folder.
    if (self.empty() || !isAbsolutePath(temp)) return false;
    std::string folder;
    // A name already taken, by chance or planted, is skipped for another.
    for (int attempt = 0; attempt < 4 && folder.empty(); ++attempt) {
        unsigned char random[kTempFolderRandomBytes];
        if (!platform::randomBytes(random)) return false;
        const std::string candidate = joinWindowsPath({temp, tempFolderName(random)});
        if (makePrivateDir(candidate)) folder = candidate;
    }
    if (folder.empty()) return false;
    const std::string copy = joinWindowsPath({folder, kUninstallerFile});
    platform::SpawnOptions opts;
    opts.program = nativePath(copy);
    opts.args = args;
    opts.env = relaunchEnvironment(platform::environment());
    // Windows keeps a process's working folder open, so a copy (and the
    // programs it starts) inheriting the install folder as its working folder
    // would make the folder impossible to delete.
    opts.workDir = nativePath(temp);
    if (copySelf(copy) && platform::spawn(opts)) return true;
    // Nothing runs from the folder: it goes now, and the removal runs here.
    (void)removeTree(folder);
    return false;
}

}  // namespace

int runRemoval(const std::vector<std::string>& args, const std::string& folder, const std::string& shortcut) {
    const bool silent = isSilent(args);
    // A relative folder would be resolved against whatever the working folder
    // is; deleting that is never right.
    if (lastElement(folder) != kFolderName || !isAbsolutePath(folder)) {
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
    // A relative shortcut path (APPDATA empty or relative) would name a file
    // below the working folder, not the Start Menu.
    if (isAbsolutePath(shortcut)) (void)removeFile(shortcut);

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
    const std::string temp = platform::tempDir();
    Result<std::string> selfPath = platform::executablePath();
    const std::string self = selfPath ? *selfPath : std::string();
    // A copy in a private temporary folder does not copy itself again, with
    // or without the marker.
    const std::optional<std::string> copyFolder = tempCopyFolder(self, temp);
    if (!copyFolder && platform::getEnv(std::string(kTempMarker)).value_or("") != "1" &&
        relaunchFromTemp(args, self, temp))
        return 0;
    const int code = runRemoval(args, installDir(), shortcutPath());
    // The copy arranges its own deletion as its last step, after its last box,
    // whatever the outcome: the delete command waits for it to end, for about
    // a minute at most, and a box left open longer must not outlast it.
    if (copyFolder) (void)startDelayedDelete(temp, *copyFolder);
    return code;
}

}  // namespace quva::install
