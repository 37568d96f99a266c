// The owner of a directory stream (opendir), for the native code.
#pragma once

#include <dirent.h>

#include "platform/unique_owner.hpp"

namespace quva::platform {

struct DirTraits {
    using Native = DIR*;
    static Native none() { return nullptr; }
    static bool valid(Native dir) { return dir != nullptr; }
    static void close(Native dir) { ::closedir(dir); }
};
using UniqueDir = UniqueOwner<DirTraits>;

}  // namespace quva::platform
