/*
 * Checks that an open descriptor is a regular file and only then sets it back to blocking reads.
 */
#include "platform/files/RegularFileOpen.h"

#include <cerrno>
#include <string>
#include <system_error>

namespace kestrova {

struct stat RegularFileOpen::admit(int fd, const char* what) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw std::system_error(errno, std::generic_category(), what);
  if (!S_ISREG(status.st_mode)) {
    throw std::system_error(EINVAL, std::generic_category(), std::string(what) + ": not a regular file");
  }
  // F_SETFL sets the status flags as a whole, so the current ones are read first and only
  // O_NONBLOCK is taken out.
  const int current = ::fcntl(fd, F_GETFL);
  if (current < 0 || ::fcntl(fd, F_SETFL, current & ~O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), what);
  }
  return status;
}

}  // namespace kestrova
