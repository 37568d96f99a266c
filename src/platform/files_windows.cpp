// Whole-file reads and the settings folder, Windows side.
#include <windows.h>

#include "platform/platform.hpp"
#include "platform/win_util_windows.hpp"

namespace quva::platform {

Result<std::optional<std::string>> readFileIfExists(const std::string& path,
                                                    std::size_t maxBytes) {
    // Shared for writing and deleting too: an editor holding the file open
    // must not make the scan fail.
    HANDLE raw = CreateFileW(win::toWide(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        // A missing file, missing folder or unreachable network share all mean the file does not
        // exist, giving nullopt.
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_BAD_NETPATH)
            return std::optional<std::string>{};
        return makeError("open " + path + ": " + systemErrorText(static_cast<int>(err)));
    }
    // The handle is closed on every return below, including the size error.
    UniqueHandle file(raw);

    std::string content;
    char buf[64 * 1024];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buf, sizeof buf, &got, nullptr)) {
            DWORD err = GetLastError();
            // A writer closing a pipe, or an explicit end-of-file code, ends the data rather than
            // failing the read.
            if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) break;
            return makeError("read " + path + ": " + systemErrorText(static_cast<int>(err)));
        }
        // A successful read of zero bytes is the normal end of file.
        if (got == 0) break;
        // Checked before appending, so content never exceeds maxBytes; a file of exactly maxBytes
        // is accepted.
        if (content.size() + got > maxBytes) {
            return makeError("read " + path + ": file is larger than " + std::to_string(maxBytes) +
                             " bytes");
        }
        content.append(buf, got);
    }
    return std::optional<std::string>{std::move(content)};
}

// Windows keeps no settings folder beside LOCALAPPDATA and APPDATA, so the caller gets "" and
// falls back itself.
std::string fallbackConfigDir() { return ""; }

}  // namespace quva::platform
