#include "common/log.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace quva {

namespace {

std::mutex& logMutex() {
    static std::mutex m;
    return m;
}

// Writes all of `data` to standard error. Lines must not interleave, so the
// whole line goes out in one call where the system allows it, under a lock.
void writeStderr(const std::string& data) {
    const char* p = data.data();
    std::size_t left = data.size();
    std::lock_guard<std::mutex> lock(logMutex());
    while (left > 0) {
#ifdef _WIN32
        int n = ::_write(2, p, static_cast<unsigned>(left));
#else
        ssize_t n = ::write(2, p, left);
        if (n < 0 && errno == EINTR) continue;
#endif
        if (n <= 0) return;  // nowhere to log to (no console, closed stream)
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string logPrefix(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    bool ok = ::localtime_s(&tm, &t) == 0;
#else
    bool ok = ::localtime_r(&t, &tm) != nullptr;
#endif
    if (!ok) tm = std::tm{};
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

void logLine(std::string_view msg) {
    std::string line = logPrefix(std::time(nullptr));
    line.append(msg);
    // A message that already ends its line gets no second newline.
    if (msg.empty() || msg.back() != '\n') line += '\n';
    writeStderr(line);
}

void logFatal(std::string_view msg) {
    logLine(msg);
    // Leave at once, as a crash would: other threads may still be running, so
    // static destructors must not run under them. Only pending output is kept.
    std::fflush(stdout);
    std::_Exit(1);
}

}  // namespace quva
