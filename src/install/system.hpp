// File and process operations of the installer and the uninstaller, on top
// of the platform layer. Paths are Windows-shaped as layout.hpp makes them;
// the native implementation turns backslashes into slashes at the boundary,
// so that the same logic runs natively against ordinary folders.
// Failures carry the operation, the path and the system's text, e.g.
// "open C:\x\quva-connect.exe: The process cannot access the file ...".
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/platform.hpp"

namespace quva::install {

// The path as the operating system takes it (identity on Windows).
std::string nativePath(std::string_view path);

// Whether the system takes the path as absolute, so that it does not depend
// on the working folder: isAbsoluteWindowsPath on Windows, natively a
// leading separator.
bool isAbsolutePath(std::string_view path);

// Creates the folder and its missing parents (mode 0755 natively); an
// existing folder is no failure.
Status makeDirs(const std::string& path);

// Creates exactly this folder, for this user only (mode 0700 natively; on
// Windows it takes the access rules of its parent, the user's own temporary
// folder). An existing folder or file of that name is a failure.
Status makePrivateDir(const std::string& path);

// Creates or truncates the file and writes all bytes.
Status writeFile(const std::string& path, std::span<const unsigned char> bytes, unsigned mode);

Status removeFile(const std::string& path);

// Removes the file or folder with everything in it. Symbolic links,
// junctions and other reparse points are removed as links: what they point
// to is never entered. Goes on past failures and gives the first one; a
// missing path counts as removed.
Status removeTree(const std::string& path);

// Copies the running executable to `dest`, a new file (mode 0755): an
// existing file of that name is never written over, the copy fails instead.
Status copySelf(const std::string& dest);

// Ends every process of the given image name and waits until the tool that
// does it has finished (taskkill on Windows; natively a /proc scan). Failures,
// including "no such process", are not reported.
void killImage(std::string_view imageName);

// Starts, without waiting, the command that deletes the temporary copy in
// `tempDir`\`folder` once it has ended, and then that folder (cmd on
// Windows, sh natively; see commands.hpp). The command runs with `tempDir`
// as its working folder, with no console window and its standard streams on
// the null device.
Status startDelayedDelete(const std::string& tempDir, const std::string& folder);

}  // namespace quva::install
