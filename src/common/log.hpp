// The harness log: standard error, one line per call, each prefixed with the
// local time as "YYYY/MM/DD HH:MM:SS ". Safe to call from any thread.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace quva {

// The prefix for a given moment (local time), e.g. "2026/03/07 09:05:01 ".
std::string logPrefix(std::time_t t);

void logLine(std::string_view msg);

// Writes the line and ends the process with status 1.
[[noreturn]] void logFatal(std::string_view msg);

}  // namespace quva
