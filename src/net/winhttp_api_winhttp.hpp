// WinHTTP for the two Windows clients (HTTP and WebSocket): the functions,
// loaded at run time, and the waiting on asynchronous calls.
//
// winhttp.dll is not a KnownDLL, so an import of it would be looked for
// first in the executable's own folder, where anyone who can drop a file
// there could plant one. Nothing imports it: the first use loads it from
// the system folder only and resolves every function into one table.
//
// Both clients run WinHTTP in asynchronous mode because that is the mode in
// which closing a handle is documented to end a call in flight (a browser
// that hangs up, a relay peer that stops reading). A caller issues one call,
// then waits on an AsyncState for the status callback to report it, in
// slices of its own choosing; to give up it closes the handle. The state is
// kept alive until WinHTTP reports the handle closed, so the buffers given
// to a call that was given up stay valid for as long as WinHTTP may use them.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace quva::net::winhttp {

struct Api {
    decltype(&::WinHttpOpen) open;
    decltype(&::WinHttpConnect) connect;
    decltype(&::WinHttpOpenRequest) openRequest;
    decltype(&::WinHttpSetOption) setOption;
    decltype(&::WinHttpSetTimeouts) setTimeouts;
    decltype(&::WinHttpSetStatusCallback) setStatusCallback;
    decltype(&::WinHttpSendRequest) sendRequest;
    decltype(&::WinHttpReceiveResponse) receiveResponse;
    decltype(&::WinHttpQueryHeaders) queryHeaders;
    decltype(&::WinHttpQueryDataAvailable) queryDataAvailable;
    decltype(&::WinHttpReadData) readData;
    decltype(&::WinHttpCloseHandle) closeHandle;
    decltype(&::WinHttpWebSocketCompleteUpgrade) webSocketCompleteUpgrade;
    decltype(&::WinHttpWebSocketSend) webSocketSend;
    decltype(&::WinHttpWebSocketReceive) webSocketReceive;
    decltype(&::WinHttpWebSocketQueryCloseStatus) webSocketQueryCloseStatus;
    decltype(&::WinHttpWebSocketClose) webSocketClose;
    HMODULE module;  // for FormatMessage
};

// The table; winhttp.dll is loaded once, on first use, from any thread. The
// error says why it cannot be used (not found, or a function missing).
Result<const Api*> api();

// Owns one HINTERNET (closing it with the loaded table).
class Handle {
public:
    Handle() = default;
    explicit Handle(HINTERNET h) : h_(h) {}
    Handle(Handle&& o) noexcept;
    Handle& operator=(Handle&& o) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HINTERNET get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    // Closes the handle; in asynchronous mode this ends a call in flight.
    void reset();

private:
    HINTERNET h_ = nullptr;
};

// What an asynchronous call ended with.
struct Completion {
    DWORD error = 0;  // 0: it succeeded
    DWORD bytes = 0;  // bytes available, read or written
    WINHTTP_WEB_SOCKET_BUFFER_TYPE bufferType = WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
};

// The calls that may be pending at once on one handle: a request handle has
// one at a time; a WebSocket handle one receive, one send and one close.
enum class Slot { request, receive, send, close };

class AsyncState {
public:
    using Clock = std::chrono::steady_clock;

    // Makes `h` report to this state: sets the status callback and the
    // context value, which is returned (WinHttpSendRequest takes it again).
    // The state then stays alive until WinHTTP reports the handle closed.
    static Result<DWORD_PTR> attach(const std::shared_ptr<AsyncState>& state, HINTERNET h, bool webSocket);
    // The context value given to the WinHttpWebSocketCompleteUpgrade call
    // that makes a WebSocket handle; adopt() must follow with its result.
    static DWORD_PTR prepare(const std::shared_ptr<AsyncState>& state);
    static Status adopt(DWORD_PTR prepared, HINTERNET socket);

    // Marks `slot` as waiting for a new call; call just before issuing it.
    void begin(Slot slot);
    // Waits for the call in `slot` until `until` (none: for ever); nothing
    // when the time is up or the state was stopped.
    std::optional<Completion> wait(Slot slot, std::optional<Clock::time_point> until);
    // Wakes every waiter for good (the handle is being closed).
    void stop();
    bool stopped();

    // Buffers that a pending call may still use after its caller gave up.
    std::vector<char> buffer;
    std::string outgoing;
    std::wstring headers;
    DWORD receivedBytes = 0;
    WINHTTP_WEB_SOCKET_BUFFER_TYPE receivedType{};

private:
    struct Entry {
        bool done = true;
        Completion result;
    };
    void complete(Slot slot, const Completion& c);
    static void CALLBACK onStatus(HINTERNET h, DWORD_PTR context, DWORD status, LPVOID info, DWORD length);

    std::mutex mu_;
    std::condition_variable cv_;
    Entry entries_[4];
    bool stopped_ = false;
};

}  // namespace quva::net::winhttp
