// The cost of finding who opened a loopback connection (the console's
// per-connection owner check), natively: one sock_diag request for the exact
// address pair. Opens `extra` idle loopback connections first, to show that
// the cost does not grow with the number of sockets on the machine, and, for
// scale, times one read of /proc/net/tcp, the table a lookup without
// sock_diag would have to scan.
//
// Built by bench/owner_check_bench.sh:
//   c++ -O2 -std=c++20 -Isrc bench/peer_owner_bench.cpp src/platform/peer_owner.cpp
//       src/platform/peer_owner_posix.cpp
// Usage: peer_owner_bench [lookups] [extra connections]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/peer_owner.hpp"

using quva::platform::PeerOwner;
using quva::platform::TcpEndpoint;
using Clock = std::chrono::steady_clock;

namespace {

// Copies the four IPv4 address bytes in network order as they sit in sin_addr, and turns only the
// port into host order.
TcpEndpoint endpointOf(const sockaddr_in& a) {
    TcpEndpoint e;
    std::memcpy(e.address.data(), &a.sin_addr, 4);
    e.port = ntohs(a.sin_port);
    return e;
}

struct Pair {
    int client = -1, server = -1;
};

// Blocking connect, then accept on the same thread, which works because the kernel finishes the
// loopback handshake into the listen backlog. Any failure ends the process, so each returned Pair
// holds two open descriptors.
Pair connectPair(int listener, const sockaddr_in& addr) {
    Pair p;
    p.client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (p.client < 0 || ::connect(p.client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    p.server = ::accept(listener, nullptr, nullptr);
    if (p.server < 0) {
        std::perror("accept");
        std::exit(1);
    }
    return p;
}

double microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void report(const char* what, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    // Nearest-rank by truncation on the sorted samples: with 2000 samples, p99 reads index 0.99 ×
    // 1999 = 1979.01, so 1979.
    auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
    std::printf("%-44s n=%-6zu median %8.1f us  p99 %8.1f us  min %8.1f us\n", what, us.size(), at(0.5),
                at(0.99), us.front());
}

}  // namespace

int main(int argc, char** argv) {
    const int lookups = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int extra = argc > 2 ? std::atoi(argv[2]) : 0;
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // Lifts the soft descriptor limit to the hard one, since every idle pair holds two
    // descriptors: 10000 extra connections need 20000.
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);

    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is left zero, so bind takes a free one; getsockname writes it back into addr, which
    // every connectPair then dials.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1024) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("listen");
        return 1;
    }
    std::vector<Pair> idle;
    // These stay open until the end, so they are in the kernel's socket table during every timed
    // lookup.
    for (int i = 0; i < extra; ++i) idle.push_back(connectPair(listener, addr));

    std::vector<double> lookup, accepted;
    int same = 0;
    for (int i = 0; i < lookups; ++i) {
        auto t0 = Clock::now();
        Pair p = connectPair(listener, addr);
        // The lookup time from here to t2 also includes the getsockname and getpeername calls.
        auto t1 = Clock::now();
        sockaddr_in local{}, peer{};
        socklen_t l1 = sizeof local, l2 = sizeof peer;
        ::getsockname(p.server, reinterpret_cast<sockaddr*>(&local), &l1);
        ::getpeername(p.server, reinterpret_cast<sockaddr*>(&peer), &l2);
        // On the accepted socket, local is the listener's address and peer is the client's port,
        // the pair seen from the server side.
        auto a = quva::platform::findPeerOwner(endpointOf(local), endpointOf(peer));
        auto t2 = Clock::now();
        // The process owns both ends, so any other answer counts as a failure and the run exits 1.
        same += a.owner == PeerOwner::sameUser;
        accepted.push_back(microseconds(t1 - t0));
        lookup.push_back(microseconds(t2 - t1));
        ::close(p.client);
        ::close(p.server);
    }
    std::printf("%d idle loopback connections open besides\n", extra);
    report("connect + accept (for scale)", accepted);
    report("owner lookup (sock_diag, exact pair)", lookup);
    if (same != lookups) {
        std::printf("only %d of %d lookups found our own user\n", same, lookups);
        return 1;
    }

    std::vector<double> table;
    std::vector<char> buf(1 << 20);
    // At least 20 reads, else one per 20 lookups: 2000 lookups give 100.
    for (int i = 0; i < std::max(20, lookups / 20); ++i) {
        auto t0 = Clock::now();
        FILE* f = std::fopen("/proc/net/tcp", "r");
        // An unreadable table just ends the loop; the empty vector then skips the report.
        if (!f) break;
        // Reads to the end in 1 MiB blocks and throws the bytes away, so the time covers the
        // kernel producing the whole table.
        while (std::fread(buf.data(), 1, buf.size(), f) > 0) {
        }
        std::fclose(f);
        table.push_back(microseconds(Clock::now() - t0));
    }
    if (!table.empty()) report("one read of /proc/net/tcp (for scale)", table);
    for (Pair& p : idle) {
        ::close(p.client);
        ::close(p.server);
    }
    return 0;
}
