// The Windows decision over copied tables; portable so that it is tested
// natively too.
#include "platform/peer_owner.hpp"

#include <algorithm>

namespace quva::platform {

std::optional<std::uint32_t> owningPid(std::span<const TcpTableRow> rows, const TcpEndpoint& local,
                                       const TcpEndpoint& peer) {
    // Our own socket is in the table too, with the two ends the other way
    // round: only the row whose own end is the peer's names the peer.
    for (const TcpTableRow& r : rows)
        if (r.local == peer && r.remote == local) return r.owningPid;
    return std::nullopt;
}

PeerOwnerAnswer ownerFromProcessList(std::uint32_t pid, std::span<const ProcessUser> processes,
                                     std::span<const std::uint8_t> ownSid, std::uint32_t ownPid) {
    if (pid == 0) return {PeerOwner::unknown, "the connection table names no owning process"};
    if (ownSid.empty()) return {PeerOwner::unknown, "our own user is not known"};
    auto sameSid = [&](const std::vector<std::uint8_t>& sid) {
        // A SID's binary form is canonical (revision, count, authority,
        // sub-authorities), so equal bytes are equal SIDs.
        return std::equal(sid.begin(), sid.end(), ownSid.begin(), ownSid.end());
    };
    bool listCarriesUsers = false;
    for (const ProcessUser& p : processes) {
        if (p.pid == ownPid && p.userSid && sameSid(*p.userSid)) listCarriesUsers = true;
        if (p.pid != pid) continue;
        if (!p.userSid) return {PeerOwner::unknown, "the process list gives no user for the peer"};
        return {sameSid(*p.userSid) ? PeerOwner::sameUser : PeerOwner::otherUser, {}};
    }
    if (!listCarriesUsers) return {PeerOwner::unknown, "the process list gives no users"};
    return {PeerOwner::otherUser, {}};
}

}  // namespace quva::platform
