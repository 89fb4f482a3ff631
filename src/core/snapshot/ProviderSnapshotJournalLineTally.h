#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace kestrova {

// The line count of the operation journal, remembered between reads so that a status read after
// an append counts only the appended bytes instead of the whole file. The journal grows only by
// appends between rewrites, and every rewrite (compaction, first creation) replaces the file with
// a new one; a torn tail is cut back only past the last LF. So the count up to the last LF seen
// still holds while the file is the same one (device and inode), is no shorter, and still holds
// the same bytes just before that LF; anything else is counted again from the start.
//
// One tally belongs to one journal path; share it between the queues made over that path.
// Thread-safe.
class ProviderSnapshotJournalLineTally {
 public:
  // Reads up to `length` bytes at `offset` of the open journal (fewer only at its end).
  using RangeReader = std::function<std::string(off_t offset, std::size_t length)>;

  // The non-empty lines in the first `size` bytes of the journal file `device`/`inode` (a final
  // run without LF counts as a line), as ProviderSnapshotOperationQueue::status() reports them.
  // Reads only what was appended since the last count when that count still holds, in bounded
  // pieces either way. What `read` throws is passed on, and the tally then forgets the file.
  std::int64_t count(dev_t device, ino_t inode, off_t size, const RangeReader& read);

  // How many counts had to read the file from its start (a test and benchmark probe).
  std::uint64_t wholeCounts() const;

 private:
  struct Counted {
    dev_t device = 0;
    ino_t inode = 0;
    off_t throughLastNewline = 0;  // the bytes counted: up to and including the last LF
    std::int64_t lines = 0;        // the non-empty lines in those bytes
    std::string tail;              // their last bytes, to tell an append from a rewrite in place
  };

  mutable std::mutex lock_;
  std::optional<Counted> counted_;  // under lock_
  std::uint64_t wholeCounts_ = 0;   // under lock_
};

}  // namespace kestrova
