#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace kestrova::testing {

// A folder whose files cannot grow, change or go away while the process that uses them runs: the
// file system's immutable flag (what chattr +i sets) on the folder and each file directly in it.
// Setting it takes CAP_LINUX_IMMUTABLE and a file system that keeps the flag (ext4, xfs, btrfs);
// where either is missing, made() is false and nothing changed. The flags are cleared again when
// this goes, so that the folder can be removed.
class ImmutableFiles {
 public:
  explicit ImmutableFiles(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.is_regular_file()) paths.push_back(entry.path());
    }
    paths.push_back(folder);  // last: a folder made immutable takes no new flag inside it
    for (const auto& path : paths) {
      if (!flip(path, true)) {
        problem_ = "cannot make " + path.string() + " immutable: " + std::system_category().message(errno);
        clear();
        return;
      }
      flagged_.push_back(path);
    }
  }
  ~ImmutableFiles() { clear(); }
  ImmutableFiles(const ImmutableFiles&) = delete;
  ImmutableFiles& operator=(const ImmutableFiles&) = delete;

  bool made() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }

  // Clears the flags set so far; later calls do nothing.
  void clear() {
    for (auto path = flagged_.rbegin(); path != flagged_.rend(); ++path) flip(*path, false);
    flagged_.clear();
  }

 private:
  static bool flip(const std::filesystem::path& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    const int error = errno;
    ::close(fd);
    errno = error;
    return done;
  }

  std::vector<std::filesystem::path> flagged_;
  std::string problem_;
};

// Runs `before` in a forked child, makes `folder` immutable while the child waits, then runs
// `after` in the child, whose result is the child's exit status (121 when either throws); the
// flags are cleared once the child has ended. The child's wait status (a signal shows there), or
// nothing when the folder could not be made immutable: then `problem` says why and `after` never
// ran.
inline std::optional<int> waitStatusOfChildAcrossFreeze(const std::filesystem::path& folder,
                                                        const std::function<void()>& before,
                                                        const std::function<int()>& after, std::string& problem) {
  int toParent[2];
  int toChild[2];
  if (::pipe(toParent) != 0 || ::pipe(toChild) != 0) throw std::system_error(errno, std::system_category(), "pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    int status = 120;
    char go = 0;
    try {
      before();
      if (::write(toParent[1], "r", 1) == 1 && ::read(toChild[0], &go, 1) == 1) status = go == 'g' ? after() : 0;
    } catch (...) {
      status = 121;
    }
    ::_exit(status);
  }
  ::close(toParent[1]);  // a child that ends early closes the last writer: the read below returns
  ::close(toChild[0]);
  char ready = 0;
  std::optional<ImmutableFiles> frozen;
  if (::read(toParent[0], &ready, 1) == 1) frozen.emplace(folder);
  const bool refused = frozen && !frozen->made();
  if (refused) problem = frozen->problem();
  // A child that missed the word ends with 120, which the status shows.
  if (frozen && ::write(toChild[1], refused ? "s" : "g", 1) != 1) problem = "the child stopped waiting";
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  frozen.reset();
  ::close(toParent[0]);
  ::close(toChild[1]);
  if (refused) return std::nullopt;
  return status;
}

}  // namespace kestrova::testing
