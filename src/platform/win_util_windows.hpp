// Small Windows helpers for the platform layer: the UTF-8 <-> UTF-16
// conversions used at Windows calls, and an owner for kernel handles.
#pragma once

#include <windows.h>

#include <string>

#include "common/utf8.hpp"

namespace quva::platform::win {

// Conversions happen only at Windows calls; invalid UTF-8 becomes U+FFFD
// rather than an error, so a name is still shown even when not exactly.
using utf8::fromWide;
using utf8::toWide;

// Owns a kernel HANDLE; both null and INVALID_HANDLE_VALUE mean "none".
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) : h_(h) {}
    UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const { return h_; }
    bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void reset(HANDLE h = nullptr) {
        if (valid()) ::CloseHandle(h_);
        h_ = h;
    }

private:
    HANDLE h_ = nullptr;
};

}  // namespace quva::platform::win
