#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace kestrova::testing {

// Runs `work` in a forked child that may write at most `limit` bytes to any one file: the write
// that would pass it kills the child (SIGXFSZ), as a crash mid-write would. The child leaves no
// core and exits with what `work` returns; the result is its wait status.
inline int waitStatusOfChildWritingAtMost(rlim_t limit, const std::function<int()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit noCore{0, 0};
    const rlimit fileSize{limit, limit};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::setrlimit(RLIMIT_FSIZE, &fileSize);
    ::_exit(work());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

}  // namespace kestrova::testing
