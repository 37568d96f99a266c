// Owners of the operating system's handles: one move-only owner type per
// kind of handle, all made from one template, so that every handle of a kind
// is closed the same way and exactly once. UniqueHandle (Windows kernel
// objects) and UniqueFd (POSIX file descriptors) are here; owners of kinds
// that only one platform's code meets sit beside that code
// (unique_dir_posix.hpp, win_util_windows.hpp).
#pragma once

#include <utility>

namespace quva::platform {

// Owns one handle of the kind that `Traits` describes: Traits::Native is the
// handle's type, Traits::none() the value that owns nothing, Traits::valid(h)
// whether h is a handle to close, and Traits::close(h) closes it.
template <class Traits>
class UniqueOwner {
public:
    using Native = typename Traits::Native;

    UniqueOwner() = default;
    explicit UniqueOwner(Native h) : h_(h) {}
    UniqueOwner(UniqueOwner&& o) noexcept : h_(o.release()) {}
    UniqueOwner& operator=(UniqueOwner&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueOwner(const UniqueOwner&) = delete;
    UniqueOwner& operator=(const UniqueOwner&) = delete;
    ~UniqueOwner() { reset(); }

    Native get() const { return h_; }
    bool valid() const { return Traits::valid(h_); }
    // Gives the handle up without closing it: for a caller that closes it
    // itself to see whether closing failed.
    Native release() { return std::exchange(h_, Traits::none()); }
    // Closes the handle held, if any, and takes `h`.
    void reset(Native h = Traits::none()) {
        if (Traits::valid(h_)) Traits::close(h_);
        h_ = h;
    }

private:
    Native h_ = Traits::none();
};

// A Windows kernel object handle (HANDLE, which the Windows headers declare
// as void*, so that this header needs none of them). Some calls fail with
// null and some with INVALID_HANDLE_VALUE: both mean none. valid and close
// exist in the Windows build only.
struct KernelHandleTraits {
    using Native = void*;
    static Native none() { return nullptr; }
    static bool valid(Native h);
    static void close(Native h);
};
using UniqueHandle = UniqueOwner<KernelHandleTraits>;

// A POSIX file descriptor; any negative number means none. close exists in
// the native build only.
struct FdTraits {
    using Native = int;
    static Native none() { return -1; }
    static bool valid(Native fd) { return fd >= 0; }
    static void close(Native fd);
};
using UniqueFd = UniqueOwner<FdTraits>;

}  // namespace quva::platform
