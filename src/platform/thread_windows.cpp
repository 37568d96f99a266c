// Detached threads with a chosen stack size, through the C runtime's
// _beginthreadex (a program that uses the C runtime starts its threads there,
// not with CreateThread).
#include <windows.h>

#include <process.h>

#include <functional>
#include <memory>

#include "platform/platform.hpp"

namespace quva::platform {

namespace {

unsigned __stdcall runBody(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return 0;
}

}  // namespace

Status startDetachedThread(std::function<void()> body, std::size_t stackBytes) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    // With STACK_SIZE_PARAM_IS_A_RESERVATION the size is how much address
    // space the stack may grow into; only what is used gets committed. 0
    // takes the executable's default.
    unsigned flags = stackBytes != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0;
    uintptr_t h = _beginthreadex(nullptr, static_cast<unsigned>(stackBytes), runBody, owned.get(),
                                 flags, nullptr);
    if (h == 0) return makeError("thread: " + systemErrorText(static_cast<int>(::GetLastError())));
    (void)owned.release();  // the thread owns it now
    // Closed at once: the thread runs on without anybody waiting for it.
    UniqueHandle thread(reinterpret_cast<HANDLE>(h));
    return {};
}

}  // namespace quva::platform
