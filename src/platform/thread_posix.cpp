// Detached threads with a chosen stack size, on pthreads.
#include <pthread.h>

#include <cstring>
#include <functional>
#include <memory>

#include "platform/platform.hpp"

namespace quva::platform {

namespace {

void* runBody(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return nullptr;
}

}  // namespace

Status startDetachedThread(std::function<void()> body, std::size_t stackBytes) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return makeError(systemErrorText(rc));
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Without a size the thread gets the process's stack limit (8 MiB
    // usually), most of it never touched but kept mapped for as long as the
    // thread lives.
    if (stackBytes != 0) {
        if (int rc = pthread_attr_setstacksize(&attr, stackBytes); rc != 0) {
            pthread_attr_destroy(&attr);
            return makeError("thread stack size: " + systemErrorText(rc));
        }
    }
    pthread_t id;
    int rc = pthread_create(&id, &attr, runBody, owned.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return makeError("thread: " + systemErrorText(rc));
    (void)owned.release();  // the thread owns it now
    return {};
}

}  // namespace quva::platform
