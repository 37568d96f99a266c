// Who opened a loopback connection: the Windows decision over synthetic
// tables, and the native lookup over real sockets (a client of another user
// when the tests run as root).
#include "platform/peer_owner.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace {

using namespace quva::platform;

// Builds the IPv4 endpoint 127.0.0.<last> by assigning only the first four address bytes.
TcpEndpoint v4(std::uint8_t last, std::uint16_t port) {
    TcpEndpoint e;
    e.address = {127, 0, 0, last};
    e.port = port;
    return e;
}

// Builds the IPv6 loopback endpoint by setting the last of the 16 address bytes to 1.
TcpEndpoint v6Loopback(std::uint16_t port) {
    TcpEndpoint e;
    e.v6 = true;
    e.address[15] = 1;
    e.port = port;
    return e;
}

// S-1-5-21-1-2-3-<rid> in binary form.
std::vector<std::uint8_t> userSid(std::uint8_t rid) {
    return {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, rid, 3, 0, 0};
}

// Each row holds a local end, a remote end and a PID. The peer's process owns the row whose local
// end is the client and whose remote end is our server. Rows that match only one end, or our own
// reversed pair, must be passed over.
TEST(PeerOwnerDecision, OwningPidIsTheRowWhoseOwnEndIsThePeer) {
    const TcpEndpoint server = v4(1, 8787), client = v4(1, 50000);
    std::vector<TcpTableRow> rows = {
        {v4(1, 9000), v4(1, 50000), 11},  // another connection from the same client port
        {server, client, 22},             // our own socket: ends the other way round
        {client, v4(1, 9000), 33},        // the client port talking elsewhere
        {client, server, 44},             // the peer
        {v6Loopback(50000), v6Loopback(8787), 55},
    };
    EXPECT_EQ(owningPid(rows, server, client), 44u);
    // IPv6 rows are matched the same way. The v6 flag keeps them apart from the IPv4 row with the
    // same ports, 50000 and 8787.
    EXPECT_EQ(owningPid(rows, v6Loopback(8787), v6Loopback(50000)), 55u);
    // A differing port, a differing address or an empty table gives no PID.
    EXPECT_EQ(owningPid(rows, server, v4(1, 50001)), std::nullopt);
    EXPECT_EQ(owningPid(rows, server, v4(2, 50000)), std::nullopt);
    EXPECT_EQ(owningPid({}, server, client), std::nullopt);
}

TEST(PeerOwnerDecision, SidComparison) {
    const std::vector<std::uint8_t> own = userSid(0xE9);  // ...-1001
    const std::uint32_t ownPid = 100;
    auto withSid = [](std::uint32_t pid, std::vector<std::uint8_t> sid) {
        return ProcessUser{pid, std::move(sid)};
    };
    // This is our SID plus one trailing byte, so the comparison must cover the whole length and
    // not just a prefix.
    std::vector<std::uint8_t> longer = own;
    longer.push_back(0);
    const std::vector<ProcessUser> full = {
        withSid(4, {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}),  // SYSTEM
        withSid(ownPid, own),
        withSid(200, own),
        withSid(300, userSid(0xEA)),  // ...-1002
        withSid(400, longer),
        ProcessUser{500, std::nullopt},
    };
    // Wine's list: every process, none with a user.
    const std::vector<ProcessUser> noUsers = {ProcessUser{ownPid, std::nullopt},
                                              ProcessUser{200, std::nullopt}};
    // A listed process with our SID is sameUser. A different SID, or absence from a list that
    // carries users, is otherUser. PID 0, a process listed without a user, a list with no users at
    // all, or an empty own SID all give unknown.
    struct Case {
        const char* name;
        std::uint32_t pid;
        const std::vector<ProcessUser>* list;
        std::vector<std::uint8_t> ownSid;
        PeerOwner want;
    } cases[] = {
        {"same user", 200, &full, own, PeerOwner::sameUser},
        {"our own process", ownPid, &full, own, PeerOwner::sameUser},
        {"another user", 300, &full, own, PeerOwner::otherUser},
        {"a system process", 4, &full, own, PeerOwner::otherUser},
        {"a longer SID with our prefix", 400, &full, own, PeerOwner::otherUser},
        {"hidden from a list that carries users", 999, &full, own, PeerOwner::otherUser},
        {"PID 0 names nobody", 0, &full, own, PeerOwner::unknown},
        {"listed without a user", 500, &full, own, PeerOwner::unknown},
        {"a list without users", 200, &noUsers, own, PeerOwner::unknown},
        {"missing from a list without users", 999, &noUsers, own, PeerOwner::unknown},
        {"our own SID unknown", 200, &full, {}, PeerOwner::unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Our own PID is passed alongside the list, and the case naming it expects sameUser.
        PeerOwnerAnswer a = ownerFromProcessList(c.pid, *c.list, c.ownSid, ownPid);
        EXPECT_EQ(a.owner, c.want);
        // A definite answer carries no detail, while every unknown must explain itself in the
        // detail.
        EXPECT_EQ(a.detail.empty(), c.want != PeerOwner::unknown) << a.detail;
    }
}

// ---- the native lookup over real sockets ----

class Fd {
public:
    // Owns one descriptor and closes it on destruction, with -1 meaning none. Copying is deleted,
    // so the descriptor is closed at most once.
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Converts a kernel socket address to the endpoint form that findPeerOwner takes, turning the port
// from network to host byte order. Any family other than AF_INET6 is read as IPv4.
TcpEndpoint endpointOf(const sockaddr_storage& s) {
    TcpEndpoint e;
    if (s.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
        e.v6 = true;
        std::memcpy(e.address.data(), &a.sin6_addr, 16);
        e.port = ntohs(a.sin6_port);
    } else {
        const auto& a = reinterpret_cast<const sockaddr_in&>(s);
        std::memcpy(e.address.data(), &a.sin_addr, 4);
        e.port = ntohs(a.sin_port);
    }
    return e;
}

// A socket family paired with the loopback address text to bind for it.
struct Loopback {
    int family;
    const char* address;
};

// A listener on the loopback address; gives its fd and fills `addr`.
int listenOn(const Loopback& lb, sockaddr_storage& addr, socklen_t& len) {
    int fd = ::socket(lb.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    std::memset(&addr, 0, sizeof addr);
    if (lb.family == AF_INET6) {
        auto& a = reinterpret_cast<sockaddr_in6&>(addr);
        a.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, lb.address, &a.sin6_addr);
        len = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(addr);
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, lb.address, &a.sin_addr);
        len = sizeof a;
    }
    // The port is left at 0 in the zeroed address so the kernel picks a free one. getsockname then
    // writes the chosen port back into addr, which callers connect to.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        // On any failure the socket is closed and -1 is returned, so callers only need to check
        // the result.
        return -1;
    }
    return fd;
}

// Accepts one connection and asks who opened it.
PeerOwnerAnswer ownerOfNextConnection(int listener) {
    Fd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) return {PeerOwner::unknown, "accept failed"};
    sockaddr_storage local{}, peer{};
    socklen_t l1 = sizeof local, l2 = sizeof peer;
    ::getsockname(conn.get(), reinterpret_cast<sockaddr*>(&local), &l1);
    ::getpeername(conn.get(), reinterpret_cast<sockaddr*>(&peer), &l2);
    // The accepted socket's own address is passed first and the client's second, as the server and
    // peer ends of the lookup.
    return findPeerOwner(endpointOf(local), endpointOf(peer));
}

TEST(PeerOwnerLookup, OwnConnectionsAreOurUsersOnBothFamilies) {
    // Runs the same check for the IPv4 and IPv6 loopback addresses.
    for (const Loopback& lb : {Loopback{AF_INET, "127.0.0.1"}, Loopback{AF_INET6, "::1"}}) {
        SCOPED_TRACE(lb.address);
        sockaddr_storage addr{};
        socklen_t len = 0;
        Fd listener(listenOn(lb, addr, len));
        if (listener.get() < 0) {
            // A missing IPv6 loopback skips that family, while IPv4 must always work.
            if (lb.family == AF_INET6) continue;  // no IPv6 loopback here
            FAIL() << "cannot listen on " << lb.address;
        }
        Fd client(::socket(lb.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // The finished connection waits in the listen backlog until ownerOfNextConnection accepts
        // it.
        ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
        PeerOwnerAnswer a = ownerOfNextConnection(listener.get());
        EXPECT_EQ(a.owner, PeerOwner::sameUser) << a.detail;
    }
}

TEST(PeerOwnerLookup, APeerThatClosedItsSocketIsGone) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    Fd listener(listenOn({AF_INET, "127.0.0.1"}, addr, len));
    ASSERT_GE(listener.get(), 0);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ::close(client);
    // The client closed before accept, so its end has no owner process left, and this must be
    // reported as gone rather than unknown.
    PeerOwnerAnswer a = ownerOfNextConnection(listener.get());
    EXPECT_EQ(a.owner, PeerOwner::gone) << a.detail;
}

TEST(PeerOwnerLookup, NoSuchPeerIsUnknown) {
    // An endpoint pair with no matching connection must yield unknown with an explanatory detail.
    PeerOwnerAnswer a = findPeerOwner(v4(1, 1), v4(1, 2));
    EXPECT_EQ(a.owner, PeerOwner::unknown);
    EXPECT_FALSE(a.detail.empty());
}

// Lookups reuse their netlink sockets: answers of every kind, one after
// another and from several threads, never get mixed up.
TEST(PeerOwnerLookup, RepeatedLookupsKeepTheirAnswersApart) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    Fd listener(listenOn({AF_INET, "127.0.0.1"}, addr, len));
    ASSERT_GE(listener.get(), 0);
    Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(conn.get(), 0);
    sockaddr_storage local{}, peer{};
    socklen_t l1 = sizeof local, l2 = sizeof peer;
    ::getsockname(conn.get(), reinterpret_cast<sockaddr*>(&local), &l1);
    ::getpeername(conn.get(), reinterpret_cast<sockaddr*>(&peer), &l2);
    // The endpoints are computed once and only read by all threads.
    const TcpEndpoint ours = endpointOf(local), theirs = endpointOf(peer);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (findPeerOwner(ours, theirs).owner != PeerOwner::sameUser) wrong++;
                // Alternating a found peer with a missing one makes any reply handed to the wrong
                // request show up as a wrong owner.
                if (findPeerOwner(ours, v4(1, 2)).owner != PeerOwner::unknown) wrong++;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(PeerOwnerLookup, AnotherUsersConnectionIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    sockaddr_storage addr{};
    socklen_t len = 0;
    Fd listener(listenOn({AF_INET, "127.0.0.1"}, addr, len));
    ASSERT_GE(listener.get(), 0);
    // The child blocks reading this pipe until the parent closes the write end, so its socket
    // stays open for the whole lookup.
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // nobody's client: connect, then keep the socket open until told.
        ::close(hold[1]);
        // The group is changed first, because setgid is refused once the process no longer runs as
        // root.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        // Exit codes 2 and 3 distinguish a failed user switch from a failed connect in the status
        // checked below.
        if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), len) != 0) ::_exit(3);
        char c;
        (void)::read(hold[0], &c, 1);
        ::_exit(0);
    }
    ::close(hold[0]);
    PeerOwnerAnswer a = ownerOfNextConnection(listener.get());
    ::close(hold[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // Any other status means the child never connected as the other user, so the owner check would
    // prove nothing.
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(a.owner, PeerOwner::otherUser) << a.detail;
}

}  // namespace
