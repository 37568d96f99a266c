// Closing a kernel object handle, for UniqueHandle.
#include <windows.h>

#include "platform/unique_owner.hpp"

namespace quva::platform {

bool KernelHandleTraits::valid(Native h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

void KernelHandleTraits::close(Native h) { ::CloseHandle(h); }

}  // namespace quva::platform
