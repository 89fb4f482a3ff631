// Preloaded into the agent by the tests of an event stream the system refuses: while the file that
// KESTROVA_TEST_REFUSE_INOTIFY names exists, the next inotify instance asked for is refused as when
// the user's instance limit is reached (EMFILE), and the file is removed, so each file placed there
// refuses exactly one instance.

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern "C" int inotify_init1(int flags) {
  using Real = int (*)(int);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "inotify_init1"));
  const char* marker = std::getenv("KESTROVA_TEST_REFUSE_INOTIFY");
  if (marker != nullptr && ::unlink(marker) == 0) {
    errno = EMFILE;
    return -1;
  }
  return real(flags);
}
