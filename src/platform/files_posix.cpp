// Whole-file reads and the settings folder, POSIX side.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "platform/platform.hpp"

namespace quva::platform {

// Reads in 64 KiB chunks until end of file, so a file of exactly maxBytes bytes is accepted and
// one byte more is refused.
Result<std::optional<std::string>> readFileIfExists(const std::string& path,
                                                    std::size_t maxBytes) {
    // Non-blocking, so that a FIFO put in the file's place reads as empty
    // instead of hanging every scan.
    int raw;
    do {
        raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        int err = errno;
        // ENOENT covers both a missing file and a missing folder, and both give nullopt rather
        // than an error.
        if (err == ENOENT) return std::optional<std::string>{};
        return makeError("open " + path + ": " + systemErrorText(err));
    }
    // The descriptor is closed on every return below.
    UniqueFd fd(raw);

    std::string content;
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Nothing ready on the non-blocking descriptor ends the read with whatever has been
            // collected.
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return makeError("read " + path + ": " + systemErrorText(errno));
        }
        if (n == 0) break;
        // Checked before appending, so content never grows past maxBytes: with maxBytes 100000,
        // the first 65536 bytes fit, and the second chunk would make 131072, which fails.
        if (content.size() + static_cast<std::size_t>(n) > maxBytes) {
            return makeError("read " + path + ": file is larger than " + std::to_string(maxBytes) +
                             " bytes");
        }
        content.append(buf, static_cast<std::size_t>(n));
    }
    return std::optional<std::string>{std::move(content)};
}

std::string fallbackConfigDir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // An empty variable counts as unset: XDG_CONFIG_HOME="" with HOME=/home/u gives
    // /home/u/.config.
    if (xdg && *xdg) return xdg;
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.config";
    return "";
}

}  // namespace quva::platform
