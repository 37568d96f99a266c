// The command texts and environments that the installer and the uninstaller
// hand to other programs. Pure functions, the same on every platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quva::install {

// Doubles every character that PowerShell reads as a single quote inside a
// single-quoted string: the ASCII apostrophe and U+2018 to U+201B. Doubling
// only the ASCII one would let a folder name such as "Bob’s" close the
// string early.
std::string escapePowerShellQuotes(std::string_view value);

// The PowerShell command that saves the Start Menu shortcut.
std::string shortcutCommand(std::string_view shortcut, std::string_view target,
                            std::string_view workDir, std::string_view icon);

// The environment for the temporary copy of the uninstaller: `env` without
// any entry named QUVA_UNINSTALL_TEMP (names compared ignoring ASCII case, as
// Windows does), then QUVA_UNINSTALL_TEMP=1 last.
std::vector<std::string> relaunchEnvironment(const std::vector<std::string>& env);

// The whole command line for `cmd` that waits two seconds and then deletes
// `target`. cmd strips the outer pair of quotes after /c and runs the rest,
// so `del` gets the path as one quoted argument. This cannot go through the
// usual argument quoting, whose \" escapes cmd does not understand.
std::string cmdDeleteCommandLine(std::string_view cmdPath, std::string_view target);

// The native stand-in: the script for `sh -c`, with the path single-quoted.
std::string shDeleteScript(std::string_view target);

}  // namespace quva::install
