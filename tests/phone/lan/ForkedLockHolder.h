#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "phone/lan/DirectLanSnapshotDirectoryLock.h"

namespace kestrova::lan_test {

// Another process of the app group: a forked child that takes one lock file of a snapshot folder
// and keeps it until the test lets it go, then ends with _exit without releasing it (its death is
// what frees the lock).
class ForkedLockHolder {
 public:
  ForkedLockHolder(const std::filesystem::path& directory, const std::string& lockFileName) {
    int toParent[2];
    int toChild[2];
    if (::pipe(toParent) != 0 || ::pipe(toChild) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(toParent[0]);
      ::close(toChild[1]);
      auto lock = DirectLanSnapshotDirectoryLock::acquire(directory, lockFileName);
      const char answer = lock ? 'y' : 'n';
      if (::write(toParent[1], &answer, 1) != 1) ::_exit(2);
      char ignored;
      while (::read(toChild[0], &ignored, 1) > 0) {
      }
      ::_exit(0);  // the lock is never released by hand
    }
    ::close(toParent[1]);
    ::close(toChild[0]);
    letGo_ = toChild[1];
    char answer = 'n';
    held_ = child_ > 0 && ::read(toParent[0], &answer, 1) == 1 && answer == 'y';
    ::close(toParent[0]);
  }
  ~ForkedLockHolder() { end(); }
  ForkedLockHolder(const ForkedLockHolder&) = delete;
  ForkedLockHolder& operator=(const ForkedLockHolder&) = delete;

  // Whether the child got the lock.
  bool held() const { return held_; }

  // Lets the child end, and waits for it.
  void end() {
    if (letGo_ >= 0) ::close(letGo_);
    letGo_ = -1;
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
    child_ = -1;
  }

 private:
  pid_t child_ = -1;
  int letGo_ = -1;
  bool held_ = false;
};

// Runs `attempt` in a forked child and returns what it answered; false when the child failed.
template <class Attempt>
bool answerOfAnotherProcess(Attempt&& attempt) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(attempt() ? 0 : 1);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kestrova::lan_test
