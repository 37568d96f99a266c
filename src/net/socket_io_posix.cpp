/*
 * POSIX implementation of the socket helpers: poll() for waiting and for hang-up checks, recv()
 * for reads whose time limit is SO_RCVTIMEO, and fcntl()/setsockopt() for the listener and
 * connection flags. The waiting and reading calls retry when a signal interrupts them (EINTR).
 */
#include "net/socket_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

namespace quva::net::sock {

namespace {

int fdOf(Native s) {
    return static_cast<int>(s);
}

void setCloseOnExec(int fd) {
    // Read, then write back with FD_CLOEXEC added, so other descriptor flags are kept; if F_GETFD
    // fails the descriptor is left as it is.
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

Wait waitReadable(Native s, std::chrono::milliseconds timeout) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // The deadline is fixed once, so a retry after EINTR waits only for the time left; a negative
    // timeout leaves it empty, giving -1 (no limit) to poll.
    if (timeout.count() >= 0) deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const int ms = pollMillisecondsLeft(deadline);
        pollfd p{fdOf(s), POLLIN, 0};
        int r = ::poll(&p, 1, ms);
        if (r > 0) return Wait::ready;  // input, hang-up or error: the read reports which
        if (r == 0) return Wait::timeout;
        if (errno != EINTR) return Wait::failed;
    }
}

bool peerClosed(Native s) {
    // POLLRDHUP reports a peer that shut down its sending side even while unread data is still
    // queued.
    pollfd p{fdOf(s), POLLIN | POLLRDHUP, 0};
    int r;
    do {
        r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return true;
    if (r == 0) return false;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) return true;
    char c;
    // Readable with no hang-up flag: a non-blocking one-byte peek tells an end of stream (0) from
    // waiting data without consuming anything.
    ssize_t n = ::recv(fdOf(s), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    // Any error other than "would block" or an interrupt counts as a closed connection.
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    return false;
}

void setReceiveTimeout(Native s, std::chrono::milliseconds timeout) {
    timeval tv{};
    // Splits milliseconds into seconds and microseconds, e.g. 1500 ms gives 1 s and 500000 µs.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fdOf(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Received receive(Native s, char* data, std::size_t size) {
    for (;;) {
        ssize_t n = ::recv(fdOf(s), data, size, 0);
        if (n > 0) return {Received::data, static_cast<std::size_t>(n)};
        if (n == 0) return {Received::end};
        if (errno == EINTR) continue;
        // SO_RCVTIMEO ran out.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {Received::timeout};
        return {Received::failed};
    }
}

void prepareListener(Native s) {
    setCloseOnExec(fdOf(s));
    int on = 1;
    ::setsockopt(fdOf(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void prepareConnection(Native s) {
    setCloseOnExec(fdOf(s));
}

}  // namespace quva::net::sock
