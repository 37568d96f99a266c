// The one place where the operating system shows through. Every function has a
// POSIX implementation (platform_posix.cpp) and a Windows one
// (platform_windows.cpp); all text in and out is UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/unique_owner.hpp"

namespace quva::platform {

// The first call of every program's entry point. On Windows it limits the
// search for DLLs loaded later, by name, to the system folder, so that none
// is taken from the program's own folder or the working folder (where anyone
// may have dropped one). Natively it does nothing.
void hardenDllSearch();

// Fills `out` from the system's cryptographic random source.
Status randomBytes(std::span<unsigned char> out);

// The variable's value, or nullopt when it is not set.
std::optional<std::string> getEnv(const std::string& name);
// The value, or "" when unset.
std::string envOr(const std::string& name);
// The whole environment as "NAME=value" entries.
std::vector<std::string> environment();

// Program search. A name holding a path separator (or, on Windows, a colon)
// names a file directly; a bare name is looked for in each folder of PATH.
// On Windows the name is tried as given when it has an extension, then with
// each extension of PATHEXT (".com;.exe;.bat;.cmd" when empty). Natively the
// file must be an executable regular file. The working folder is never
// searched implicitly. Gives the full path that would be started.
Result<std::string> lookPath(const std::string& program);

// Opens the URL in the user's browser without waiting (rundll32
// url.dll,FileProtocolHandler on Windows, xdg-open natively).
Status openUrl(const std::string& url);

// Process creation. `program` is started as given (callers resolve it with
// lookPath first); standard streams are on the null device.
struct SpawnOptions {
    std::string program;
    std::vector<std::string> args;  // not including argv[0]
    std::string workDir;            // empty: inherit
    // "NAME=value"; nullopt: inherit. A later entry replaces an earlier one
    // of the same name (names compare case-insensitively on Windows).
    std::optional<std::vector<std::string>> env;
    bool hidden = false;    // Windows: CREATE_NO_WINDOW + SW_HIDE
    bool detached = false;  // natively: a session of its own, so it outlives us
};

// Refuses, before any system call, what no spawn can start: an empty
// program name, or a NUL character in the program, folder or an argument.
Status checkSpawnOptions(const SpawnOptions& opts);

class Process {
public:
    Process() = default;
    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();  // does not wait and does not kill

    bool valid() const;
    // Waits for the end; gives the exit status (-1 when it cannot be had).
    int wait();
    // Hands the process to a background thread that waits for it and
    // releases it.
    void reapInBackground();

private:
    friend Result<Process> spawn(const SpawnOptions&);
#ifdef _WIN32
    UniqueHandle handle_;
#else
    int pid_ = -1;
#endif
};

// Errors carry the system's text: "chdir DIR: ..." for a bad working folder
// (natively), "fork/exec PROGRAM: ..." when the start itself fails.
Result<Process> spawn(const SpawnOptions& opts);

// The Windows command line for an argument list such that CommandLineToArgvW
// gives the same list back. Pure; available on every platform.
std::string windowsCommandLine(const std::vector<std::string>& argv);

// Path of the running executable.
Result<std::string> executablePath();

// The user's temporary folder (TEMP/TMP on Windows, TMPDIR or /tmp natively).
std::string tempDir();

// A message box (MessageBoxW loaded by name from user32.dll at first use);
// natively the title and text go to standard error and the answer is 0.
int messageBox(const std::string& title, const std::string& text, unsigned flags);

// The system's text for an error number (errno natively, GetLastError on
// Windows). Natively it goes through lowerFirstWord; Windows texts stay as
// the system words them ("Access is denied.").
std::string systemErrorText(int code);

// Lower-cases the first letter of a text when a lower-case letter follows it
// ("Permission denied" becomes "permission denied"), so that an error text
// reads on after "chdir DIR: ". A first word in capitals ("I/O error",
// "EOF") is kept as it is.
std::string lowerFirstWord(std::string text);

// Sleeps the calling thread.
void sleepMs(unsigned ms);

// Starts `body` on a thread of its own that nobody joins, with a stack of
// `stackBytes` (0: the system's default size); thread_posix.cpp and
// thread_windows.cpp. An error when no thread could be made.
Status startDetachedThread(std::function<void()> body, std::size_t stackBytes);

// Gives memory the allocator holds but no longer uses back to the system
// (natively malloc_trim; nothing on Windows, whose heap does this itself).
// Meant for moments when the process falls idle.
void releaseFreeMemory();

// Reads a whole file of at most `maxBytes` bytes (files_posix.cpp,
// files_windows.cpp). Gives nullopt when the file or its folder does not
// exist; any other failure is the system's text naming the operation and the
// path, e.g. "open /x/engines.json: permission denied", "read /x: is a
// directory", "open C:\x\engines.json: Access is denied.".
Result<std::optional<std::string>> readFileIfExists(const std::string& path,
                                                    std::size_t maxBytes);

// Joins the non-empty parts with the system's separator ('/' natively, a
// backslash on Windows) and cleans the result lexically as std::filesystem does
// ("." elements go, ".." takes the element before it, doubled separators
// collapse). No part, or only empty ones, gives "". A text that cannot be
// converted for the system is given back joined but not cleaned; opening it
// reports the problem.
std::string joinNativePath(std::initializer_list<std::string_view> parts);

// Where per-user settings live when LOCALAPPDATA and APPDATA are both empty:
// natively $XDG_CONFIG_HOME, else $HOME/.config; "" on Windows, where the
// caller then falls back to a relative path.
std::string fallbackConfigDir();

}  // namespace quva::platform
