// The install layout and the command texts shared by the installer and the
// uninstaller: pure string rules, checked on Windows-shaped paths.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "install/commands.hpp"
#include "install/layout.hpp"
#include "install/programs.hpp"

using namespace quva::install;

namespace {

struct JoinCase {
    std::vector<std::string_view> elements;
    std::string want;
};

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
    for (const auto& c : cases) {
        std::string shown;
        for (auto e : c.elements) shown += "[" + std::string(e) + "]";
        EXPECT_EQ(joinPath(c.elements), c.want) << shown;
    }
}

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
    EXPECT_EQ(shortcutPathFrom("C:\\Users\\a\\AppData\\Roaming\\"),
              "C:\\Users\\a\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\QUVA Local.lnk");
    EXPECT_EQ(parentPath("C:\\x\\Programs\\QUVA Local.lnk"), "C:\\x\\Programs");
    EXPECT_EQ(lastElement("C:\\x\\QUVA\\"), "QUVA");
}

TEST(InstallLayout, InstallFolderReadsTheEnvironmentOnEveryCall) {
    ::setenv("LOCALAPPDATA", "", 1);
    ::setenv("USERPROFILE", "/home/u", 1);
    EXPECT_EQ(installDir(), "\\home\\u\\AppData\\Local\\QUVA");
    ::setenv("LOCALAPPDATA", "/tmp/la/", 1);
    EXPECT_EQ(installDir(), "\\tmp\\la\\QUVA");
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("USERPROFILE");
    EXPECT_EQ(installDir(), "AppData\\Local\\QUVA");
}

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

TEST(InstallCommands, DelayedDeleteCommandLines) {
    EXPECT_EQ(cmdDeleteCommandLine("C:\\Windows\\system32\\cmd.exe",
                                   "C:\\Users\\O'Brien\\AppData\\Local\\Temp\\QUVA-Local-Uninstall.exe"),
              "\"C:\\Windows\\system32\\cmd.exe\" /c \"timeout /t 2 /nobreak >nul & del /f /q "
              "\"C:\\Users\\O'Brien\\AppData\\Local\\Temp\\QUVA-Local-Uninstall.exe\"\"");
    EXPECT_EQ(shDeleteScript("/tmp/a b/it's.exe"), "sleep 2; rm -f '/tmp/a b/it'\\''s.exe'");
}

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

TEST(InstallLayout, FileNamesCompareByCaseFolding) {
    EXPECT_TRUE(equalFoldCase("C:\\USERS\\ÅSA\\TEMP\\QUVA-LOCAL-UNINSTALL.EXE",
                              "c:\\Users\\åsa\\Temp\\QUVA-Local-Uninstall.exe"));
    EXPECT_TRUE(equalFoldCase("Ωμέγα Ølaf Дом", "ωμέγα ølaf дом"));
    EXPECT_FALSE(equalFoldCase("C:\\Temp\\a.exe", "C:\\Temp\\a.ex"));
    EXPECT_FALSE(equalFoldCase("C:\\Temp\\QUVA", "C:\\Temp\\QUVB"));
}

TEST(Uninstall, RefusesAFolderNotNamedQuvaAndTouchesNothing) {
    const std::filesystem::path root = std::filesystem::temp_directory_path() / ("quva-refuse-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "Quva");
    std::ofstream(root / "Quva" / "keep.txt") << "x";
    std::ofstream(root / "shortcut.lnk") << "x";
    const std::string tempCopy = (root / "copy.exe").string();
    std::ofstream(tempCopy) << "x";
    for (const char* name : {"Quva", "QUVA2", "quva"}) {
        EXPECT_EQ(runRemoval({"--silent"}, (root / name).string(), (root / "shortcut.lnk").string(), tempCopy), 1)
            << name;
    }
    EXPECT_TRUE(std::filesystem::exists(root / "Quva" / "keep.txt"));
    EXPECT_TRUE(std::filesystem::exists(root / "shortcut.lnk"));
    EXPECT_TRUE(std::filesystem::exists(tempCopy));
    std::filesystem::remove_all(root);
}

}  // namespace
