#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "core/snapshot/ProviderItemSnapshot.h"
#include "platform/time/Date.h"
#include "support/TemporaryFolder.h"

namespace kestrova::snapshot_test {

using testing::TemporaryFolder;
using testing::readFile;

inline void writeFile(const std::filesystem::path& path, const std::string& contents) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// Sets a file's modification time without following a link.
inline void setModified(const std::filesystem::path& path, std::int64_t seconds, long nanoseconds = 0) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

inline Date at(std::int64_t seconds) { return dates::fromWholeSeconds(seconds); }

// Runs `work` in a child process that has given up root for the "nobody" account (and every
// supplementary group), so permission checks apply as for an ordinary user, and answers the text
// work() returned. Nothing when privileges cannot be dropped here (not root, no such account).
// The folders the child must reach need to be open to others (mkdtemp makes them 0700).
inline std::optional<std::string> runWithoutPrivileges(const std::function<std::string()>& work) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) return std::nullopt;
  int channel[2];
  if (::pipe(channel) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(channel[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(3);
    const std::string answer = work();
    const bool sent = ::write(channel[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    ::_exit(sent ? 0 : 1);  // _exit: the parent's test state and exit handlers stay out of the child
  }
  ::close(channel[1]);
  std::string answer;
  char buffer[4096];
  for (ssize_t count; (count = ::read(channel[0], buffer, sizeof buffer)) > 0;)
    answer.append(buffer, static_cast<size_t>(count));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return answer;
}

}  // namespace kestrova::snapshot_test
