// The peer socket's owner from the kernel's socket diagnostics: one netlink
// sock_diag request for exactly the peer's socket (its address and port as
// the source, ours as the destination) answers with that socket's uid. No
// table is read, so the cost does not grow with the number of connections.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/peer_owner.hpp"

namespace quva::platform {

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

void putAddress(__be32 (&out)[4], const TcpEndpoint& e) {
    std::memcpy(out, e.address.data(), e.v6 ? 16 : 4);
}

PeerOwnerAnswer unknown(std::string why) { return {PeerOwner::unknown, std::move(why)}; }

std::string errnoText(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

}  // namespace

PeerOwnerAnswer findPeerOwner(const TcpEndpoint& local, const TcpEndpoint& peer) {
    if (local.v6 != peer.v6) return unknown("address families differ");
    Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (nl.get() < 0) return unknown(errnoText("sock_diag socket", errno));

    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } msg{};
    msg.head.nlmsg_len = sizeof msg;
    msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.head.nlmsg_flags = NLM_F_REQUEST;
    msg.head.nlmsg_seq = 1;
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

    alignas(nlmsghdr) char buf[8192];
    ssize_t n;
    for (;;) {
        n = ::recv(nl.get(), buf, sizeof buf, 0);
        if (n >= 0 || errno != EINTR) break;
    }
    if (n < 0) return unknown(errnoText("sock_diag reply", errno));

    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    int left = static_cast<int>(n);
    for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return unknown("sock_diag: short error reply");
            return unknown(errnoText("sock_diag", -err->error));
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return unknown("sock_diag: short reply");
        auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
        // A socket that its process has already closed lingers without a
        // file (no inode), and its uid no longer names anyone.
        if (d->idiag_inode == 0) return {PeerOwner::gone, {}};
        return {d->idiag_uid == ::geteuid() ? PeerOwner::sameUser : PeerOwner::otherUser, {}};
    }
    return unknown("sock_diag: no answer for the peer socket");
}

}  // namespace quva::platform
