/*
 * Checks the logging helpers. logPrefix must render a time as local time in the current TZ.
 * logLine must write one prefixed, newline-terminated line to standard error per call, and lines
 * from several threads must not interleave. logFatal must print such a line and exit with status
 * 1. Captured standard error is split into lines, and messageOf validates and strips each prefix
 * before comparison.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quva {
namespace {

// Sets the process's time zone for one test and restores it afterwards.
class TimeZone {
public:
    // The old TZ is saved before it is overwritten. tzset makes the C library reread the variable
    // instead of keeping the zone it already loaded.
    explicit TimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~TimeZone() {
        // An empty optional means TZ was unset before, so it is removed again rather than set to
        // some value.
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

TEST(Log, PrefixIsLocalTime) {
    struct Case {
        const char* tz;
        std::time_t t;
        const char* prefix;
    };
    // The third case adds 14 h 54 min 58 s to the second case's 09:05:01, reaching 23:59:59
    // without rolling into the next day. Under XYZ+10 the same instant falls ten hours earlier, on
    // the previous day.
    const Case cases[] = {
        {"UTC", 0, "1970/01/01 00:00:00 "},
        {"UTC", 1772874301, "2026/03/07 09:05:01 "},
        {"UTC", 1772874301 + 14 * 3600 + 54 * 60 + 58, "2026/03/07 23:59:59 "},
        // POSIX zone strings count west of Greenwich as positive.
        {"XYZ-2", 1772874301, "2026/03/07 11:05:01 "},
        {"XYZ+10", 1772874301, "2026/03/06 23:05:01 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.t));
        // It is built inside the loop, so each case's zone is restored before the next case sets
        // its own.
        TimeZone zone(c.tz);
        EXPECT_EQ(logPrefix(c.t), c.prefix);
    }
}

// The message of a log line, or nothing when the line lacks the
// "YYYY/MM/DD HH:MM:SS " prefix.
std::optional<std::string> messageOf(const std::string& line) {
    // A 'd' accepts any ASCII digit, and every other character, including the trailing space, must
    // match exactly. For example, "0000/00/00 00:00:00 hi" gives "hi".
    const std::string shape = "dddd/dd/dd dd:dd:dd ";
    // Checking the length first keeps the indexing below in range.
    if (line.size() < shape.size()) return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        bool ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
        if (!ok) return std::nullopt;
    }
    return line.substr(shape.size());
}

TEST(Log, LineGoesToStandardErrorWithPrefix) {
    testing::internal::CaptureStderr();
    logLine("listening on http://127.0.0.1:8787");
    // A message that already ends in a newline must not produce an extra empty line: the expected
    // list holds it once, without the newline.
    logLine("already ends its line\n");
    // An empty message still yields a full line that holds only the prefix.
    logLine("");
    std::string out = testing::internal::GetCapturedStderr();

    std::istringstream lines(out);
    std::vector<std::string> msgs;
    for (std::string line; std::getline(lines, line);) {
        std::optional<std::string> msg = messageOf(line);
        ASSERT_TRUE(msg) << line;
        msgs.push_back(*msg);
    }
    EXPECT_EQ(msgs, (std::vector<std::string>{"listening on http://127.0.0.1:8787",
                                              "already ends its line", ""}));
    // getline drops the final newline, so this separately checks that the last line is terminated
    // too.
    EXPECT_EQ(out.back(), '\n');
}

TEST(Log, ConcurrentLinesDoNotInterleave) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    testing::internal::CaptureStderr();
    {
        // The inner block makes the jthreads join on destruction before the capture is ended
        // below.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kLines; ++i) {
                    // Long enough that a split write would show.
                    logLine("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                            std::string(300, static_cast<char>('a' + t)));
                }
            });
        }
    }
    std::string out = testing::internal::GetCapturedStderr();

    std::istringstream lines(out);
    std::set<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
        std::optional<std::string> found = messageOf(line);
        ASSERT_TRUE(found) << line;
        const std::string& msg = *found;
        std::istringstream parts(msg);
        std::string word, tail;
        int t = -1, i = -1;
        // This parses "thread <t> line <i> <tail>". The two fixed words are both read into `word`
        // and discarded.
        parts >> word >> t >> word >> i >> tail;
        ASSERT_EQ(tail, std::string(300, static_cast<char>('a' + t))) << msg;
        // Removing the 300-character tail and its space (301 characters) leaves "thread t line i"
        // as the key. Duplicates collapse in the set, so the count below shows that all 8 × 200
        // distinct lines arrived.
        seen.insert(msg.substr(0, msg.size() - 301));
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(LogDeathTest, FatalLogsAndExitsWithStatusOne) {
    // The regex is anchored at both ends, so nothing but the prefixed message and one newline may
    // appear on standard error.
    EXPECT_EXIT(logFatal("cannot listen on 127.0.0.1:8787"), testing::ExitedWithCode(1),
                "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                "cannot listen on 127\\.0\\.0\\.1:8787\n$");
}

}  // namespace
}  // namespace quva
