// The install layout and the command texts shared by the installer and the
// uninstaller: pure string rules, checked on Windows-shaped paths.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "install/commands.hpp"
#include "install/layout.hpp"
#include "install/programs.hpp"

using namespace quva::install;

namespace {

// One row of the join table: the elements handed to joinWindowsPath and the single cleaned path
// expected back.
struct JoinCase {
    std::vector<std::string_view> elements;
    std::string want;
};

// The table pins the join rules. Empty elements vanish. Runs of backslashes and forward slashes
// collapse into one backslash. "." is dropped, and ".." removes the element before it. Leading
// ".." elements of a relative path are kept, and a ".." at a drive or share root stays at the
// root. A bare drive "C:" comes back as "C:." while "C:\" keeps its separator, and all-empty input
// yields an empty string rather than ".".
TEST(InstallLayout, JoinDropsEmptyElementsAndCleans) {
    const JoinCase cases[] = {
        {{"C:\\Users\\a\\AppData\\Local", "QUVA"}, "C:\\Users\\a\\AppData\\Local\\QUVA"},
        {{"C:\\Users\\a\\AppData\\Local\\", "QUVA"}, "C:\\Users\\a\\AppData\\Local\\QUVA"},
        {{"C:\\Users\\a\\\\\\AppData//Local/", "QUVA"}, "C:\\Users\\a\\AppData\\Local\\QUVA"},
        {{"C:\\Users\\.\\a\\..\\b", "QUVA"}, "C:\\Users\\b\\QUVA"},
        {{"", "AppData", "", "Local"}, "AppData\\Local"},
        {{"", "", ""}, ""},
        {{"..\\x", "..", "..", "y"}, "..\\..\\y"},
        {{"C:\\", "..", "QUVA"}, "C:\\QUVA"},
        {{"\\\\server\\share\\", "QUVA"}, "\\\\server\\share\\QUVA"},
        {{"a", "."}, "a"},
        {{"."}, "."},
        {{"C:\\"}, "C:\\"},
        {{"C:"}, "C:."},
        {{"Bob’s folder", "QUVA"}, "Bob’s folder\\QUVA"},
    };
    // Each failure message lists the elements in brackets, so an empty element stays visible in
    // the output.
    for (const auto& c : cases) {
        std::string shown;
        for (auto e : c.elements) shown += "[" + std::string(e) + "]";
        EXPECT_EQ(joinWindowsPath(c.elements), c.want) << shown;
    }
}

// installDirFrom prefers the local application data setting and appends the folder name. Only when
// that setting is empty does it build AppData\Local under the user profile, so in the second row
// the unrelated profile is ignored. With both empty the result is a relative path, which the
// absolute-path test below relies on.
TEST(InstallLayout, InstallFolderAndShortcut) {
    struct Case {
        std::string_view localAppData, userProfile, want;
    };
    const Case cases[] = {
        {"C:\\Users\\a\\AppData\\Local", "C:\\Users\\a", "C:\\Users\\a\\AppData\\Local\\QUVA"},
        {"C:\\Users\\a\\AppData\\Local\\", "C:\\Users\\b", "C:\\Users\\a\\AppData\\Local\\QUVA"},
        {"", "C:\\Users\\a", "C:\\Users\\a\\AppData\\Local\\QUVA"},
        {"", "C:\\Users\\a\\", "C:\\Users\\a\\AppData\\Local\\QUVA"},
        {"", "", "AppData\\Local\\QUVA"},
    };
    for (const auto& c : cases) {
        const std::string dir = installDirFrom(c.localAppData, c.userProfile);
        EXPECT_EQ(dir, c.want) << "[" << c.localAppData << "] [" << c.userProfile << "]";
        EXPECT_EQ(lastElement(dir), "QUVA");
    }
    // The shortcut goes under the roaming folder's Start Menu Programs, and the input's trailing
    // backslash is not doubled.
    EXPECT_EQ(shortcutPathFrom("C:\\Users\\a\\AppData\\Roaming\\"),
              "C:\\Users\\a\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\QUVA Local.lnk");
    EXPECT_EQ(parentPath("C:\\x\\Programs\\QUVA Local.lnk"), "C:\\x\\Programs");
    EXPECT_EQ(lastElement("C:\\x\\QUVA\\"), "QUVA");
}

// Unlike installDirFrom, installDir reads LOCALAPPDATA and USERPROFILE itself, so changing the
// variables between calls changes the answer. The POSIX-style values show forward slashes turned
// into backslashes by the same join. setenv and unsetenv tie this test to a POSIX host, and it
// leaves both variables unset afterwards.
TEST(InstallLayout, InstallFolderReadsTheEnvironmentOnEveryCall) {
    ::setenv("LOCALAPPDATA", "", 1);
    ::setenv("USERPROFILE", "/home/u", 1);
    EXPECT_EQ(installDir(), "\\home\\u\\AppData\\Local\\QUVA");
    ::setenv("LOCALAPPDATA", "/tmp/la/", 1);
    EXPECT_EQ(installDir(), "\\tmp\\la\\QUVA");
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("USERPROFILE");
    // With both variables gone, the fallback is the relative AppData\Local path, the same as
    // installDirFrom("", "").
    EXPECT_EQ(installDir(), "AppData\\Local\\QUVA");
}

// Only an argument equal to "--silent" byte for byte counts, wherever it sits in the list. Case
// variants, single dashes, slashes, a value suffix or a trailing blank all fail.
TEST(InstallLayout, SilentSwitchIsExactlyDoubleDashSilent) {
    struct Case {
        std::vector<std::string> args;
        bool silent;
    };
    const Case cases[] = {
        {{"--silent"}, true},
        {{"x", "--other", "--silent", "y"}, true},
        {{}, false},
        {{"--Silent"}, false},
        {{"--SILENT"}, false},
        {{"-silent"}, false},
        {{"/silent"}, false},
        {{"--silent=1"}, false},
        {{"--silent "}, false},
        {{"silent"}, false},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        EXPECT_EQ(isSilent(c.args), c.silent) << shown;
    }
}

// Each pass puts one quote kind into the user folder, so it shows up in all four paths: shortcut,
// target, working folder and icon. The expected text doubles that quote with itself in each one
// rather than turning it into an ASCII apostrophe.
TEST(InstallCommands, ShortcutCommandDoublesEveryKindOfSingleQuote) {
    // The ASCII apostrophe and U+2018..U+201B all end a single-quoted
    // PowerShell string; each must be doubled in all four values.
    const std::string_view quotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
    for (std::string_view q : quotes) {
        const std::string user = "C:\\Users\\O" + std::string(q) + "Brien";
        const std::string folder = user + "\\AppData\\Local\\QUVA";
        const std::string harness = folder + "\\quva-connect.exe";
        const std::string lnk = user + "\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\QUVA Local.lnk";
        const std::string dq = std::string(q) + std::string(q);
        const std::string eUser = "C:\\Users\\O" + dq + "Brien";
        // The harness path is passed twice, as target and as icon, matching TargetPath and
        // IconLocation in the expected script.
        EXPECT_EQ(shortcutCommand(lnk, harness, folder, harness),
                  "$s=(New-Object -ComObject WScript.Shell).CreateShortcut('" + eUser +
                      "\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\QUVA Local.lnk'); "
                      "$s.TargetPath='" + eUser + "\\AppData\\Local\\QUVA\\quva-connect.exe'; "
                      "$s.WorkingDirectory='" + eUser + "\\AppData\\Local\\QUVA'; "
                      "$s.IconLocation='" + eUser + "\\AppData\\Local\\QUVA\\quva-connect.exe'; $s.Save()")
            << q;
    }
    // Neighbours of the quote range and double quotes stay as they are.
    EXPECT_EQ(escapePowerShellQuotes("a\u2017\u201C\"b''"), "a\u2017\u201C\"b''''");
}

// The cmd line tries up to 30 times: while the copy exists it pauses with a local ping and deletes
// it. The folder is removed once, after the loop, and every name in the line is quoted.
TEST(InstallCommands, DelayedDeleteCommandLines) {
    // The line is run by cmd from the temporary folder: the copy and its
    // folder are named relative to it, so no path from the environment
    // (which may hold '%', '&' or '^') ever reaches cmd's parser.
    struct Case {
        // cmd is the full path of the command interpreter, and folder is the temporary folder name
        // relative to cmd's working folder.
        std::string_view cmd, folder, want;
    };
    const Case cases[] = {
        {"C:\\Windows\\system32\\cmd.exe", "QUVA-Uninstall-0123456789abcdef",
         "\"C:\\Windows\\system32\\cmd.exe\" /d /s /c \"(for /l %i in (1,1,30) do @if exist "
         "\"QUVA-Uninstall-0123456789abcdef\\QUVA-Local-Uninstall.exe\" (ping -n 3 127.0.0.1 >nul & del /f /q "
         "\"QUVA-Uninstall-0123456789abcdef\\QUVA-Local-Uninstall.exe\" >nul 2>&1)) & rmdir "
         "\"QUVA-Uninstall-0123456789abcdef\" >nul 2>&1\""},
        // A program path with blanks and other characters is quoted as it is.
        {"D:\\Win dows & co\\System32\\CMD.EXE", "QUVA-Uninstall-ffffffffffffffff",
         "\"D:\\Win dows & co\\System32\\CMD.EXE\" /d /s /c \"(for /l %i in (1,1,30) do @if exist "
         "\"QUVA-Uninstall-ffffffffffffffff\\QUVA-Local-Uninstall.exe\" (ping -n 3 127.0.0.1 >nul & del /f /q "
         "\"QUVA-Uninstall-ffffffffffffffff\\QUVA-Local-Uninstall.exe\" >nul 2>&1)) & rmdir "
         "\"QUVA-Uninstall-ffffffffffffffff\" >nul 2>&1\""},
    };
    for (const auto& c : cases) {
        // With /s, cmd strips only the outer pair of quotes around the whole command, so the
        // quoted names inside survive. The single % in %i is the command-line form of a for
        // variable, not the batch-file form.
        const std::string line = cmdDeleteCommandLine(c.cmd, c.folder);
        EXPECT_EQ(line, c.want);
        // Nothing waits on input: timeout refuses a redirected standard input.
        EXPECT_EQ(line.find("timeout"), std::string::npos);
    }
    // The shell variant runs the same bounded loop: at most 30 rounds, each sleeping 2 seconds
    // before removing the copy, then rmdir with its errors hidden. Every name is single-quoted for
    // sh.
    EXPECT_EQ(shDeleteScript("QUVA-Uninstall-0123456789abcdef"),
              "i=0; while [ -e 'QUVA-Uninstall-0123456789abcdef/QUVA-Local-Uninstall.exe' ] && [ $i -lt 30 ]; "
              "do sleep 2; rm -f 'QUVA-Uninstall-0123456789abcdef/QUVA-Local-Uninstall.exe'; i=$((i+1)); done; "
              "rmdir 'QUVA-Uninstall-0123456789abcdef' 2>/dev/null");
    // A quote inside the name becomes '\'' (close the quoted string, add an escaped quote, reopen
    // it), because nothing inside sh single quotes can be escaped.
    EXPECT_EQ(shDeleteScript("it's"),
              "i=0; while [ -e 'it'\\''s/QUVA-Local-Uninstall.exe' ] && [ $i -lt 30 ]; do sleep 2; "
              "rm -f 'it'\\''s/QUVA-Local-Uninstall.exe'; i=$((i+1)); done; rmdir 'it'\\''s' 2>/dev/null");
}

// A path counts as absolute only when it is a drive letter plus a colon and a separator of either
// kind, or a UNC path naming both a server and a share. Drive-relative forms such as "C:" or
// "C:QUVA", the root-relative "\QUVA" and a digit in place of the drive letter are all rejected.
TEST(InstallLayout, AbsoluteWindowsPaths) {
    struct Case {
        std::string_view path;
        bool absolute;
    };
    const Case cases[] = {
        {"C:\\Users\\a\\AppData\\Local\\QUVA", true},
        {"c:/Users/a", true},
        {"Z:\\", true},
        {"\\\\server\\share\\QUVA", true},
        {"\\\\server\\share", true},
        {"//server/share/QUVA", true},
        {"", false},
        {"C:", false},
        {"C:.", false},
        {"C:QUVA", false},
        {"C:AppData\\Local\\QUVA", false},
        {"AppData\\Local\\QUVA", false},
        {".\\QUVA", false},
        {"..\\QUVA", false},
        {"\\QUVA", false},           // the root of the current drive
        {"\\\\server", false},      // no share
        {"\\\\server\\", false},
        {"\\\\\\share\\x", false},  // no server
        {"1:\\x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isAbsoluteWindowsPath(c.path), c.absolute) << c.path;
    // What the install folder rule makes of empty or relative settings.
    EXPECT_FALSE(isAbsoluteWindowsPath(installDirFrom("", "")));
    // A drive-relative setting yields a folder that is still not absolute.
    EXPECT_FALSE(isAbsoluteWindowsPath(installDirFrom("C:rel", "")));
    // The join puts a separator after a bare drive: C:\QUVA is absolute.
    EXPECT_EQ(installDirFrom("C:", ""), "C:\\QUVA");
    // A relative local application data setting wins over a good profile, so the result stays
    // relative. The profile is used only when that setting is empty.
    EXPECT_FALSE(isAbsoluteWindowsPath(installDirFrom("relative\\la", "C:\\Users\\a")));
    EXPECT_TRUE(isAbsoluteWindowsPath(installDirFrom("", "C:\\Users\\a")));
}

TEST(InstallLayout, TemporaryCopyFolder) {
    // Each random byte becomes two lowercase hex digits after the prefix, in input order; these
    // eight bytes give sixteen digits.
    const unsigned char random[kTempFolderRandomBytes] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    EXPECT_EQ(tempFolderName(random), "QUVA-Uninstall-0123456789abcdef");

    // The temporary folder as the uninstaller sees it, without a trailing separator.
    const std::string_view temp = "C:\\Users\\a\\AppData\\Local\\Temp";
    struct Case {
        std::string_view self;
        std::optional<std::string> folder;
    };
    // The folder name is returned only when self is exactly temp, then the prefix with sixteen hex
    // digits, then the uninstaller file name, compared ignoring case. A deeper folder, fifteen
    // digits, a non-hex digit, another file or an empty path gives nullopt. The name comes back
    // spelled with the case it has in self.
    const Case cases[] = {
        {"C:\\Users\\a\\AppData\\Local\\Temp\\QUVA-Uninstall-0123456789abcdef\\QUVA-Local-Uninstall.exe",
         "QUVA-Uninstall-0123456789abcdef"},
        // Windows compares names ignoring case.
        {"c:\\users\\A\\APPDATA\\local\\temp\\quva-uninstall-0123456789ABCDEF\\quva-local-uninstall.EXE",
         "quva-uninstall-0123456789ABCDEF"},
        // The installed uninstaller, and the copy's old fixed place.
        {"C:\\Users\\a\\AppData\\Local\\QUVA\\QUVA-Local-Uninstall.exe", std::nullopt},
        {"C:\\Users\\a\\AppData\\Local\\Temp\\QUVA-Local-Uninstall.exe", std::nullopt},
        // Not directly in the temporary folder, not our name, not our file.
        {"C:\\Users\\a\\AppData\\Local\\Temp\\x\\QUVA-Uninstall-0123456789abcdef\\QUVA-Local-Uninstall.exe",
         std::nullopt},
        {"C:\\Users\\a\\AppData\\Local\\Temp\\QUVA-Uninstall-0123456789abcde\\QUVA-Local-Uninstall.exe",
         std::nullopt},
        {"C:\\Users\\a\\AppData\\Local\\Temp\\QUVA-Uninstall-0123456789abcdeg\\QUVA-Local-Uninstall.exe",
         std::nullopt},
        {"C:\\Users\\a\\AppData\\Local\\Temp\\QUVA-Uninstall-0123456789abcdef\\quva-connect.exe", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tempCopyFolder(c.self, temp), c.folder) << c.self;
    // The temporary folder as GetTempPathW gives it, with its separator.
    EXPECT_EQ(tempCopyFolder("C:\\T\\QUVA-Uninstall-0123456789abcdef\\QUVA-Local-Uninstall.exe", "C:\\T\\"),
              "QUVA-Uninstall-0123456789abcdef");
    // With an empty temporary folder, no path qualifies as the copy.
    EXPECT_EQ(tempCopyFolder("C:\\T\\QUVA-Uninstall-0123456789abcdef\\QUVA-Local-Uninstall.exe", ""), std::nullopt);
}

// Every entry named QUVA_UNINSTALL_TEMP, in any letter case and with any value, is dropped, and
// the other entries keep their order. Exactly one QUVA_UNINSTALL_TEMP=1 is then appended. Entries
// such as "=C:=..." or "X=QUVA_UNINSTALL_TEMP=1" have other names and stay.
TEST(InstallCommands, RelaunchEnvironmentReplacesTheMarker) {
    struct Case {
        std::vector<std::string> env, want;
    };
    const Case cases[] = {
        {{}, {"QUVA_UNINSTALL_TEMP=1"}},
        {{"PATH=C:\\w", "TEMP=C:\\t"}, {"PATH=C:\\w", "TEMP=C:\\t", "QUVA_UNINSTALL_TEMP=1"}},
        {{"QUVA_UNINSTALL_TEMP=0", "A=1", "quva_uninstall_temp=yes", "QUVA_UNINSTALL_TEMP="},
         {"A=1", "QUVA_UNINSTALL_TEMP=1"}},
        // Similar names and the hidden per-drive entries are other variables.
        {{"=C:=C:\\x", "QUVA_UNINSTALL_TEMPX=1", "X=QUVA_UNINSTALL_TEMP=1"},
         {"=C:=C:\\x", "QUVA_UNINSTALL_TEMPX=1", "X=QUVA_UNINSTALL_TEMP=1", "QUVA_UNINSTALL_TEMP=1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(relaunchEnvironment(c.env), c.want);
}

// Case folding reaches beyond ASCII to Latin, Greek and Cyrillic letters, yet a missing or
// different character still makes the names unequal.
TEST(InstallLayout, FileNamesCompareByCaseFolding) {
    EXPECT_TRUE(equalFoldCase("C:\\USERS\\ÅSA\\TEMP\\QUVA-LOCAL-UNINSTALL.EXE",
                              "c:\\Users\\åsa\\Temp\\QUVA-Local-Uninstall.exe"));
    EXPECT_TRUE(equalFoldCase("Ωμέγα Ølaf Дом", "ωμέγα ølaf дом"));
    EXPECT_FALSE(equalFoldCase("C:\\Temp\\a.exe", "C:\\Temp\\a.ex"));
    EXPECT_FALSE(equalFoldCase("C:\\Temp\\QUVA", "C:\\Temp\\QUVB"));
}

// runRemoval must return 1 and delete nothing when the folder's last element is another spelling
// (Quva, quva) or another name (QUVA2). The root under the system temporary folder is made unique
// with the process id. It holds both spellings of the folder plus a shortcut file, whose survival
// shows nothing was removed.
TEST(Uninstall, RefusesAFolderNotNamedQuvaOrNotAbsoluteAndTouchesNothing) {
    const std::filesystem::path root = std::filesystem::temp_directory_path() / ("quva-refuse-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "Quva");
    std::filesystem::create_directories(root / "QUVA");
    std::ofstream(root / "Quva" / "keep.txt") << "x";
    std::ofstream(root / "QUVA" / "keep.txt") << "x";
    std::ofstream(root / "shortcut.lnk") << "x";
    const std::string shortcut = (root / "shortcut.lnk").string();
    for (const char* name : {"Quva", "QUVA2", "quva"}) {
        EXPECT_EQ(runRemoval({"--silent"}, (root / name).string(), shortcut), 1) << name;
    }
    // Relative forms of a folder that is there, seen from the working folder.
    const std::filesystem::path before = std::filesystem::current_path();
    // From this working folder the relative names point at a real folder of that name, so a
    // refusal here can only come from the absolute-path rule. EXPECT does not abort, so the
    // working folder is always restored before the checks.
    std::filesystem::current_path(root);
    for (const char* folder : {"QUVA", ".\\QUVA", "x\\..\\QUVA"}) {
        EXPECT_EQ(runRemoval({"--silent"}, folder, shortcut), 1) << folder;
    }
    std::filesystem::current_path(before);
    EXPECT_TRUE(std::filesystem::exists(root / "Quva" / "keep.txt"));
    EXPECT_TRUE(std::filesystem::exists(root / "QUVA" / "keep.txt"));
    EXPECT_TRUE(std::filesystem::exists(root / "shortcut.lnk"));
    std::filesystem::remove_all(root);
}

}  // namespace
