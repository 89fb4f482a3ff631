#include "agent/runtime/AgentStateLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "agent/common/AgentLockHolder.h"
#include "platform/files/FolderMaker.h"

namespace kestrova {

namespace {

// The process id the holder wrote, as text; empty while it has not written it yet.
std::string holderOf(int fd) {
  char buffer[32] = {};
  const ssize_t got = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (got <= 0) return "";
  std::string text(buffer, static_cast<std::size_t>(got));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.find_first_not_of("0123456789") == std::string::npos ? text : "";
}

}  // namespace

std::optional<pid_t> AgentStateLock::holder(const std::filesystem::path& stateDirectory) {
  return AgentLockHolder::of(stateDirectory / fileName);
}

AgentStateLock AgentStateLock::take(const std::filesystem::path& stateDirectory) {
  FolderMaker::createWithParents(stateDirectory, 0700);
  const std::filesystem::path path = stateDirectory / fileName;
  FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  int locked = -1;
  do {
    locked = ::flock(file.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0 && errno != EWOULDBLOCK) {
    throw std::system_error(errno, std::generic_category(), "lock " + path.string());
  }
  if (locked != 0) {
    // The holder writes its id right after it takes the lock: give it a moment to.
    std::string holder = holderOf(file.get());
    for (int attempt = 0; holder.empty() && attempt < 20; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      holder = holderOf(file.get());
    }
    throw std::runtime_error("another agent (pid " + (holder.empty() ? std::string("unknown") : holder) +
                             ") is already running on the state folder " + stateDirectory.string());
  }
  // Whatever a holder that ended wrote is replaced; a crash mid-write leaves at worst a part of
  // an id, which the next holder replaces in turn.
  const std::string id = std::to_string(::getpid()) + "\n";
  if (::ftruncate(file.get(), 0) != 0) throw std::system_error(errno, std::generic_category(), "write " + path.string());
  const ssize_t written = ::pwrite(file.get(), id.data(), id.size(), 0);
  if (written != static_cast<ssize_t>(id.size())) {
    throw std::system_error(written < 0 ? errno : EIO, std::generic_category(), "write " + path.string());
  }
  return AgentStateLock(std::move(file));
}

}  // namespace kestrova
