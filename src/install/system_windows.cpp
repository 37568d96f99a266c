// File and process operations of the installer and the uninstaller on
// Windows, with wide-character calls throughout.
#include <windows.h>

#include "install/commands.hpp"
#include "install/layout.hpp"
#include "install/system.hpp"
#include "platform/unique_owner.hpp"
#include "platform/win_util_windows.hpp"

namespace quva::install {

namespace {

using platform::UniqueHandle;
using platform::win::toWide;
using platform::win::UniqueFindHandle;

Error pathError(std::string_view op, const std::string& path, DWORD err) {
    return makeError(std::string(op) + " " + path + ": " + platform::systemErrorText(static_cast<int>(err)));
}

bool isMissing(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

bool writeAll(HANDLE h, const unsigned char* p, std::size_t n) {
    while (n > 0) {
        const DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
        DWORD written = 0;
        if (!::WriteFile(h, p, chunk, &written, nullptr)) return false;
        p += written;
        n -= written;
    }
    return true;
}

// Deletes a file, clearing a read-only attribute that would refuse it.
bool deleteFileForced(const std::wstring& w, DWORD attrs) {
    if (::DeleteFileW(w.c_str())) return true;
    if ((attrs & FILE_ATTRIBUTE_READONLY) && ::GetLastError() == ERROR_ACCESS_DENIED) {
        ::SetFileAttributesW(w.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
        return ::DeleteFileW(w.c_str()) != 0;
    }
    return false;
}

Status removeEntry(const std::string& path, DWORD attrs) {
    const std::wstring w = toWide(path);
    // A junction or symbolic link is removed as the link itself; entering it
    // would delete whatever it points to.
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
        const BOOL ok = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(w.c_str()) : ::DeleteFileW(w.c_str());
        if (!ok && !isMissing(::GetLastError())) return pathError("remove", path, ::GetLastError());
        return {};
    }
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        if (!deleteFileForced(w, attrs) && !isMissing(::GetLastError()))
            return pathError("remove", path, ::GetLastError());
        return {};
    }
    Status first;
    WIN32_FIND_DATAW fd{};
    UniqueFindHandle find(
        ::FindFirstFileExW((w + L"\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0));
    if (!find.valid()) {
        if (!isMissing(::GetLastError()) && ::GetLastError() != ERROR_NO_MORE_FILES)
            first = pathError("open", path, ::GetLastError());
    } else {
        do {
            const std::wstring name = fd.cFileName;
            if (name == L"." || name == L"..") continue;
            Status st = removeEntry(path + "\\" + platform::win::fromWide(name), fd.dwFileAttributes);
            if (!st && first) first = st;
        } while (::FindNextFileW(find.get(), &fd));
        // Windows deletes a folder only once the last handle to it is
        // closed: the search ends first.
        find.reset();
    }
    if (!::RemoveDirectoryW(w.c_str()) && !isMissing(::GetLastError()) && first)
        first = pathError("remove", path, ::GetLastError());
    return first;
}

}  // namespace

std::string nativePath(std::string_view path) { return std::string(path); }

bool isAbsolutePath(std::string_view path) { return isAbsoluteWindowsPath(path); }

Status makePrivateDir(const std::string& path) {
    // Fails with ERROR_ALREADY_EXISTS when anything of that name is there.
    if (!::CreateDirectoryW(toWide(path).c_str(), nullptr)) return pathError("mkdir", path, ::GetLastError());
    return {};
}

Status makeDirs(const std::string& path) {
    const std::wstring w = toWide(path);
    const DWORD attrs = ::GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
        return pathError("mkdir", path, ERROR_DIRECTORY);
    }
    const std::string parent = parentPath(path);
    if (parent != path && parent != "." && !parent.empty()) {
        Status up = makeDirs(parent);
        if (!up) return up;
    }
    if (!::CreateDirectoryW(w.c_str(), nullptr)) {
        const DWORD err = ::GetLastError();
        const DWORD now = ::GetFileAttributesW(w.c_str());
        if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY)) return {};
        return pathError("mkdir", path, err);
    }
    return {};
}

Status writeFile(const std::string& path, std::span<const unsigned char> bytes, unsigned /*mode*/) {
    // Every mode the installer passes has the owner-write bit, so no file is
    // made read-only; the other bits mean nothing here.
    UniqueHandle h(::CreateFileW(toWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return pathError("open", path, ::GetLastError());
    if (!writeAll(h.get(), bytes.data(), bytes.size())) return pathError("write", path, ::GetLastError());
    if (!::CloseHandle(h.release())) return pathError("close", path, ::GetLastError());
    return {};
}

Status removeFile(const std::string& path) {
    if (!::DeleteFileW(toWide(path).c_str())) return pathError("remove", path, ::GetLastError());
    return {};
}

Status removeTree(const std::string& path) {
    const DWORD attrs = ::GetFileAttributesW(toWide(path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        if (isMissing(::GetLastError())) return {};
        return pathError("remove", path, ::GetLastError());
    }
    return removeEntry(path, attrs);
}

Status copySelf(const std::string& dest) {
    Result<std::string> self = platform::executablePath();
    if (!self) return self.error();
    UniqueHandle in(::CreateFileW(toWide(*self).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!in.valid()) return pathError("open", *self, ::GetLastError());
    // CREATE_NEW: a file already there, whoever put it there, is not ours to
    // write over and run.
    UniqueHandle out(::CreateFileW(toWide(dest).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.valid()) return pathError("open", dest, ::GetLastError());
    unsigned char buf[64 * 1024];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(in.get(), buf, sizeof buf, &got, nullptr)) return pathError("read", *self, ::GetLastError());
        if (got == 0) break;
        if (!writeAll(out.get(), buf, got)) return pathError("write", dest, ::GetLastError());
    }
    return {};
}

void killImage(std::string_view imageName) {
    Result<std::string> taskkill = platform::lookPath("taskkill");
    if (!taskkill) return;
    platform::SpawnOptions opts;
    opts.program = *taskkill;
    opts.args = {"/F", "/IM", std::string(imageName)};
    Result<platform::Process> p = platform::spawn(opts);
    if (p) p->wait();
}

Status startDelayedDelete(const std::string& tempDir, const std::string& folder) {
    Result<std::string> cmd = platform::lookPath("cmd");
    if (!cmd) return cmd.error();
    // cmd parses its own command line, so this one is written out whole
    // instead of going through the usual argument quoting of spawn.
    std::wstring line = toWide(cmdDeleteCommandLine(*cmd, folder));
    const std::wstring app = toWide(*cmd);
    // Windows keeps a process's working folder open without delete sharing:
    // cmd must run outside the folder it removes (and outside the install
    // folder), in the temporary folder that holds it.
    const std::wstring workDir = toWide(tempDir);

    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    UniqueHandle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                   OPEN_EXISTING, 0, nullptr));
    if (!nul.valid()) return pathError("open", "NUL", ::GetLastError());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul.get();
    si.hStdOutput = nul.get();
    si.hStdError = nul.get();
    PROCESS_INFORMATION pi{};
    // CREATE_NO_WINDOW: cmd, and the ping and del it runs on its console,
    // wait up to a minute; no window shows for it.
    if (!::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                          workDir.c_str(), &si, &pi))
        return pathError("fork/exec", *cmd, ::GetLastError());
    // Nobody waits for it: both handles close at once.
    UniqueHandle process(pi.hProcess);
    UniqueHandle thread(pi.hThread);
    return {};
}

}  // namespace quva::install
