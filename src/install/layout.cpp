/*
 * Windows-shaped path handling, done purely on text, with the install and shortcut locations built
 * on it. volumeLength finds the drive or UNC prefix that cleaning, lastElement and parentPath keep
 * apart from the rest. joinWindowsPath and parentPath both end by cleaning, so the paths they give
 * share one form. tempFolderName and tempCopyFolder are a pair: the second accepts only a folder
 * name shaped as the first makes it. installDir and shortcutPath read the environment on each
 * call, and nothing here touches the filesystem.
 */
#include "install/layout.hpp"

#include <cstdint>

#include "common/utf8.hpp"
#include "platform/platform.hpp"

namespace quva::install {

namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the drive ("C:") or UNC ("\\host\share") prefix.
std::size_t volumeLength(std::string_view p) {
    if (p.size() >= 2 && isLetter(p[0]) && p[1] == ':') return 2;
    // The host may not start with '.', and a share must follow it. For example, "\\srv\sh\x" gives
    // 8, covering "\\srv\sh".
    if (p.size() >= 5 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2]) && p[2] != '.') {
        // \\host\share: the host runs to the next separator, the share to the
        // one after it.
        std::size_t n = 3;
        while (n < p.size() && !isSep(p[n])) ++n;
        if (n + 1 < p.size() && !isSep(p[n + 1])) {
            ++n;
            while (n < p.size() && !isSep(p[n])) ++n;
            return n;
        }
    }
    // Anything else, such as "\\host" with no share or "\\host\\x", has no volume and is cleaned
    // as an ordinary path.
    return 0;
}

std::string slashesToBackslashes(std::string s) {
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

}  // namespace

std::string cleanWindowsPath(std::string_view original) {
    const std::size_t volLen = volumeLength(original);
    const std::string vol = slashesToBackslashes(std::string(original.substr(0, volLen)));
    std::string_view path = original.substr(volLen);
    if (path.empty()) {
        // A bare UNC share stays as it is; a bare drive means its current folder.
        if (volLen > 2) return vol;
        return vol + ".";
    }
    const bool rooted = isSep(path[0]);
    std::string out;
    std::size_t dotdot = 0;  // out may not be cut back below this
    if (rooted) {
        out.push_back('\\');
        // A dotdot value of 1 protects the root separator, so ".." at the root is dropped: "\..\a"
        // gives "\a".
        dotdot = 1;
    }
    const std::size_t n = path.size();
    std::size_t r = rooted ? 1 : 0;
    while (r < n) {
        if (isSep(path[r])) {
            ++r;
        } else if (path[r] == '.' && (r + 1 == n || isSep(path[r + 1]))) {
            ++r;
        } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSep(path[r + 2]))) {
            r += 2;
            // Cuts off the last element and its separator. For "a\b\..", out goes from "a\b" to
            // "a".
            if (out.size() > dotdot) {
                while (out.size() > dotdot && out.back() != '\\') out.pop_back();
                if (out.size() > dotdot) out.pop_back();  // the separator itself
            } else if (!rooted) {
                // Nothing left to resolve against: a relative path keeps "..".
                if (!out.empty()) out.push_back('\\');
                out += "..";
                // Moving dotdot past the kept ".." stops a later ".." from cutting it: "..\..\a"
                // builds "..", then "..\..", then "..\..\a".
                dotdot = out.size();
            }
        } else {
            // A separator goes before every element but the first. In a rooted path, out is just
            // "\" until the first element is added.
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('\\');
            while (r < n && !isSep(path[r])) out.push_back(path[r++]);
        }
    }
    // For example, "a\.." cleans to "." and "C:a\.." gives "C:.".
    if (out.empty()) out = ".";
    // A relative first element holding a colon would read as a drive once
    // the volume is gone; keep it relative.
    if (volLen == 0 && !rooted && out.size() >= 2 && isLetter(out[0]) && out[1] == ':')
        out = ".\\" + out;
    return vol + out;
}

std::string joinWindowsPath(const std::vector<std::string_view>& elements) {
    std::string joined;
    bool any = false;
    for (std::string_view e : elements) {
        if (e.empty()) continue;
        if (any) joined.push_back('\\');
        joined += e;
        any = true;
    }
    // Returns early because cleaning "" would give "." instead of "".
    if (!any) return "";
    return cleanWindowsPath(joined);
}

bool isAbsoluteWindowsPath(std::string_view p) {
    if (p.size() >= 3 && isLetter(p[0]) && p[1] == ':' && isSep(p[2])) return true;
    // \\server\share: a server name, a separator and a share name.
    if (p.size() < 5 || !isSep(p[0]) || !isSep(p[1]) || isSep(p[2])) return false;
    const std::size_t serverEnd = p.find_first_of("\\/", 2);
    // The share name must not be empty, so "\\srv\" and "\\srv\\x" are not absolute.
    return serverEnd != std::string_view::npos && serverEnd + 1 < p.size() && !isSep(p[serverEnd + 1]);
}

std::string lastElement(std::string_view path) {
    const std::size_t volLen = volumeLength(path);
    std::string_view rest = path.substr(volLen);
    while (!rest.empty() && isSep(rest.back())) rest.remove_suffix(1);
    std::size_t i = rest.size();
    while (i > 0 && !isSep(rest[i - 1])) --i;
    return std::string(rest.substr(i));
}

std::string parentPath(std::string_view path) {
    const std::size_t volLen = volumeLength(path);
    std::size_t i = path.size();
    while (i > volLen && !isSep(path[i - 1])) --i;
    return cleanWindowsPath(path.substr(0, i));
}

std::string installDirFrom(std::string_view localAppData, std::string_view userProfile) {
    // Only an empty LOCALAPPDATA falls back, even a relative one is used. With both variables
    // empty the result is "AppData\Local\QUVA".
    if (!localAppData.empty()) return joinWindowsPath({localAppData, kFolderName});
    const std::string local = joinWindowsPath({userProfile, "AppData", "Local"});
    return joinWindowsPath({local, kFolderName});
}

std::string installDir() {
    return installDirFrom(platform::envOr("LOCALAPPDATA"), platform::envOr("USERPROFILE"));
}

std::string shortcutPathFrom(std::string_view appData) {
    return joinWindowsPath({appData, "Microsoft", "Windows", "Start Menu", "Programs", kShortcutFile});
}

std::string shortcutPath() { return shortcutPathFrom(platform::envOr("APPDATA")); }

std::string tempFolderName(std::span<const unsigned char> random) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name(kTempFolderPrefix);
    for (unsigned char b : random) {
        // Each byte becomes two lowercase hex digits, high nibble first, so 8 bytes add 16 digits
        // to the prefix.
        name.push_back(kHex[b >> 4]);
        name.push_back(kHex[b & 0xF]);
    }
    return name;
}

std::optional<std::string> tempCopyFolder(std::string_view self, std::string_view tempDir) {
    const std::string file = cleanWindowsPath(self);
    const std::string folder = parentPath(file);
    const std::string name = lastElement(folder);
    // Every check must pass. The file is the uninstaller, its folder sits directly in the cleaned
    // temporary folder, and the folder's name is the prefix plus exactly 16 hex digits. Case is
    // ignored throughout, so uppercase digits are accepted too.
    if (!equalFoldCase(lastElement(file), kUninstallerFile)) return std::nullopt;
    if (tempDir.empty() || !equalFoldCase(parentPath(folder), cleanWindowsPath(tempDir))) return std::nullopt;
    if (name.size() != kTempFolderPrefix.size() + 2 * kTempFolderRandomBytes) return std::nullopt;
    if (!equalFoldCase(name.substr(0, kTempFolderPrefix.size()), kTempFolderPrefix)) return std::nullopt;
    for (char c : name.substr(kTempFolderPrefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return std::nullopt;
    return name;
}

// Arguments must match exactly, with case, so "--SILENT" and "--silent=1" do not count.
bool isSilent(const std::vector<std::string>& args) {
    for (const std::string& a : args)
        if (a == "--silent") return true;
    return false;
}

bool equalFoldCase(std::string_view a, std::string_view b) {
    // Each step decodes and folds one code point from each side, so the two sides may advance by
    // different byte counts. A match needs both sides to run out on the same step.
    while (!a.empty() && !b.empty()) {
        const utf8::Decoded x = utf8::decode(a), y = utf8::decode(b);
        if (utf8::foldCase(x.cp) != utf8::foldCase(y.cp)) return false;
        a.remove_prefix(x.size);
        b.remove_prefix(y.size);
    }
    return a.empty() && b.empty();
}

int message(const std::string& title, const std::string& text, unsigned flags) {
    return platform::messageBox(title, text, flags);
}

}  // namespace quva::install
