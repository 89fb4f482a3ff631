#pragma once

#include <cstdint>

namespace kestrova {

// Flushes staged upload files to the device along the way. A commit's flush makes the device write
// out everything since its last flush, which on some disks costs as much as the transfer itself;
// flushing while the chunks still arrive lets that overlap the transfer, and the commit's own flush
// (which stays) finds little left. Safe from any thread.
class StagedFileFlush {
 public:
  // Staged bytes written, for all uploads together, before another flush is started.
  static constexpr std::int64_t everyBytes = 32 * 1024 * 1024;

  // `written` more bytes were just written to `fd`'s file. Once everyBytes have been written since
  // the last flush began, and none is running, flushes that file on a parked thread (through a
  // descriptor of its own) without waiting for it. Only a hint: a failure changes nothing.
  static void afterWriting(int fd, std::int64_t written);
};

}  // namespace kestrova
