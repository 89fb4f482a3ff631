// Preloaded into a program under test (LD_PRELOAD), it holds renameat2 and renameat as a hung disk
// would: a rename to a name that begins with KESTROVA_HOLD_RENAME_NAME waits while the file named by
// KESTROVA_HOLD_RENAME_WHILE exists. Once one waits, the file named by KESTROVA_HOLD_RENAME_REACHED
// is made, so that a test can wait for that event. Any other rename goes through at once. With
// KESTROVA_HOLD_RENAME_AGAIN=<n>, the first n held renames make the marker again once they are done,
// so that the next rename to such a name (the one that takes the first back, say) is held in turn.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

void makeFile(const char* path) {
  const int made = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (made >= 0) ::close(made);
}

// Whether the rename was held; it waits while the marker exists.
bool holdWhileMarked(const char* to) {
  const char* marker = std::getenv("KESTROVA_HOLD_RENAME_WHILE");
  if (marker == nullptr || !heldName(to) || ::access(marker, F_OK) != 0) return false;
  if (const char* reached = std::getenv("KESTROVA_HOLD_RENAME_REACHED")) makeFile(reached);
  while (::access(marker, F_OK) == 0) ::usleep(20000);
  return true;
}

// After a held rename is done: the marker made again while holds to make again are left.
void holdAgainIfAsked() {
  static std::atomic<int> left{[] {
    const char* again = std::getenv("KESTROVA_HOLD_RENAME_AGAIN");
    return again != nullptr ? std::atoi(again) : 0;
  }()};
  if (left.fetch_sub(1) > 0) makeFile(std::getenv("KESTROVA_HOLD_RENAME_WHILE"));
}

}  // namespace

extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) {
  using Rename = int (*)(int, const char*, int, const char*, unsigned int);
  static const auto next = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "renameat2"));
  const bool held = holdWhileMarked(to);
  const int result = next(fromFolder, from, toFolder, to, flags);
  const int error = errno;
  if (held) holdAgainIfAsked();
  errno = error;
  return result;
}

extern "C" int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
  using Rename = int (*)(int, const char*, int, const char*);
  static const auto next = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "renameat"));
  const bool held = holdWhileMarked(to);
  const int result = next(fromFolder, from, toFolder, to);
  const int error = errno;
  if (held) holdAgainIfAsked();
  errno = error;
  return result;
}
