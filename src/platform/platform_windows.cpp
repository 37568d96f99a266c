// Windows side of the platform layer: BCryptGenRandom, the process
// environment block, PATH+PATHEXT search, CreateProcessW, rundll32 and
// MessageBoxW. Text is UTF-8 outside and UTF-16 only at the Windows calls.
// bcrypt and user32 are loaded from the system folder at first use, not
// imported: see system_library_windows.hpp.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <unordered_set>

#include "common/strings.hpp"
#include "platform/platform.hpp"
#include "platform/system_library_windows.hpp"
#include "platform/win_util_windows.hpp"

namespace quva::platform {

namespace {

using win::fromWide;
using win::toWide;


Error execError(const std::string& name, const std::string& why) {
    return makeError("exec: \"" + name + "\": " + why);
}

bool isSep(char c) { return c == '\\' || c == '/'; }

bool isAbsolute(const std::string& p) {
    bool drive = p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
                 p[1] == ':' && isSep(p[2]);
    bool unc = p.size() >= 2 && isSep(p[0]) && isSep(p[1]);
    return drive || unc;
}

bool hasExtension(const std::string& f) {
    auto dot = f.rfind('.');
    auto sep = f.find_last_of(":\\/");
    return dot != std::string::npos && (sep == std::string::npos || dot > sep);
}

bool isFile(const std::string& p) {
    DWORD a = ::GetFileAttributesW(toWide(p).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::vector<std::string> pathExtensions() {
    std::string x = envOr("PATHEXT");
    if (x.empty()) return {".com", ".exe", ".bat", ".cmd"};
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= x.size()) {
        std::size_t end = x.find(';', start);
        if (end == std::string::npos) end = x.size();
        std::string e = x.substr(start, end - start);
        start = end + 1;
        if (e.empty()) continue;
        e = toLowerAscii(e);
        if (e[0] != '.') e.insert(e.begin(), '.');
        out.push_back(e);
    }
    return out;
}

std::optional<std::string> findExecutable(const std::string& file, const std::vector<std::string>& exts) {
    // A name that already has an extension is tried as given first; the
    // extensions still follow, so "tool.v2" can be found as "tool.v2.exe".
    if (hasExtension(file) && isFile(file)) return file;
    for (const auto& e : exts)
        if (isFile(file + e)) return file + e;
    return std::nullopt;
}

// PATH entries are split on ';' except inside double quotes, which are
// dropped: "C:\Program Files;x" can be one quoted entry.
std::vector<std::string> splitPathList(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (char c : s) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

// `file` inside `dir`, with a separator only where `dir` does not already end
// in one. Not cleaned: the path found is given back as PATH names it.
std::string fileInDir(const std::string& dir, const std::string& file) {
    if (isSep(dir.back()) || dir.back() == ':') return dir + file;
    return dir + "\\" + file;
}

const char* const kDotText = "cannot run executable found relative to current directory";
const char* const kNotFoundText = "executable file not found in %PATH%";

// The key that Windows compares environment names by: case-insensitive,
// and a leading '=' (as in "=C:=C:\dir") belongs to the name.
std::wstring envKey(const std::string& entry) {
    std::size_t eq = entry.find('=', entry.empty() || entry[0] != '=' ? 0 : 1);
    std::wstring key = toWide(entry.substr(0, eq));
    // Upper-cased through kernel32: user32 must not be loaded before the first
    // message box, and CharUpperBuffW would import it at start.
    if (!key.empty()) {
        std::wstring upper(key.size(), L'\0');
        int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, key.data(), static_cast<int>(key.size()),
                                upper.data(), static_cast<int>(upper.size()), nullptr, nullptr, 0);
        if (n == static_cast<int>(upper.size())) key = std::move(upper);
    }
    return key;
}

// Later entries win, each name is kept once at the place of its last
// entry, so an appended "NAME=value" overrides an inherited one.
std::vector<std::string> dedupEnv(const std::vector<std::string>& env) {
    std::vector<std::string> out;
    std::unordered_set<std::wstring> seen;
    for (auto it = env.rbegin(); it != env.rend(); ++it) {
        if (it->find('=', 1) == std::string::npos) continue;
        if (seen.insert(envKey(*it)).second) out.push_back(*it);
    }
    return {out.rbegin(), out.rend()};
}

bool endsWithNoCase(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && equalFoldAscii(std::string_view(s).substr(s.size() - suffix.size()), suffix);
}

// Owns an initialised PROC_THREAD_ATTRIBUTE_LIST.
class AttributeList {
public:
    bool init(DWORD count) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
        if (size == 0) return false;
        buf_.resize(size);
        if (!::InitializeProcThreadAttributeList(get(), count, 0, &size)) return false;
        ready_ = true;
        return true;
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data()); }
    ~AttributeList() {
        if (ready_) ::DeleteProcThreadAttributeList(get());
    }

private:
    std::vector<unsigned char> buf_;
    bool ready_ = false;
};

}  // namespace

namespace {

// BCryptGenRandom's type (bcrypt.h), with the flag it is called with.
using BCryptGenRandomFn = LONG(WINAPI*)(void* algorithm, unsigned char* buffer, ULONG count, ULONG flags);
constexpr ULONG kUseSystemPreferredRng = 0x00000002;  // BCRYPT_USE_SYSTEM_PREFERRED_RNG

}  // namespace

void hardenDllSearch() {
    // From here on LoadLibrary and LoadLibraryEx without search flags look in
    // System32 only. The DLLs imported at load time are all KnownDLLs, which
    // Windows always takes from the system folder.
    ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

Status randomBytes(std::span<unsigned char> out) {
    static const BCryptGenRandomFn kGenRandom =
        win::systemFunction<BCryptGenRandomFn>(L"bcrypt.dll", "BCryptGenRandom");
    if (!kGenRandom)
        return makeError("random source: bcrypt.dll: " + systemErrorText(static_cast<int>(::GetLastError())));
    std::size_t done = 0;
    while (done < out.size()) {
        ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
        LONG st = kGenRandom(nullptr, out.data() + done, chunk, kUseSystemPreferredRng);
        if (st < 0) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "random source: NTSTATUS 0x%08lx", static_cast<unsigned long>(st));
            return makeError(buf);
        }
        done += chunk;
    }
    return {};
}

// The process environment block rather than the C runtime's copy: it is
// what GetEnvironmentStringsW shows and what children inherit.
std::optional<std::string> getEnv(const std::string& name) {
    if (name.empty() || hasNul(name)) return std::nullopt;
    std::wstring wname = toWide(name);
    std::wstring buf(256, L'\0');
    for (;;) {
        // An empty value also returns 0; only the error code tells it
        // apart from an unset variable.
        ::SetLastError(ERROR_SUCCESS);
        DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < buf.size()) {
            buf.resize(n);
            return fromWide(buf);
        }
        buf.resize(n);  // n counts the terminator when the buffer was short
    }
}

std::string envOr(const std::string& name) { return getEnv(name).value_or(""); }

std::vector<std::string> environment() {
    std::vector<std::string> out;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (!block) return out;
    for (const wchar_t* p = block; *p;) {
        std::wstring_view entry(p);
        out.push_back(fromWide(entry));
        p += entry.size() + 1;
    }
    ::FreeEnvironmentStringsW(block);
    return out;
}

Result<std::string> lookPath(const std::string& program) {
    if (program.empty() || hasNul(program)) return execError(program, kNotFoundText);
    auto exts = pathExtensions();
    if (program.find_first_of(":\\/") != std::string::npos) {
        if (auto f = findExecutable(program, exts)) return *f;
        return execError(program, "file does not exist");
    }
    for (const auto& dir : splitPathList(envOr("PATH"))) {
        if (dir.empty()) continue;
        if (auto f = findExecutable(fileInDir(dir, program), exts)) {
            // A relative PATH entry resolves against the working folder,
            // which must never supply a program implicitly.
            if (!isAbsolute(*f)) return execError(program, kDotText);
            return *f;
        }
    }
    // Windows itself would look in the working folder first; say so
    // instead of the plain "not found" when that is where it lies.
    if (findExecutable(".\\" + program, exts)) return execError(program, kDotText);
    return execError(program, kNotFoundText);
}

Status openUrl(const std::string& url) {
    if (url.empty()) return makeError("invalid URL: \"\"");
    auto opener = lookPath("rundll32");
    if (!opener) return opener.error();
    SpawnOptions opts;
    opts.program = *opener;
    opts.args = {"url.dll,FileProtocolHandler", url};
    auto proc = spawn(opts);
    if (!proc) return proc.error();
    proc->reapInBackground();
    return {};
}

Process::Process(Process&& other) noexcept = default;

Process& Process::operator=(Process&& other) noexcept = default;

Process::~Process() = default;

bool Process::valid() const { return handle_.valid(); }

int Process::wait() {
    if (!handle_.valid()) return -1;
    UniqueHandle h = std::move(handle_);
    if (::WaitForSingleObject(h.get(), INFINITE) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    if (!::GetExitCodeProcess(h.get(), &code)) return -1;
    return static_cast<int>(code);
}

void Process::reapInBackground() {
    if (!handle_.valid()) return;
    try {
        std::thread([h = std::move(handle_)] { ::WaitForSingleObject(h.get(), INFINITE); }).detach();
    } catch (...) {
        // Without a thread the handle is simply closed with the function
        // that held it; Windows keeps no zombie for an unwaited child.
    }
}

Result<Process> spawn(const SpawnOptions& opts) {
    QUVA_TRY_STATUS(checkSpawnOptions(opts));

    // Windows runs a batch file through cmd.exe, which reparses the
    // command line with its own rules: these characters would let an
    // argument run commands or expand variables instead of arriving as text.
    if (endsWithNoCase(opts.program, ".bat") || endsWithNoCase(opts.program, ".cmd")) {
        for (const auto& a : opts.args)
            if (a.find_first_of("\"%!&|<>^()\r\n") != std::string::npos)
                return makeError("spawn: argument \"" + a + "\" cannot be passed safely to a batch file");
    }

    std::vector<std::string> argv;
    argv.reserve(opts.args.size() + 1);
    argv.push_back(opts.program);
    argv.insert(argv.end(), opts.args.begin(), opts.args.end());
    std::wstring cmdline = toWide(windowsCommandLine(argv));
    std::wstring app = toWide(opts.program);
    std::wstring dir = toWide(opts.workDir);

    std::wstring envBlock;
    if (opts.env) {
        for (const auto& e : dedupEnv(*opts.env)) {
            if (hasNul(e)) return makeError("spawn: NUL character in an environment entry");
            envBlock += toWide(e);
            envBlock += L'\0';
        }
        // The block ends with an empty entry; an empty block is two NULs.
        if (envBlock.empty()) envBlock += L'\0';
        envBlock += L'\0';
    }

    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    UniqueHandle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                   OPEN_EXISTING, 0, nullptr));
    if (!nul.valid()) return makeError("open NUL: " + systemErrorText(static_cast<int>(::GetLastError())));

    // Inheritance is limited to the null device: sockets and files that
    // happen to be inheritable (Winsock sockets are by default) must not
    // reach a child that may outlive us and keep our port busy.
    AttributeList attrs;
    if (!attrs.init(1)) return makeError("spawn: " + systemErrorText(static_cast<int>(::GetLastError())));
    HANDLE inherit[1] = {nul.get()};
    if (!::UpdateProcThreadAttribute(attrs.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit,
                                     nullptr, nullptr))
        return makeError("spawn: " + systemErrorText(static_cast<int>(::GetLastError())));

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul.get();
    si.StartupInfo.hStdOutput = nul.get();
    si.StartupInfo.hStdError = nul.get();
    si.lpAttributeList = attrs.get();
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (opts.hidden) {
        flags |= CREATE_NO_WINDOW;
        si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
        si.StartupInfo.wShowWindow = SW_HIDE;
    }

    PROCESS_INFORMATION pi{};
    BOOL ok = ::CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags,
                               opts.env ? envBlock.data() : nullptr, dir.empty() ? nullptr : dir.c_str(),
                               &si.StartupInfo, &pi);
    if (!ok) return makeError("fork/exec " + opts.program + ": " + systemErrorText(static_cast<int>(::GetLastError())));
    UniqueHandle thread(pi.hThread);  // only the process is waited for
    Process p;
    p.handle_.reset(pi.hProcess);
    return p;
}

Result<std::string> executablePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return makeError("executable path: " + systemErrorText(static_cast<int>(::GetLastError())));
        if (n < buf.size()) {
            buf.resize(n);
            return fromWide(buf);
        }
        if (buf.size() >= 32768) return makeError("executable path: too long");
        buf.resize(buf.size() * 2);
    }
}

std::string tempDir() {
    DWORD need = ::GetTempPathW(0, nullptr);
    std::wstring buf(need + 1, L'\0');
    DWORD n = need ? ::GetTempPathW(static_cast<DWORD>(buf.size()), buf.data()) : 0;
    if (n == 0 || n >= buf.size()) {
        std::string env = envOr("TEMP");
        return env.empty() ? "C:\\Windows\\Temp" : env;
    }
    buf.resize(n);
    // "C:\Users\x\AppData\Local\Temp\" loses its separator, a bare root
    // such as "C:\" keeps it.
    if (buf.size() > 3 && (buf.back() == L'\\' || buf.back() == L'/') && buf[buf.size() - 2] != L':')
        buf.pop_back();
    return fromWide(buf);
}

namespace {

using MessageBoxFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);

MessageBoxFn loadMessageBox() {
    // user32 is loaded on first use only: a console program that never
    // shows a box should not pay for it.
    static const MessageBoxFn kMessageBoxW = win::systemFunction<MessageBoxFn>(L"user32.dll", "MessageBoxW");
    return kMessageBoxW;
}

}  // namespace

int messageBox(const std::string& title, const std::string& text, unsigned flags) {
    MessageBoxFn fn = loadMessageBox();
    if (!fn) return 0;
    // A string with a NUL in it cannot be given whole; the box shows
    // nothing for it rather than a cut-off part.
    std::wstring wtitle = toWide(title);
    std::wstring wtext = toWide(text);
    const wchar_t* t = hasNul(title) ? nullptr : wtitle.c_str();
    const wchar_t* x = hasNul(text) ? nullptr : wtext.c_str();
    return fn(nullptr, x, t, flags);
}

std::string systemErrorText(int code) {
    wchar_t buf[1024];
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               static_cast<DWORD>(code), 0, buf, static_cast<DWORD>(std::size(buf)), nullptr);
    while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ' || buf[n - 1] == L'\t')) --n;
    if (n == 0) return "Windows error " + std::to_string(static_cast<unsigned long>(code));
    return fromWide(std::wstring_view(buf, n));
}

void sleepMs(unsigned ms) { ::Sleep(ms); }

void releaseFreeMemory() {}

namespace win {

HMODULE loadSystemLibrary(const wchar_t* name) {
    return ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace win

}  // namespace quva::platform
