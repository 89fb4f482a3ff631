/*
 * Counts staged bytes across all uploads and, when enough have gathered, hands one fdatasync at a
 * time to a parked thread.
 */
#include "agent/files/StagedFileFlush.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "platform/net/ParkedThreads.h"

namespace kestrova {

void StagedFileFlush::afterWriting(int fd, std::int64_t written) {
  static std::atomic<std::int64_t> sinceFlush{0};
  static std::atomic<bool> flushing{false};
  if (sinceFlush.fetch_add(written) + written < everyBytes) return;
  if (flushing.exchange(true)) return;
  sinceFlush = 0;
  // The duplicate keeps the file open for the flush even if the caller closes fd meanwhile.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    flushing = false;
    return;
  }
  ParkedThreads::shared().run([copy] {
    (void)::fdatasync(copy);
    ::close(copy);
    flushing = false;
  });
}

}  // namespace kestrova
