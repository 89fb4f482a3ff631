/*
 * Sorts a failed system call's errno into vanished or not, ignoring its error category.
 */
#include "platform/files/VanishedItem.h"

#include <cerrno>

namespace kestrova {

bool isVanishedItemError(const std::system_error& failure) {
  const int code = failure.code().value();
  return code == ENOENT || code == ELOOP || code == ENOTDIR;
}

}  // namespace kestrova
