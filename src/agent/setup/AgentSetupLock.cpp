/*
 * Takes the per-folder setup lock by making the folder, opening the lock file and blocking in
 * flock, then hands the locked descriptor to the returned object.
 */
#include "agent/setup/AgentSetupLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

#include "platform/files/FolderMaker.h"

namespace kestrova {

AgentSetupLock AgentSetupLock::take(const std::filesystem::path& supportFolder) {
  FolderMaker::createWithParents(supportFolder, 0700);
  const std::filesystem::path path = supportFolder / fileName;
  FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  int locked = -1;
  // A signal can interrupt the wait with EINTR, which is no failure, so the call is repeated.
  do {
    locked = ::flock(file.get(), LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) throw std::system_error(errno, std::generic_category(), "lock " + path.string());
  return AgentSetupLock(std::move(file));
}

}  // namespace kestrova
