/*
 * Builds the text of the commands and the environment that the installer and uninstaller pass to
 * other programs: a PowerShell shortcut command whose four paths go through the quote doubler, and
 * two delete loops, one for cmd and one for sh, sharing one try count. Every function only returns
 * strings and runs nothing.
 */
#include "install/commands.hpp"

#include "common/strings.hpp"
#include "install/layout.hpp"

namespace quva::install {

std::string escapePowerShellQuotes(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 8);
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\'') {
            out += "''";
            continue;
        }
        // U+2018..U+201B are E2 80 98..9B in UTF-8.
        if (i + 2 < value.size() && static_cast<unsigned char>(value[i]) == 0xE2 &&
            static_cast<unsigned char>(value[i + 1]) == 0x80) {
            const auto third = static_cast<unsigned char>(value[i + 2]);
            if (third >= 0x98 && third <= 0x9B) {
                // All three bytes of the curly quote are written twice, so "x’y" becomes "x’’y".
                // Adding 2 plus the loop's own step moves past the whole sequence.
                const std::string_view quote = value.substr(i, 3);
                out += quote;
                out += quote;
                i += 2;
                continue;
            }
        }
        out.push_back(value[i]);
    }
    return out;
}

std::string shortcutCommand(std::string_view shortcut, std::string_view target,
                            std::string_view workDir, std::string_view icon) {
    return "$s=(New-Object -ComObject WScript.Shell).CreateShortcut('" + escapePowerShellQuotes(shortcut) +
           "'); $s.TargetPath='" + escapePowerShellQuotes(target) + "'; $s.WorkingDirectory='" +
           escapePowerShellQuotes(workDir) + "'; $s.IconLocation='" + escapePowerShellQuotes(icon) +
           "'; $s.Save()";
}

namespace {

// The name of a "NAME=value" entry. Windows keeps per-drive folders in
// entries such as "=C:=C:\x", whose name starts with the '='.
std::string_view entryName(std::string_view entry) {
    // The search starts at index 1, so a leading '=' is part of the name: "=C:=C:\x" gives "=C:".
    // An entry with no later '=' is all name.
    const std::size_t eq = entry.find('=', 1);
    return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

}  // namespace

std::vector<std::string> relaunchEnvironment(const std::vector<std::string>& env) {
    std::vector<std::string> out;
    out.reserve(env.size() + 1);
    for (const std::string& e : env)
        if (!equalFoldAscii(entryName(e), kTempMarker)) out.push_back(e);
    out.push_back(std::string(kTempMarker) + "=1");
    return out;
}

namespace {

// Tries and waits of the delete loop: each wait is about two seconds.
constexpr const char* kDeleteTries = "30";

std::string shellQuote(std::string_view s) {
    std::string quoted = "'";
    for (char c : s) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted.push_back(c);
    }
    quoted += "'";
    return quoted;
}

}  // namespace

std::string cmdDeleteCommandLine(std::string_view cmdPath, std::string_view folder) {
    const std::string copy = "\"" + std::string(folder) + "\\" + std::string(kUninstallerFile) + "\"";
    // "ping -n 3" sends three echo requests a second apart. '@' keeps cmd
    // from echoing each pass of the loop.
    return "\"" + std::string(cmdPath) + "\" /d /s /c \"(for /l %i in (1,1," + kDeleteTries + ") do @if exist " + copy +
           " (ping -n 3 127.0.0.1 >nul & del /f /q " + copy + " >nul 2>&1)) & rmdir \"" + std::string(folder) +
           "\" >nul 2>&1\"";
}

std::string shDeleteScript(std::string_view folder) {
    const std::string copy = shellQuote(std::string(folder) + "/" + std::string(kUninstallerFile));
    // Each pass sleeps before deleting, so a copy that is still running gets time to exit. The
    // loop ends when the file is gone or after 30 passes, and rmdir's error output is discarded.
    return std::string("i=0; while [ -e ") + copy + " ] && [ $i -lt " + kDeleteTries + " ]; do sleep 2; rm -f " +
           copy + "; i=$((i+1)); done; rmdir " + shellQuote(folder) + " 2>/dev/null";
}

}  // namespace quva::install
