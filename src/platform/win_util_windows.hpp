// Small Windows helpers for the platform layer: the UTF-8 <-> UTF-16
// conversions used at Windows calls, and the owner of search handles (kernel
// handles have UniqueHandle, unique_owner.hpp).
#pragma once

#include <windows.h>

#include <string>

#include "common/utf8.hpp"
#include "platform/unique_owner.hpp"

namespace quva::platform::win {

// Conversions happen only at Windows calls; invalid UTF-8 becomes U+FFFD
// rather than an error, so a name is still shown even when not exactly.
using utf8::fromWide;
using utf8::toWide;

// Owns a search handle of FindFirstFileExW, which FindClose ends rather
// than CloseHandle.
struct FindHandleTraits {
    using Native = HANDLE;
    static Native none() { return INVALID_HANDLE_VALUE; }
    static bool valid(Native h) { return h != INVALID_HANDLE_VALUE; }
    static void close(Native h) { ::FindClose(h); }
};
using UniqueFindHandle = UniqueOwner<FindHandleTraits>;

}  // namespace quva::platform::win
