// Who opened a loopback connection: whether the process at the other end of
// an accepted TCP connection runs as the same operating-system user as we do.
// Natively the kernel's socket diagnostics (netlink sock_diag) give the peer
// socket's uid for the exact address pair; on Windows the TCP table gives the
// peer endpoint's owning process and the session process list gives that
// process's user SID. The Windows decision is kept here as plain functions
// over copied tables, so that it can be tested on any system.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quva::platform {

struct TcpEndpoint {
    bool v6 = false;
    // An IPv4 address takes the first four bytes; network byte order.
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;  // host byte order

    bool operator==(const TcpEndpoint&) const = default;
};

enum class PeerOwner {
    sameUser,
    otherUser,
    gone,     // the peer has already closed its socket: nobody is left to answer
    unknown,  // the lookup itself failed
};

struct PeerOwnerAnswer {
    PeerOwner owner = PeerOwner::unknown;
    std::string detail;  // why the owner is unknown; empty otherwise
};

// The owner of the socket at `peer` that is connected to our socket at
// `local`. Unknown when the lookup itself fails (no such socket, the system
// refuses to say): the caller decides what that means.
PeerOwnerAnswer findPeerOwner(const TcpEndpoint& local, const TcpEndpoint& peer);

// ---- the Windows decision, over copies of the system's tables ----

// One row of the connection table: an endpoint pair and its owning process.
struct TcpTableRow {
    TcpEndpoint local;
    TcpEndpoint remote;
    std::uint32_t owningPid = 0;
};

// One process of the session process list; the user SID in its binary form,
// absent when the list does not carry it.
struct ProcessUser {
    std::uint32_t pid = 0;
    std::optional<std::vector<std::uint8_t>> userSid;
};

// The owning process of the socket at `peer` that is connected to `local`:
// the row whose own end is `peer` and whose far end is `local`. Nothing when
// no such row exists.
std::optional<std::uint32_t> owningPid(std::span<const TcpTableRow> rows, const TcpEndpoint& local,
                                       const TcpEndpoint& peer);

// Whether process `pid` runs as the user `ownSid`, judged from the process
// list. PID 0 is the idle process, never the owner of a real connection, so
// it says nothing. A listed process without a SID says nothing either. A
// process that is missing from a list that does carry SIDs (our own process
// is in it, with our SID) is one that the list hides from us: the list shows
// other users' processes only to administrators.
PeerOwnerAnswer ownerFromProcessList(std::uint32_t pid, std::span<const ProcessUser> processes,
                                     std::span<const std::uint8_t> ownSid, std::uint32_t ownPid);

}  // namespace quva::platform
