#pragma once

#include <fcntl.h>
#include <sys/stat.h>

namespace kestrova {

// Opening a file to read its bytes when the path may name anything a user can put in a folder. A
// plain O_RDONLY open of a FIFO waits for a writer that may never come, and a device reads as
// something other than the file the caller expects; so the open does not block (O_NONBLOCK) and the
// type is checked on the descriptor, never on the path, which could change in between.
class RegularFileOpen {
 public:
  // The flags of such an open (O_CLOEXEC included); add O_NOFOLLOW where links are refused.
  static constexpr int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

  // Admits `fd`, opened with `flags`, when it is a regular file: its status, and reads on it block
  // again as usual. Throws std::system_error(EINVAL) for any other type, and for a failed fstat or
  // fcntl its errno; `what` begins the message.
  static struct stat admit(int fd, const char* what);
};

}  // namespace kestrova
