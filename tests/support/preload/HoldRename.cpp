// Preloaded into a program under test (LD_PRELOAD), it holds renameat2 and renameat as a hung disk
// would: a rename to a name that begins with KESTROVA_HOLD_RENAME_NAME waits while the file named by
// KESTROVA_HOLD_RENAME_WHILE exists. Once one waits, the file named by KESTROVA_HOLD_RENAME_REACHED
// is made, so that a test can wait for that event. Any other rename goes through at once.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool heldName(const char* path) {
  const char* held = std::getenv("KESTROVA_HOLD_RENAME_NAME");
  if (held == nullptr || *held == '\0' || path == nullptr) return false;
  const char* slash = std::strrchr(path, '/');
  return std::strncmp(slash ? slash + 1 : path, held, std::strlen(held)) == 0;
}

void holdWhileMarked(const char* to) {
  const char* marker = std::getenv("KESTROVA_HOLD_RENAME_WHILE");
  if (marker == nullptr || !heldName(to) || ::access(marker, F_OK) != 0) return;
  if (const char* reached = std::getenv("KESTROVA_HOLD_RENAME_REACHED")) {
    const int made = ::open(reached, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (made >= 0) ::close(made);
  }
  while (::access(marker, F_OK) == 0) ::usleep(20000);
}

}  // namespace

extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) {
  using Rename = int (*)(int, const char*, int, const char*, unsigned int);
  static const auto next = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "renameat2"));
  holdWhileMarked(to);
  return next(fromFolder, from, toFolder, to, flags);
}

extern "C" int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
  using Rename = int (*)(int, const char*, int, const char*);
  static const auto next = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "renameat"));
  holdWhileMarked(to);
  return next(fromFolder, from, toFolder, to);
}
