// The install layout that the installer and the uninstaller must agree on:
// the install folder, the Windows path join rule, the installed file names,
// the Start Menu shortcut, the --silent switch and the message box. Paths are
// always Windows-shaped (backslashes), also in the native build; the
// filesystem helpers of system.hpp convert them at the boundary.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quva::install {

inline constexpr std::string_view kHarnessFile = "quva-connect.exe";
inline constexpr std::string_view kUninstallerFile = "QUVA-Local-Uninstall.exe";
inline constexpr std::string_view kCertificateFile = "QUVA-Local-CodeSigning.cer";
inline constexpr std::string_view kReadmeFile = "README.txt";
inline constexpr std::string_view kShortcutFile = "QUVA Local.lnk";
inline constexpr std::string_view kFolderName = "QUVA";
// The image name under which running harnesses are ended.
inline constexpr std::string_view kHarnessImage = "quva-connect.exe";
// Marks the uninstaller process that runs from the temporary copy.
inline constexpr std::string_view kTempMarker = "QUVA_UNINSTALL_TEMP";
// The temporary copy runs from a new folder of the temporary folder named
// by this prefix and 16 random hexadecimal digits, never from a fixed name
// that someone else could have placed there first.
inline constexpr std::string_view kTempFolderPrefix = "QUVA-Uninstall-";
inline constexpr std::size_t kTempFolderRandomBytes = 8;

// Message-box flags and results.
inline constexpr unsigned kIconError = 16;
inline constexpr unsigned kIconInformation = 64;
inline constexpr unsigned kYesNoInformation = 68;
inline constexpr int kIdYes = 6;

// Lexical cleaning of a Windows path: '/' becomes '\', repeated separators
// collapse, "." elements go, ".." eats the element before it, no trailing
// separator (except a bare root). A drive ("C:") or UNC ("\\host\share")
// prefix is kept as it is. "" gives ".".
std::string cleanWindowsPath(std::string_view path);

// Joins the non-empty elements with '\' and cleans the result; all elements
// empty give "".
std::string joinWindowsPath(const std::vector<std::string_view>& elements);

// Whether Windows takes the path as absolute on its own: a drive letter, a
// colon and a separator ("C:\x"), or a UNC path naming a server and a share
// ("\\server\share"). "C:", "C:x", "\x" and "x" depend on the working
// folder or the current drive, so writing or deleting there would hit
// whatever folder the program happened to start in.
bool isAbsoluteWindowsPath(std::string_view path);

// The last element of a cleaned path ("" for a bare root).
std::string lastElement(std::string_view path);
// Everything before the last element.
std::string parentPath(std::string_view path);

// LOCALAPPDATA\QUVA, or USERPROFILE\AppData\Local\QUVA when LOCALAPPDATA is
// empty.
std::string installDirFrom(std::string_view localAppData, std::string_view userProfile);
// The same from the environment, read on every call.
std::string installDir();

// APPDATA\Microsoft\Windows\Start Menu\Programs\QUVA Local.lnk
std::string shortcutPathFrom(std::string_view appData);
std::string shortcutPath();

// The name of a private folder for the temporary copy, from random bytes.
std::string tempFolderName(std::span<const unsigned char> random);
// When `self` is the uninstaller's copy in such a folder directly inside
// `tempDir` (compared ignoring case, as Windows does), the folder's name.
std::optional<std::string> tempCopyFolder(std::string_view self, std::string_view tempDir);

// True when any argument (after the program name) is exactly "--silent".
bool isSilent(const std::vector<std::string>& args);

// Case-insensitive equality of two UTF-8 texts by simple case folding, as
// Windows compares file names.
bool equalFoldCase(std::string_view a, std::string_view b);

// Shows a message box and gives the button pressed. MessageBoxW is looked
// up in user32.dll by name at the first call; a title or text holding a NUL
// is passed as a null pointer. Without user32 (and natively, where title and
// text go to standard error) the answer is 0, which is never "Yes".
int message(const std::string& title, const std::string& text, unsigned flags);

}  // namespace quva::install
