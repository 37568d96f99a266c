// The few socket calls the HTTP server needs beyond Asio: waiting for input
// with a time limit, noticing a peer that hung up without blocking, and the
// per-platform socket flags (address reuse, handle inheritance). Sockets are
// passed as their native handle widened to an integer (an fd natively, a
// SOCKET on Windows).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quva::net::sock {

using Native = std::uintptr_t;

enum class Wait { ready, timeout, failed };

// Waits until the socket has input, an end of stream or an error to report.
// A negative timeout waits without limit.
Wait waitReadable(Native s, std::chrono::milliseconds timeout);

// The time a poll call may still wait before `deadline`, rounded up to whole
// milliseconds: 0 once the deadline has passed, -1 (no limit) without one.
inline int pollMillisecondsLeft(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// True when the peer has closed or reset the connection. Never blocks; data
// that is merely waiting to be read does not count.
bool peerClosed(Native s);

// Gives blocking reads of receive() a time limit: a read that waits this
// long for its first byte ends with Received::timeout (and the connection
// is then to be closed).
void setReceiveTimeout(Native s, std::chrono::milliseconds timeout);

// One blocking read of whatever has arrived, at most `size` bytes: the
// kernel does the waiting, so an idle connection costs no call before it.
struct Received {
    enum Kind { data, end, timeout, failed } kind;
    std::size_t bytes = 0;
};
Received receive(Native s, char* data, std::size_t size);

// Flags for a listening socket, set before bind: natively SO_REUSEADDR (so a
// restart is not refused while old connections sit in TIME_WAIT; Linux still
// refuses a second listener), on Windows SO_EXCLUSIVEADDRUSE (there
// SO_REUSEADDR would let another program take over a busy port). In both
// cases the socket is kept out of child processes.
void prepareListener(Native s);

// Keeps an accepted socket out of child processes: an engine started while a
// request is open must not hold the client's connection open after we close it.
void prepareConnection(Native s);

}  // namespace quva::net::sock
