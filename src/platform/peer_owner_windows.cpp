// The peer socket's owner on Windows: the TCP connection table names the
// process that owns the peer's endpoint, and the session process list gives
// that process's user SID without opening the process (opening its token is
// refused for some processes of our own user, such as a browser's sandboxed
// network process, and for every process of another user). Our own SID comes
// from our process token.
//
// iphlpapi.dll and wtsapi32.dll are not KnownDLLs: they are loaded from the
// system folder only, when first needed, and never imported at load time, so
// a DLL of that name planted beside our executable is never used.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <wtsapi32.h>

#include <cstring>
#include <vector>

#include "platform/peer_owner.hpp"
#include "platform/system_library_windows.hpp"
#include "platform/unique_owner.hpp"

namespace quva::platform {

namespace {

using GetExtendedTcpTableFn = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);
using WtsEnumerateProcessesFn = BOOL(WINAPI*)(HANDLE, DWORD, DWORD, PWTS_PROCESS_INFOW*, DWORD*);
using WtsFreeMemoryFn = VOID(WINAPI*)(PVOID);

struct SystemCalls {
    GetExtendedTcpTableFn getExtendedTcpTable = nullptr;
    WtsEnumerateProcessesFn enumerateProcesses = nullptr;
    WtsFreeMemoryFn freeMemory = nullptr;
    std::vector<std::uint8_t> ownSid;
    std::string failure;  // why one of the above is missing
};

std::vector<std::uint8_t> processUserSid() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
    UniqueHandle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<unsigned char> buf(size);
    if (!::GetTokenInformation(raw, TokenUser, buf.data(), size, &size)) return {};
    PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
    if (!sid || !::IsValidSid(sid)) return {};
    auto* bytes = static_cast<const std::uint8_t*>(sid);
    return {bytes, bytes + ::GetLengthSid(sid)};
}

// Loaded once; the modules stay loaded for the life of the process.
const SystemCalls& systemCalls() {
    static const SystemCalls kCalls = [] {
        SystemCalls c;
        c.getExtendedTcpTable = win::systemFunction<GetExtendedTcpTableFn>(L"iphlpapi.dll", "GetExtendedTcpTable");
        c.enumerateProcesses = win::systemFunction<WtsEnumerateProcessesFn>(L"wtsapi32.dll", "WTSEnumerateProcessesW");
        c.freeMemory = win::systemFunction<WtsFreeMemoryFn>(L"wtsapi32.dll", "WTSFreeMemory");
        c.ownSid = processUserSid();
        if (!c.getExtendedTcpTable)
            c.failure = "GetExtendedTcpTable is not available";
        else if (!c.enumerateProcesses || !c.freeMemory)
            c.failure = "WTSEnumerateProcessesW is not available";
        else if (c.ownSid.empty())
            c.failure = "our own user SID is not readable";
        return c;
    }();
    return kCalls;
}

TcpEndpoint endpoint4(DWORD addr, DWORD port) {
    TcpEndpoint e;
    std::memcpy(e.address.data(), &addr, 4);  // already in network order
    // The port sits in the low 16 bits in network order; the upper bits
    // are not defined.
    e.port = ::ntohs(static_cast<u_short>(port & 0xFFFF));
    return e;
}

TcpEndpoint endpoint6(const UCHAR (&addr)[16], DWORD port) {
    TcpEndpoint e;
    e.v6 = true;
    std::memcpy(e.address.data(), addr, 16);
    e.port = ::ntohs(static_cast<u_short>(port & 0xFFFF));
    return e;
}

// The connected endpoints of one address family with their owning PIDs; the
// error code of the call on failure.
DWORD connectionRows(const SystemCalls& c, bool v6, std::vector<TcpTableRow>& rows) {
    std::vector<unsigned char> buf(16 * 1024);
    DWORD err = ERROR_INSUFFICIENT_BUFFER;
    // The table may grow between the size query and the copy: ask again.
    for (int attempt = 0; attempt < 4 && err == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        DWORD size = static_cast<DWORD>(buf.size());
        err = c.getExtendedTcpTable(buf.data(), &size, FALSE, v6 ? AF_INET6 : AF_INET,
                                    TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (err == ERROR_INSUFFICIENT_BUFFER) buf.resize(size + size / 4 + 1024);
    }
    if (err != NO_ERROR) return err;
    if (v6) {
        const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
        rows.reserve(t->dwNumEntries);
        for (DWORD i = 0; i < t->dwNumEntries; ++i) {
            const MIB_TCP6ROW_OWNER_PID& r = t->table[i];
            rows.push_back({endpoint6(r.ucLocalAddr, r.dwLocalPort),
                            endpoint6(r.ucRemoteAddr, r.dwRemotePort), r.dwOwningPid});
        }
    } else {
        const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
        rows.reserve(t->dwNumEntries);
        for (DWORD i = 0; i < t->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& r = t->table[i];
            rows.push_back({endpoint4(r.dwLocalAddr, r.dwLocalPort),
                            endpoint4(r.dwRemoteAddr, r.dwRemotePort), r.dwOwningPid});
        }
    }
    return NO_ERROR;
}

bool listProcesses(const SystemCalls& c, std::vector<ProcessUser>& out) {
    PWTS_PROCESS_INFOW info = nullptr;
    DWORD count = 0;
    if (!c.enumerateProcesses(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count)) return false;
    out.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        ProcessUser p;
        p.pid = info[i].ProcessId;
        PSID sid = info[i].pUserSid;
        if (sid && ::IsValidSid(sid)) {
            auto* bytes = static_cast<const std::uint8_t*>(sid);
            p.userSid.emplace(bytes, bytes + ::GetLengthSid(sid));
        }
        out.push_back(std::move(p));
    }
    c.freeMemory(info);
    return true;
}

}  // namespace

PeerOwnerAnswer findPeerOwner(const TcpEndpoint& local, const TcpEndpoint& peer) {
    const SystemCalls& c = systemCalls();
    if (!c.failure.empty()) return {PeerOwner::unknown, c.failure};
    if (local.v6 != peer.v6) return {PeerOwner::unknown, "address families differ"};

    std::vector<TcpTableRow> rows;
    if (DWORD err = connectionRows(c, peer.v6, rows); err != NO_ERROR)
        return {PeerOwner::unknown, "GetExtendedTcpTable failed with error " + std::to_string(err)};
    auto pid = owningPid(rows, local, peer);
    if (!pid) return {PeerOwner::unknown, "the connection table has no row for the peer"};

    const DWORD ownPid = ::GetCurrentProcessId();
    if (*pid == ownPid) return {PeerOwner::sameUser, {}};  // a connection we made ourselves
    if (*pid == 0) return ownerFromProcessList(*pid, {}, c.ownSid, ownPid);  // says nothing

    std::vector<ProcessUser> processes;
    if (!listProcesses(c, processes))
        return {PeerOwner::unknown,
                "WTSEnumerateProcessesW failed with error " + std::to_string(::GetLastError())};
    return ownerFromProcessList(*pid, processes, c.ownSid, ownPid);
}

}  // namespace quva::platform
