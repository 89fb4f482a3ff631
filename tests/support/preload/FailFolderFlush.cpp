// Preloaded into a program under test (LD_PRELOAD), it makes one folder's disk fail its flushes as a
// failing disk does: while the file named by KESTROVA_FAIL_FLUSH_WHILE exists, fsync and fdatasync
// of a folder at or below KESTROVA_FAIL_FLUSH_UNDER (the descriptor judged by the path it was
// opened at) fail with EIO and flush nothing. Files are flushed as usual, so that only the flush of
// a folder's entries (a rename, a new name) fails. Once a flush has failed, the file named by
// KESTROVA_FAIL_FLUSH_REACHED is made, so that a test can tell its failure was met. Everything
// else goes through at once.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool flagRaised() {
  const char* flag = std::getenv("KESTROVA_FAIL_FLUSH_WHILE");
  return flag != nullptr && *flag != '\0' && ::access(flag, F_OK) == 0;
}

// Whether `descriptor` is a folder at or below the failing folder.
bool failingFolder(int descriptor) {
  const char* under = std::getenv("KESTROVA_FAIL_FLUSH_UNDER");
  if (under == nullptr || *under == '\0') return false;
  struct stat info {};
  if (::fstat(descriptor, &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
  char target[4096];
  const ssize_t length = ::readlink(link, target, sizeof target - 1);
  if (length <= 0) return false;
  target[length] = '\0';
  const std::size_t prefix = std::strlen(under);
  return std::strncmp(target, under, prefix) == 0 && (target[prefix] == '\0' || target[prefix] == '/');
}

// True, with errno EIO, when this flush is to fail.
bool failed(int descriptor) {
  const int saved = errno;
  const bool fails = flagRaised() && failingFolder(descriptor);
  errno = saved;
  if (!fails) return false;
  if (const char* reached = std::getenv("KESTROVA_FAIL_FLUSH_REACHED")) {
    const int made = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, reached, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (made >= 0) ::close(made);
  }
  errno = EIO;
  return true;
}

template <typename Function>
Function nextDefinition(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int fsync(int descriptor) {
  static const auto real = nextDefinition<int (*)(int)>("fsync");
  return failed(descriptor) ? -1 : real(descriptor);
}

int fdatasync(int descriptor) {
  static const auto real = nextDefinition<int (*)(int)>("fdatasync");
  return failed(descriptor) ? -1 : real(descriptor);
}

}  // extern "C"
