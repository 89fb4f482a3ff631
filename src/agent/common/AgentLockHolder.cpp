#include "agent/common/AgentLockHolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "platform/files/FileDescriptor.h"
#include "platform/files/WholeFile.h"

namespace kestrova {

namespace {

// The process id written in the lock file; none while the holder has not written it yet.
std::optional<pid_t> namedHolder(int fd) {
  char buffer[32] = {};
  const ssize_t got = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (got <= 0) return std::nullopt;
  std::string text(buffer, static_cast<std::size_t>(got));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const long pid = std::stol(text);
  if (pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Whether the open file behind /proc/<pid>/fdinfo/<fd> carries an exclusive flock. The kernel
// lists each lock held through that open file as, for instance,
//   lock:	1: FLOCK  ADVISORY  WRITE 7677 fe:00:10953409 0 EOF
// and a lock still waited for with "->" before "FLOCK".
bool carriesExclusiveFlock(const std::filesystem::path& fdinfo) {
  std::optional<std::string> text;
  try {
    text = WholeFile::readIfExists(fdinfo);
  } catch (const std::system_error&) {
    return false;  // closed, or the process ended, since the descriptor was seen
  }
  if (!text) return false;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    const std::string_view line(text->data() + start, end - start);
    if (line.starts_with("lock:") && line.find("->") == std::string_view::npos &&
        line.find(" FLOCK ") != std::string_view::npos && line.find(" WRITE ") != std::string_view::npos) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// Whether process `pid` holds an exclusive flock through a descriptor of the file `target`
// describes. A process of another user shows no descriptors, and so holds nothing here.
bool holdsLockOn(pid_t pid, const struct stat& target) {
  const std::filesystem::path process = "/proc/" + std::to_string(pid);
  std::error_code unreadable;
  std::filesystem::directory_iterator descriptor(process / "fd", unreadable);
  // A process that ends meanwhile takes its descriptors along: the walk just stops.
  for (; !unreadable && descriptor != std::filesystem::directory_iterator(); descriptor.increment(unreadable)) {
    struct stat opened {};
    if (::stat(descriptor->path().c_str(), &opened) != 0 || opened.st_dev != target.st_dev ||
        opened.st_ino != target.st_ino) {
      continue;
    }
    if (carriesExclusiveFlock(process / "fdinfo" / descriptor->path().filename())) return true;
  }
  return false;
}

}  // namespace

std::optional<pid_t> AgentLockHolder::of(const std::filesystem::path& lockFile) {
  struct stat lock {};
  std::optional<pid_t> named;
  {
    // Closed before the look at the holder's descriptors: this process may be the one named.
    const FileDescriptor file(::open(lockFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid() || ::fstat(file.get(), &lock) != 0) return std::nullopt;
    named = namedHolder(file.get());
  }
  if (!named || !holdsLockOn(*named, lock)) return std::nullopt;
  return named;
}

}  // namespace kestrova
