// Preloaded into a program under test (LD_PRELOAD), it makes one folder behave as a hung disk (a
// network mount whose server stopped answering): while the file named by KESTROVA_HOLD_READS_WHILE
// exists, every look at the folder named by KESTROVA_HOLD_READS_UNDER or at anything below it waits
// until that file is removed. A look is an open (open, openat, openat2, opendir), a listing (readdir,
// getdents64), a stat (stat, lstat, fstat, fstatat, statx) or a watch (inotify_add_watch); a call
// on a descriptor counts by the path the descriptor was opened at. Once a call waits, the file named
// by KESTROVA_HOLD_READS_REACHED is made, so that a test can wait for that event. With
// KESTROVA_HOLD_READS_CALLS set (names separated by commas, say "statx,fstat"), only those calls
// are held; reads of a file's bytes (read, pread, pread64, sendfile, by the file they read) are held only
// when named there. With KESTROVA_HOLD_READS_DELAY_MS set, a held call is not held until the flag
// goes but slowed, as on a slow disk: it waits that many milliseconds (a fraction too, "0.02"),
// then goes through. With KESTROVA_HOLD_READS_FAIL set, a held call neither waits nor is slowed
// but fails with EIO, as on a disk that reports errors (readdir answers null, the others -1), for
// as long as the flag exists. With KESTROVA_HOLD_READS_AFTER=<n>, the first n calls that would be
// held or failed while the flag exists go through, counted across the process, so that a listing
// is met part-way. Everything else, and everything while the flag file is absent, goes through at
// once (at the cost of one access()).

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* flagFile() {
  const char* flag = std::getenv("KESTROVA_HOLD_READS_WHILE");
  return flag != nullptr && *flag != '\0' ? flag : nullptr;
}

bool flagged() {
  const char* flag = flagFile();
  return flag != nullptr && ::access(flag, F_OK) == 0;
}

// The path a descriptor was opened at, or empty.
std::string pathOfDescriptor(int descriptor) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
  char target[4096];
  const ssize_t length = ::readlink(link, target, sizeof target - 1);
  if (length <= 0) return {};
  return std::string(target, static_cast<std::size_t>(length));
}

// `path` as seen from `folder` (a descriptor or AT_FDCWD), made absolute.
std::string resolved(int folder, const char* path) {
  if (path != nullptr && path[0] == '/') return path;
  std::string base;
  if (folder == AT_FDCWD) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return {};
    base = cwd;
  } else {
    base = pathOfDescriptor(folder);
  }
  if (path == nullptr || *path == '\0') return base;
  return base + "/" + path;
}

// Whether the call named `call` is one to hold; reads of bytes only when named.
bool heldCall(const char* call, bool onlyWhenNamed = false) {
  const char* calls = std::getenv("KESTROVA_HOLD_READS_CALLS");
  if (calls == nullptr || *calls == '\0') return !onlyWhenNamed;
  const std::size_t length = std::strlen(call);
  for (const char* at = calls; at != nullptr && *at != '\0';) {
    const char* comma = std::strchr(at, ',');
    const std::size_t size = comma != nullptr ? static_cast<std::size_t>(comma - at) : std::strlen(at);
    if (size == length && std::strncmp(at, call, length) == 0) return true;
    at = comma != nullptr ? comma + 1 : nullptr;
  }
  return false;
}

bool isHeld(const std::string& path) {
  const char* under = std::getenv("KESTROVA_HOLD_READS_UNDER");
  if (under == nullptr || *under == '\0' || path.empty()) return false;
  const std::size_t length = std::strlen(under);
  if (path.compare(0, length, under) != 0) return false;
  return path.size() == length || path[length] == '/';
}

bool failing() {
  const char* fail = std::getenv("KESTROVA_HOLD_READS_FAIL");
  return fail != nullptr && *fail != '\0';
}

// Whether this held call is still among the first KESTROVA_HOLD_READS_AFTER, which go through.
bool letThrough() {
  static std::atomic<long> held{0};
  const char* after = std::getenv("KESTROVA_HOLD_READS_AFTER");
  if (after == nullptr || *after == '\0') return false;
  return held.fetch_add(1) < std::strtol(after, nullptr, 10);
}

void reach() {
  if (const char* reached = std::getenv("KESTROVA_HOLD_READS_REACHED")) {
    const int made = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, reached, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (made >= 0) ::close(made);
  }
}

// Holds, slows or fails a call found held; true when it is to fail.
bool meetHeldCall() {
  if (letThrough()) return false;
  reach();
  if (failing()) return true;
  if (const char* delay = std::getenv("KESTROVA_HOLD_READS_DELAY_MS"); delay != nullptr && *delay != '\0') {
    ::usleep(static_cast<useconds_t>(std::strtod(delay, nullptr) * 1000));
    return false;
  }
  while (flagged()) ::usleep(20000);
  return false;
}

// Both keep errno as they found it (a caller may read it across the call: readdir's end), unless
// the call is to fail (true): errno is then EIO.
bool holdPath(const char* call, int folder, const char* path) {
  const int saved = errno;
  const bool fail = flagged() && heldCall(call) && isHeld(resolved(folder, path)) && meetHeldCall();
  errno = fail ? EIO : saved;
  return fail;
}

bool holdDescriptor(const char* call, int descriptor, bool onlyWhenNamed = false) {
  const int saved = errno;
  const bool fail = descriptor >= 0 && heldCall(call, onlyWhenNamed) && flagged() &&
                    isHeld(pathOfDescriptor(descriptor)) && meetHeldCall();
  errno = fail ? EIO : saved;
  return fail;
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

mode_t modeOf(int flags, va_list arguments) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  static const auto real = next<int (*)(const char*, int, ...)>("open");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  if (holdPath("open", AT_FDCWD, path)) return -1;
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  static const auto real = next<int (*)(const char*, int, ...)>("open64");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  if (holdPath("open64", AT_FDCWD, path)) return -1;
  return real(path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...) {
  static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  if (holdPath("openat", folder, path)) return -1;
  return real(folder, path, flags, mode);
}

int openat64(int folder, const char* path, int flags, ...) {
  static const auto real = next<int (*)(int, const char*, int, ...)>("openat64");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  if (holdPath("openat64", folder, path)) return -1;
  return real(folder, path, flags, mode);
}

// openat2 has no C library wrapper here: the program calls it through syscall().
long syscall(long number, ...) noexcept {
  static const auto real = next<long (*)(long, ...)>("syscall");
  va_list arguments;
  va_start(arguments, number);
  long values[6];
  for (long& value : values) value = va_arg(arguments, long);
  va_end(arguments);
  if (number == SYS_openat2 &&
      holdPath("openat2", static_cast<int>(values[0]), reinterpret_cast<const char*>(values[1]))) {
    return -1;
  }
  return real(number, values[0], values[1], values[2], values[3], values[4], values[5]);
}

DIR* opendir(const char* path) {
  static const auto real = next<DIR* (*)(const char*)>("opendir");
  if (holdPath("opendir", AT_FDCWD, path)) return nullptr;
  return real(path);
}

DIR* fdopendir(int descriptor) {
  static const auto real = next<DIR* (*)(int)>("fdopendir");
  if (holdDescriptor("fdopendir", descriptor)) return nullptr;
  return real(descriptor);
}

struct dirent* readdir(DIR* folder) {
  static const auto real = next<struct dirent* (*)(DIR*)>("readdir");
  if (holdDescriptor("readdir", ::dirfd(folder))) return nullptr;
  return real(folder);
}

struct dirent64* readdir64(DIR* folder) {
  static const auto real = next<struct dirent64* (*)(DIR*)>("readdir64");
  if (holdDescriptor("readdir64", ::dirfd(folder))) return nullptr;
  return real(folder);
}

ssize_t getdents64(int descriptor, void* buffer, size_t size) noexcept {
  static const auto real = next<ssize_t (*)(int, void*, size_t)>("getdents64");
  if (holdDescriptor("getdents64", descriptor)) return -1;
  return real(descriptor, buffer, size);
}

int stat(const char* path, struct stat* info) noexcept {
  static const auto real = next<int (*)(const char*, struct stat*)>("stat");
  if (holdPath("stat", AT_FDCWD, path)) return -1;
  return real(path, info);
}

int lstat(const char* path, struct stat* info) noexcept {
  static const auto real = next<int (*)(const char*, struct stat*)>("lstat");
  if (holdPath("lstat", AT_FDCWD, path)) return -1;
  return real(path, info);
}

int fstat(int descriptor, struct stat* info) noexcept {
  static const auto real = next<int (*)(int, struct stat*)>("fstat");
  if (holdDescriptor("fstat", descriptor)) return -1;
  return real(descriptor, info);
}

int fstatat(int folder, const char* path, struct stat* info, int flags) noexcept {
  static const auto real = next<int (*)(int, const char*, struct stat*, int)>("fstatat");
  if (holdPath("fstatat", folder, path)) return -1;
  return real(folder, path, info, flags);
}

int statx(int folder, const char* path, int flags, unsigned int mask, struct statx* info) noexcept {
  static const auto real = next<int (*)(int, const char*, int, unsigned int, struct statx*)>("statx");
  if (holdPath("statx", folder, path)) return -1;
  return real(folder, path, flags, mask, info);
}

ssize_t read(int descriptor, void* buffer, size_t size) {
  static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
  if (holdDescriptor("read", descriptor, true)) return -1;
  return real(descriptor, buffer, size);
}

ssize_t pread(int descriptor, void* buffer, size_t size, off_t offset) {
  static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  if (holdDescriptor("pread", descriptor, true)) return -1;
  return real(descriptor, buffer, size, offset);
}

ssize_t pread64(int descriptor, void* buffer, size_t size, off64_t offset) {
  static const auto real = next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
  if (holdDescriptor("pread64", descriptor, true)) return -1;
  return real(descriptor, buffer, size, offset);
}

ssize_t sendfile(int socket, int descriptor, off_t* offset, size_t count) noexcept {
  static const auto real = next<ssize_t (*)(int, int, off_t*, size_t)>("sendfile");
  if (holdDescriptor("sendfile", descriptor, true)) return -1;
  return real(socket, descriptor, offset, count);
}

int inotify_add_watch(int stream, const char* path, uint32_t mask) noexcept {
  static const auto real = next<int (*)(int, const char*, uint32_t)>("inotify_add_watch");
  if (holdPath("inotify_add_watch", AT_FDCWD, path)) return -1;
  return real(stream, path, mask);
}

}  // extern "C"
