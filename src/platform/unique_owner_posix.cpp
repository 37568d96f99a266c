// Closing a file descriptor, for UniqueFd.
#include <unistd.h>

#include "platform/unique_owner.hpp"

namespace quva::platform {

// Not retried on EINTR: on Linux the descriptor is gone whatever close
// reports, and a second close could hit one that another thread just got.
void FdTraits::close(Native fd) { ::close(fd); }

}  // namespace quva::platform
