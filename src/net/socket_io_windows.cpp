#include "net/socket_io.hpp"

#include <winsock2.h>
#include <windows.h>

namespace quva::net::sock {

namespace {

SOCKET socketOf(Native s) {
    return static_cast<SOCKET>(s);
}

void noInherit(Native s) {
    // Sockets are kernel handles; a child started with inherited handles
    // would otherwise keep our connections and the listening port alive.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

Wait waitReadable(Native s, std::chrono::milliseconds timeout) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout.count() >= 0) deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const int ms = pollMillisecondsLeft(deadline);
        WSAPOLLFD p{};
        p.fd = socketOf(s);
        p.events = POLLRDNORM;
        int r = ::WSAPoll(&p, 1, ms);
        if (r > 0) return Wait::ready;
        if (r == 0) return Wait::timeout;
        if (::WSAGetLastError() != WSAEINTR) return Wait::failed;
    }
}

bool peerClosed(Native s) {
    WSAPOLLFD p{};
    p.fd = socketOf(s);
    p.events = POLLRDNORM;
    int r = ::WSAPoll(&p, 1, 0);
    if (r < 0) return true;
    if (r == 0) return false;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
    // Readable: either data (the client is still there) or the end of the
    // stream. A one-byte peek tells them apart without consuming anything.
    char c;
    int n = ::recv(socketOf(s), &c, 1, MSG_PEEK);
    if (n == 0) return true;
    if (n == SOCKET_ERROR) return ::WSAGetLastError() != WSAEWOULDBLOCK;
    return false;
}

// SO_RCVTIMEO only takes effect on sockets made with WSA_FLAG_OVERLAPPED,
// which is how Asio makes every socket.
void setReceiveTimeout(Native s, std::chrono::milliseconds timeout) {
    DWORD ms = static_cast<DWORD>(timeout.count());
    ::setsockopt(socketOf(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

Received receive(Native s, char* data, std::size_t size) {
    int want = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
    int n = ::recv(socketOf(s), data, want, 0);
    if (n > 0) return {Received::data, static_cast<std::size_t>(n)};
    if (n == 0) return {Received::end};
    // A read that timed out leaves the connection in an unknown state; the
    // caller closes it.
    if (::WSAGetLastError() == WSAETIMEDOUT) return {Received::timeout};
    return {Received::failed};
}

void prepareListener(Native s) {
    noInherit(s);
    BOOL on = TRUE;
    ::setsockopt(socketOf(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                 sizeof on);
}

void prepareConnection(Native s) {
    noInherit(s);
}

}  // namespace quva::net::sock
