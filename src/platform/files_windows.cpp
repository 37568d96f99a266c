// Whole-file reads and the settings folder, Windows side.
#include <windows.h>

#include "platform/platform.hpp"

namespace quva::platform {

namespace {

std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

class fileHandle {
public:
    explicit fileHandle(HANDLE h) : h_(h) {}
    fileHandle(const fileHandle&) = delete;
    fileHandle& operator=(const fileHandle&) = delete;
    ~fileHandle() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

}  // namespace

Result<std::optional<std::string>> readFileIfExists(const std::string& path,
                                                    std::size_t maxBytes) {
    // Shared for writing and deleting too: an editor holding the file open
    // must not make the scan fail.
    HANDLE raw = CreateFileW(widen(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_BAD_NETPATH)
            return std::optional<std::string>{};
        return makeError("open " + path + ": " + systemErrorText(static_cast<int>(err)));
    }
    fileHandle file(raw);

    std::string content;
    char buf[64 * 1024];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buf, sizeof buf, &got, nullptr)) {
            DWORD err = GetLastError();
            if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) break;
            return makeError("read " + path + ": " + systemErrorText(static_cast<int>(err)));
        }
        if (got == 0) break;
        if (content.size() + got > maxBytes) {
            return makeError("read " + path + ": file is larger than " + std::to_string(maxBytes) +
                             " bytes");
        }
        content.append(buf, got);
    }
    return std::optional<std::string>{std::move(content)};
}

std::string fallbackConfigDir() { return ""; }

}  // namespace quva::platform
