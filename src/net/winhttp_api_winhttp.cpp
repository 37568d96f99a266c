/*
 * Loads winhttp.dll once into a table of function pointers and routes WinHTTP's asynchronous
 * status reports to the threads waiting on them. attach(), or prepare() followed by adopt(), gives
 * a handle a heap-allocated Holder as its context value, and the Holder owns a shared_ptr to an
 * AsyncState. onStatus turns each report into a Completion for one Slot and wakes the waiters, and
 * it deletes the Holder on the handle-closing report. Callers call begin(), issue the WinHTTP
 * call, then wait(); stop() releases every waiter.
 */
#include "net/winhttp_api_winhttp.hpp"

#include <type_traits>
#include <utility>

#include "platform/system_library_windows.hpp"

namespace quva::net::winhttp {

namespace {

// Looks the export up as the exact pointer type of `out`; gives false when the DLL lacks it.
template <class Fn>
bool resolve(HMODULE m, const char* name, Fn& out) {
    out = platform::win::moduleFunction<Fn>(m, name);
    return out != nullptr;
}

Result<const Api*> load() {
    // The system folder only: never the executable's folder, the working
    // folder or PATH, where a planted copy could be found first.
    HMODULE m = platform::win::loadSystemLibrary(L"winhttp.dll");
    if (m == nullptr) {
        return makeError("cannot load winhttp.dll from the system folder (error " +
                         std::to_string(::GetLastError()) + ")");
    }
    // load() lives in an anonymous namespace and is called only from api()'s static initialiser,
    // so the table is filled once and the returned pointer stays valid for the rest of the
    // program.
    static Api table{};
    table.module = m;
    const char* missing = nullptr;
    // Records only the first missing name and skips the lookups after it, so the error names a
    // single function.
    auto need = [&](const char* name, auto& fn) {
        if (!missing && !resolve(m, name, fn)) missing = name;
    };
    need("WinHttpOpen", table.open);
    need("WinHttpConnect", table.connect);
    need("WinHttpOpenRequest", table.openRequest);
    need("WinHttpSetOption", table.setOption);
    need("WinHttpSetTimeouts", table.setTimeouts);
    need("WinHttpSetStatusCallback", table.setStatusCallback);
    need("WinHttpSendRequest", table.sendRequest);
    need("WinHttpReceiveResponse", table.receiveResponse);
    need("WinHttpQueryHeaders", table.queryHeaders);
    need("WinHttpQueryDataAvailable", table.queryDataAvailable);
    need("WinHttpReadData", table.readData);
    need("WinHttpCloseHandle", table.closeHandle);
    need("WinHttpWebSocketCompleteUpgrade", table.webSocketCompleteUpgrade);
    need("WinHttpWebSocketSend", table.webSocketSend);
    need("WinHttpWebSocketReceive", table.webSocketReceive);
    need("WinHttpWebSocketQueryCloseStatus", table.webSocketQueryCloseStatus);
    need("WinHttpWebSocketClose", table.webSocketClose);
    if (missing) return makeError(std::string("winhttp.dll has no ") + missing + " (Windows 8 or later is needed)");
    return static_cast<const Api*>(&table);
}

// What the callback knows of a handle through its context value. It holds
// the state until the handle's last report, so that buffers given to a
// call outlive it.
struct Holder {
    std::shared_ptr<AsyncState> state;
    bool webSocket = false;
};

// WINHTTP_CALLBACK_FLAG_HANDLES includes HANDLE_CLOSING, the report on which the Holder is freed.
constexpr DWORD kNotifications =
    WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES | WINHTTP_CALLBACK_STATUS_CLOSE_COMPLETE;

// A failure reported with code 0 becomes an internal error, because a Completion with error 0
// means success.
DWORD errorOf(DWORD e) { return e != 0 ? e : static_cast<DWORD>(ERROR_WINHTTP_INTERNAL_ERROR); }

}  // namespace

Result<const Api*> api() {
    // The function-local static is initialised once, even when several threads call at once; a
    // failed load is kept as well and never retried.
    static const Result<const Api*> kLoaded = load();
    return kLoaded;
}

Handle::Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}

// Closes the currently held handle before taking the other's; the self check stops a self-move
// from closing the handle it keeps.
Handle& Handle::operator=(Handle&& o) noexcept {
    if (this != &o) {
        reset();
        h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
}

void Handle::reset() {
    if (h_ == nullptr) return;
    // A handle exists only when the table was loaded.
    if (auto a = api()) (*a)->closeHandle(h_);
    h_ = nullptr;
}

Result<DWORD_PTR> AsyncState::attach(const std::shared_ptr<AsyncState>& state, HINTERNET h, bool webSocket) {
    const Api& a = *api().value();
    if (a.setStatusCallback(h, &AsyncState::onStatus, kNotifications, 0) == WINHTTP_INVALID_STATUS_CALLBACK)
        return makeError("cannot set the WinHTTP status callback (error " + std::to_string(::GetLastError()) + ")");
    // The Holder keeps `state` alive until onStatus deletes it on the handle's closing report. If
    // the context cannot be set, no report will carry the Holder, so it is deleted here.
    auto* holder = new Holder{state, webSocket};
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(holder);
    if (!a.setOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
        const DWORD e = ::GetLastError();
        delete holder;
        return makeError("cannot set the WinHTTP context (error " + std::to_string(e) + ")");
    }
    return context;
}

DWORD_PTR AsyncState::prepare(const std::shared_ptr<AsyncState>& state) {
    // The upgrade call hands this Holder to the new handle as its context; adopt() deletes it when
    // no handle was made.
    return reinterpret_cast<DWORD_PTR>(new Holder{state, true});
}

Status AsyncState::adopt(DWORD_PTR prepared, HINTERNET socket) {
    if (socket == nullptr) {
        delete reinterpret_cast<Holder*>(prepared);
        return {};
    }
    const Api& a = *api().value();
    // The handle has its context from the upgrade; the callback is set on it
    // explicitly rather than relying on inheritance from the request.
    if (a.setStatusCallback(socket, &AsyncState::onStatus, kNotifications, 0) == WINHTTP_INVALID_STATUS_CALLBACK)
        return makeError("cannot set the WinHTTP status callback (error " + std::to_string(::GetLastError()) + ")");
    return {};
}

void AsyncState::begin(Slot slot) {
    std::lock_guard lock(mu_);
    // Clears the slot's previous result, so wait() cannot return the completion of an earlier
    // call.
    entries_[static_cast<int>(slot)] = Entry{false, {}};
}

std::optional<Completion> AsyncState::wait(Slot slot, std::optional<Clock::time_point> until) {
    Entry& e = entries_[static_cast<int>(slot)];
    std::unique_lock lock(mu_);
    // A completion that is already recorded is returned even after stop(); nothing is returned
    // only when the call has not finished.
    auto ready = [&] { return e.done || stopped_; };
    if (until) {
        cv_.wait_until(lock, *until, ready);
    } else {
        cv_.wait(lock, ready);
    }
    if (!e.done) return std::nullopt;
    return e.result;
}

void AsyncState::stop() {
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
    }
    cv_.notify_all();
}

bool AsyncState::stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
}

void AsyncState::complete(Slot slot, const Completion& c) {
    {
        std::lock_guard lock(mu_);
        Entry& e = entries_[static_cast<int>(slot)];
        e.done = true;
        e.result = c;
    }
    cv_.notify_all();
}

// Runs on WinHTTP's threads, or on the caller's inside the call it made: it
// only records the result and wakes the waiter.
void CALLBACK AsyncState::onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    // Reports for a handle without a Holder (context 0) are ignored.
    if (context == 0) return;
    auto* holder = reinterpret_cast<Holder*>(context);
    // No report follows this one, so the Holder and its reference to the state can go.
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        delete holder;  // the handle's last report
        return;
    }
    AsyncState& s = *holder->state;
    Completion c;
    // The per-handle WebSocket flag decides how `info` is read: WebSocket reports carry
    // WINHTTP_WEB_SOCKET_STATUS, or on error a result that names the operation.
    if (holder->webSocket) {
        switch (status) {
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: {
            const auto* ws = static_cast<const WINHTTP_WEB_SOCKET_STATUS*>(info);
            c.bytes = ws->dwBytesTransferred;
            c.bufferType = ws->eBufferType;
            s.complete(Slot::receive, c);
            break;
        }
        case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
            s.complete(Slot::send, c);
            break;
        case WINHTTP_CALLBACK_STATUS_CLOSE_COMPLETE:
            s.complete(Slot::close, c);
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
            // The failed operation picks the slot to wake; an error for any other operation wakes
            // no one.
            const auto* r = static_cast<const WINHTTP_WEB_SOCKET_ASYNC_RESULT*>(info);
            c.error = errorOf(r->AsyncResult.dwError);
            if (r->Operation == WINHTTP_WEB_SOCKET_SEND_OPERATION) {
                s.complete(Slot::send, c);
            } else if (r->Operation == WINHTTP_WEB_SOCKET_RECEIVE_OPERATION) {
                s.complete(Slot::receive, c);
            } else if (r->Operation == WINHTTP_WEB_SOCKET_CLOSE_OPERATION) {
                s.complete(Slot::close, c);
            }
            break;
        }
        default:
            break;
        }
        return;
    }
    switch (status) {
    // A request handle has one call in flight at a time, so every request-side report completes
    // Slot::request.
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        s.complete(Slot::request, c);
        break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        // For DATA_AVAILABLE, `info` points at the number of bytes ready; for READ_COMPLETE the
        // count comes in `length`.
        c.bytes = info != nullptr ? *static_cast<const DWORD*>(info) : 0;
        s.complete(Slot::request, c);
        break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        c.bytes = length;
        s.complete(Slot::request, c);
        break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        c.error = errorOf(static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError);
        s.complete(Slot::request, c);
        break;
    default:
        break;
    }
}

}  // namespace quva::net::winhttp
