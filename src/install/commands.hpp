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

// The whole command line for `cmd` that deletes the uninstaller's temporary
// copy `folder`\QUVA-Local-Uninstall.exe and then the folder itself, with
// cmd's working folder the temporary folder that holds `folder`. The copy
// may still be running when cmd starts, and a running program cannot be
// deleted, so it waits about two seconds and retries until the file is gone,
// some thirty times at most (about a minute), then removes the folder if it
// is empty. The wait is `ping` to the loopback address, which reads no
// input: `timeout` refuses to run with its input on the null device. `folder`
// is a name of our own (letters, digits, '-'), so nothing in the line needs
// escaping; /s makes cmd strip just the outer pair of quotes and run the rest
// as written, /d keeps AutoRun commands of the registry out.
std::string cmdDeleteCommandLine(std::string_view cmdPath, std::string_view folder);

// The native stand-in: the same loop as a script for `sh -c`.
std::string shDeleteScript(std::string_view folder);

}  // namespace quva::install
