// The peer socket's owner from the kernel's socket diagnostics: one netlink
// sock_diag request for exactly the peer's socket (its address and port as
// the source, ours as the destination) answers with that socket's uid. No
// table is read, so the cost does not grow with the number of connections.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/peer_owner.hpp"
#include "platform/unique_owner.hpp"

namespace quva::platform {

namespace {

// A netlink socket kept for the next lookup: making and closing one costs
// about as much as the lookup itself, and the kernel makes them one at a
// time. One is kept, not more, so that the process holds the same single
// descriptor however many connections came at once; lookups that overlap
// make their own. A socket is used by one lookup at a time, and goes back
// only after its reply has been read whole.
class SocketPool {
public:
    UniqueFd take() {
        {
            std::lock_guard lock(mu_);
            if (!free_.empty()) {
                UniqueFd fd = std::move(free_.back());
                free_.pop_back();
                return fd;
            }
        }
        UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
        if (fd.valid()) {
            // The kernel answers at once; a wait this long means it never will.
            timeval limit{1, 0};
            ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        }
        return fd;
    }
    // A socket that the pool has no room for closes on return, outside the
    // lock.
    void give(UniqueFd fd) {
        std::lock_guard lock(mu_);
        if (free_.size() < kKept) free_.push_back(std::move(fd));
    }

private:
    static constexpr std::size_t kKept = 1;
    std::mutex mu_;
    std::vector<UniqueFd> free_;
};

SocketPool& pool() {
    static auto* p = new SocketPool;  // lives as long as the process, also past exit
    return *p;
}

// A socket from the pool; closed instead of returned unless the lookup
// finished cleanly, so that no stray reply waits in a pooled one.
class Lease {
public:
    Lease() : fd_(pool().take()) {}
    ~Lease() {
        if (clean && fd_.valid()) pool().give(std::move(fd_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    int get() const { return fd_.get(); }
    bool clean = false;

private:
    UniqueFd fd_;
};

void putAddress(__be32 (&out)[4], const TcpEndpoint& e) {
    std::memcpy(out, e.address.data(), e.v6 ? 16 : 4);
}

PeerOwnerAnswer unknown(std::string why) { return {PeerOwner::unknown, std::move(why)}; }

std::string errnoText(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

std::atomic<std::uint32_t> nextSequence{1};

}  // namespace

PeerOwnerAnswer findPeerOwner(const TcpEndpoint& local, const TcpEndpoint& peer) {
    if (local.v6 != peer.v6) return unknown("address families differ");
    Lease nl;
    if (nl.get() < 0) return unknown(errnoText("sock_diag socket", errno));

    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } msg{};
    const std::uint32_t seq = nextSequence.fetch_add(1);
    msg.head.nlmsg_len = sizeof msg;
    msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.head.nlmsg_flags = NLM_F_REQUEST;
    msg.head.nlmsg_seq = seq;
    msg.req.sdiag_family = static_cast<__u8>(peer.v6 ? AF_INET6 : AF_INET);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    // The peer's socket sees the connection from its side: its own address
    // and port are the source, ours the destination.
    msg.req.id.idiag_sport = htons(peer.port);
    msg.req.id.idiag_dport = htons(local.port);
    putAddress(msg.req.id.idiag_src, peer);
    putAddress(msg.req.id.idiag_dst, local);
    msg.req.id.idiag_if = 0;
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        if (::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0)
            break;
        if (errno != EINTR) return unknown(errnoText("sock_diag request", errno));
    }

    // One request gets one reply: the socket's record, or an error.
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
        ssize_t n = ::recv(nl.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unknown(errnoText("sock_diag reply", errno));

        // NLMSG_OK and NLMSG_NEXT mix signed and unsigned lengths; the walk
        // over the messages is written out instead.
        const std::size_t total = static_cast<std::size_t>(n);
        for (std::size_t off = 0, len = 0; off + sizeof(nlmsghdr) <= total; off += NLMSG_ALIGN(len)) {
            auto* h = reinterpret_cast<nlmsghdr*>(buf + off);
            len = h->nlmsg_len;
            if (len < sizeof(nlmsghdr) || len > total - off) break;
            if (h->nlmsg_seq != seq) continue;  // not ours: left over from elsewhere
            if (h->nlmsg_type == NLMSG_ERROR) {
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return unknown("sock_diag: short error reply");
                nl.clean = true;
                return unknown(errnoText("sock_diag", -static_cast<nlmsgerr*>(NLMSG_DATA(h))->error));
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return unknown("sock_diag: short reply");
            auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
            nl.clean = true;
            // A socket that its process has already closed lingers without a
            // file (no inode), and its uid no longer names anyone.
            if (d->idiag_inode == 0) return {PeerOwner::gone, {}};
            return {d->idiag_uid == ::geteuid() ? PeerOwner::sameUser : PeerOwner::otherUser, {}};
        }
    }
}

}  // namespace quva::platform
