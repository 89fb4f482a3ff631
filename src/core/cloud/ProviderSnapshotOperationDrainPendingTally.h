#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace kestrova {

// How many operations of the journal lie after the drain checkpoint, remembered between reads so
// that the status read on every tick costs what was appended (or drained) since the last one
// rather than a decode of the whole journal.
//
// The pending operations are the lines after the last line whose sequence is at or below the
// checkpoint: the ones the drain would send (ProviderSnapshotOperationQueue::operations). In a
// journal kept in ascending order, as every writer keeps it, that is every line above the
// checkpoint. A count from scratch walks back from the end and decodes only the pending lines and
// the one before them. A later count for the same file (device and inode, no shorter, the same
// bytes just before the last LF counted) and the same checkpoint decodes only the lines appended
// since; any other change (a rewrite, a moved checkpoint) counts from scratch again.
//
// Share one tally between the stores made over one journal. Thread-safe.
class ProviderSnapshotOperationDrainPendingTally {
 public:
  // Reads up to `length` bytes at `offset` of the open journal (fewer only at its end).
  using RangeReader = std::function<std::string(off_t offset, std::size_t length)>;

  // The pending lines in the first `size` bytes of the journal file `device`/`inode` for a
  // checkpoint at `lastDrainedSequence` (a final run without LF counts as a line). Blank lines are
  // skipped; a line that does not decode throws JsonError, as what `read` throws passes on, and the
  // tally then forgets the file.
  std::int64_t count(dev_t device, ino_t inode, off_t size, std::int64_t lastDrainedSequence, const RangeReader& read);

  // How many counts had to start from scratch (a test and benchmark probe).
  std::uint64_t countsFromScratch() const;

 private:
  struct Counted {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t lastDrainedSequence = 0;
    off_t throughLastNewline = 0;  // the bytes counted: up to and including the last LF
    std::int64_t pending = 0;      // pending lines among them
    std::string tail;              // their last bytes, to tell an append from a rewrite in place
  };

  mutable std::mutex lock_;
  std::optional<Counted> counted_;         // under lock_
  std::uint64_t countsFromScratch_ = 0;    // under lock_
};

}  // namespace kestrova
