#include "agent/files/LanStreamingFileReader.h"

#include <cerrno>
#include <cmath>
#include <system_error>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/server/LanFileAPIServerError.h"
#include "platform/files/FileDescriptor.h"
#include "platform/files/RootDirectories.h"
#include "platform/files/ServedDiskCalls.h"

namespace kestrova {
namespace {

// Owned, so an open that finishes after its waiter gave up still closes its descriptor.
// Beneath its served root (no link on the way, no swapped root), and a regular file only: a FIFO
// put in place of a served file must not hold the opening thread. Errors name the file as answers
// may show it, never by its full path.
std::shared_ptr<FileDescriptor> openAndSeek(const std::string& path, std::int64_t offset) {
  const auto& roots = RootDirectories::shared();
  std::shared_ptr<FileDescriptor> owned;
  try {
    owned = std::make_shared<FileDescriptor>(roots.openRegularFile(path));
  } catch (const std::system_error& failure) {
    throw std::system_error(failure.code(), "open " + roots.shownName(path));
  }
  if (offset >= 1 && ::lseek(owned->get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    throw std::system_error(errno, std::generic_category(), "seek " + roots.shownName(path));
  }
  return owned;
}

Bytes readUpTo(int fd, std::size_t count, const std::string& path) {
  Bytes buffer(count);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got >= 0) {
      buffer.resize(static_cast<std::size_t>(got));
      return buffer;
    }
    if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "read " + RootDirectories::shared().shownName(path));
    }
  }
}

// What a splice out of a file that does not support it reports in place of a count.
constexpr std::size_t kCannotSplice = static_cast<std::size_t>(-1);

// A send that failed on the socket's side: the peer went away or the send time-out passed.
bool socketRefused(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EPIPE || error == ECONNRESET || error == ENOTCONN;
}

std::chrono::microseconds microsecondsOf(double seconds) {
  // Clamped: a huge or odd time-out from the command line must not overflow the conversion.
  if (!(seconds > 0)) return std::chrono::microseconds(0);
  if (seconds > 1e9) seconds = 1e9;
  return std::chrono::microseconds(static_cast<std::int64_t>(std::llround(seconds * 1e6)));
}

// A served file by its name below its root; other paths are the caller's own and stay as given.
std::string pathForAnswers(const std::string& path) {
  const auto& roots = RootDirectories::shared();
  return roots.locate(path) ? roots.shownName(path) : path;
}

template <class T>
T takeOutcome(TimedWorkPool::Result<T>& result, const std::string& path, double seconds) {
  using Kind = typename TimedWorkPool::Result<T>::Kind;
  switch (result.kind) {
    case Kind::value: return std::move(*result.value);
    case Kind::failed: std::rethrow_exception(result.error);
    case Kind::timedOut: throw LanFileAPIServerError::originReadTimedOut(pathForAnswers(path), seconds);
    case Kind::refused: break;
  }
  throw LanFileAPIServerError::originReadsBusy(pathForAnswers(path));
}

}  // namespace

std::shared_ptr<LanStreamingFileReader> LanStreamingFileReader::open(const std::string& path, std::int64_t offset,
                                                                     std::optional<double> timeoutSeconds,
                                                                     TimedWorkPool& pool) {
  std::shared_ptr<FileDescriptor> opened;
  if (!timeoutSeconds) {
    opened = openAndSeek(path, offset);
  } else {
    // Opened as work of the file's served root, as its reads will be.
    auto result = pool.run<std::shared_ptr<FileDescriptor>>(ServedDiskStep::rootServing(path).value_or(std::string()),
                                                             [path, offset] { return openAndSeek(path, offset); },
                                                             microsecondsOf(*timeoutSeconds));
    opened = takeOutcome(result, path, *timeoutSeconds);
  }
  return std::make_shared<LanStreamingFileReader>(PrivateTag{}, opened->release(), timeoutSeconds, path, pool);
}

std::shared_ptr<LanStreamingFileReader> LanStreamingFileReader::adopt(int fd, const std::string& path,
                                                                      std::optional<double> timeoutSeconds,
                                                                      TimedWorkPool& pool) {
  return std::make_shared<LanStreamingFileReader>(PrivateTag{}, fd, timeoutSeconds, path, pool);
}

LanStreamingFileReader::~LanStreamingFileReader() {
  if (fd_ >= 0) ::close(fd_);
  for (const auto& [readEnd, writeEnd] : pipes_) {
    ::close(readEnd);
    ::close(writeEnd);
  }
}

bool LanStreamingFileReader::ensurePipes() {
  while (pipes_.size() < pipeCount) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return !pipes_.empty();
    // As large as the system lets an unprivileged process have: fewer rounds per slice.
    (void)::fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
    pipes_.emplace_back(ends[0], ends[1]);
  }
  return true;
}

LanStreamingFileReader::Sent LanStreamingFileReader::sendTo(int socket, std::size_t upToCount) {
  std::unique_lock guard(lock_);
  if (fd_ < 0 || closeRequested_) return {};
  const int fd = fd_;
  if (!timeoutSeconds_) {
    guard.unlock();
    for (;;) {
      const ssize_t sent = ::sendfile(socket, fd, nullptr, upToCount);
      if (sent >= 0) return {static_cast<std::size_t>(sent)};
      if (errno == EINTR) continue;
      if (socketRefused(errno)) return {0, true};
      if (errno == EINVAL || errno == ENOSYS) return {0, false, true};
      throw std::system_error(errno, std::generic_category(), "read " + RootDirectories::shared().shownName(path_));
    }
  }
  if (!ensurePipes()) throw std::system_error(errno, std::generic_category(), "pipe for " + pathForAnswers(path_));
  readInFlight_ = true;
  std::vector<int> writeEnds;
  for (const auto& ends : pipes_) writeEnds.push_back(ends.second);
  guard.unlock();

  // Each pipe is filled in turn until the count is reached or the file ends; the counts per pipe
  // come back, or kCannotSplice first when the file cannot be spliced.
  auto self = shared_from_this();
  auto result = pool_.run<std::vector<std::size_t>>(
      folder_,
      [self, fd, writeEnds, upToCount] {
        struct FinishOnExit {
          LanStreamingFileReader& reader;
          ~FinishOnExit() { reader.finishRead(); }
        } finish{*self};
        std::vector<std::size_t> moved;
        std::size_t total = 0;
        for (const int writeEnd : writeEnds) {
          std::size_t inThisPipe = 0;
          for (;;) {
            if (total >= upToCount) break;
            const ssize_t got = ::splice(fd, nullptr, writeEnd, nullptr, upToCount - total, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (got > 0) {
              inThisPipe += static_cast<std::size_t>(got);
              total += static_cast<std::size_t>(got);
              ServedDiskCalls::progressed();
              continue;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno == EAGAIN) break;  // this pipe is full: on to the next
            if (got < 0 && errno == EINVAL && total == 0) return std::vector<std::size_t>{kCannotSplice};
            if (got < 0) {
              throw std::system_error(errno, std::generic_category(),
                                      "read " + RootDirectories::shared().shownName(self->path_));
            }
            moved.push_back(inThisPipe);
            return moved;  // the end of the file
          }
          moved.push_back(inThisPipe);
          if (total >= upToCount) break;
        }
        return moved;
      },
      microsecondsOf(*timeoutSeconds_));
  if (result.kind == TimedWorkPool::Result<std::vector<std::size_t>>::Kind::refused) finishRead();  // never started
  const std::vector<std::size_t> inPipes = takeOutcome(result, path_, *timeoutSeconds_);
  if (!inPipes.empty() && inPipes.front() == kCannotSplice) return {0, false, true};
  std::size_t sent = 0;
  for (std::size_t index = 0; index < inPipes.size(); ++index) {
    for (std::size_t left = inPipes[index]; left > 0;) {
      const ssize_t count = ::splice(pipes_[index].first, nullptr, socket, nullptr, left, SPLICE_F_MOVE);
      if (count > 0) {
        left -= static_cast<std::size_t>(count);
        sent += static_cast<std::size_t>(count);
        continue;
      }
      if (count < 0 && errno == EINTR) continue;
      return {sent, true};
    }
  }
  return {sent};
}

Bytes LanStreamingFileReader::read(std::size_t upToCount) {
  std::unique_lock guard(lock_);
  if (fd_ < 0 || closeRequested_) return {};
  const int fd = fd_;
  if (!timeoutSeconds_) {
    guard.unlock();
    return readUpTo(fd, upToCount, path_);
  }
  readInFlight_ = true;
  guard.unlock();

  auto self = shared_from_this();
  auto result = pool_.run<Bytes>(
      folder_,
      [self, fd, upToCount] {
        struct FinishOnExit {
          LanStreamingFileReader& reader;
          ~FinishOnExit() { reader.finishRead(); }
        } finish{*self};
        return readUpTo(fd, upToCount, self->path_);
      },
      microsecondsOf(*timeoutSeconds_));
  if (result.kind == TimedWorkPool::Result<Bytes>::Kind::refused) finishRead();  // the read never started
  return takeOutcome(result, path_, *timeoutSeconds_);
}

void LanStreamingFileReader::finishRead() {
  std::lock_guard guard(lock_);
  readInFlight_ = false;
  if (closeRequested_) closeHandleLocked();
}

void LanStreamingFileReader::close() {
  std::lock_guard guard(lock_);
  closeRequested_ = true;
  if (!readInFlight_) closeHandleLocked();
}

std::int64_t LanStreamingFileReader::size() const {
  std::lock_guard guard(lock_);
  struct stat status {};
  if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), "size of " + pathForAnswers(path_));
  if (::fstat(fd_, &status) != 0) throw std::system_error(errno, std::generic_category(), "size of " + pathForAnswers(path_));
  return static_cast<std::int64_t>(status.st_size);
}

bool LanStreamingFileReader::hasOpenHandle() const {
  std::lock_guard guard(lock_);
  return fd_ >= 0;
}

void LanStreamingFileReader::closeHandleLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace kestrova
