#include "net/socket_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace quva::net::sock {

namespace {

int fdOf(Native s) {
    return static_cast<int>(s);
}

void setCloseOnExec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

Wait waitReadable(Native s, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const bool forever = timeout.count() < 0;
    const auto deadline = Clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
    for (;;) {
        int ms = -1;
        if (!forever) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
        }
        pollfd p{fdOf(s), POLLIN, 0};
        int r = ::poll(&p, 1, ms);
        if (r > 0) return Wait::ready;  // input, hang-up or error: the read reports which
        if (r == 0) return Wait::timeout;
        if (errno != EINTR) return Wait::failed;
    }
}

bool peerClosed(Native s) {
    pollfd p{fdOf(s), POLLIN | POLLRDHUP, 0};
    int r;
    do {
        r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return true;
    if (r == 0) return false;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) return true;
    char c;
    ssize_t n = ::recv(fdOf(s), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    return false;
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
