#include "core/snapshot/ProviderSnapshotJournalLineTally.h"

#include <algorithm>

namespace kestrova {
namespace {

constexpr std::size_t kPiece = 1 << 20;
// Long enough to hold a whole journal line or more, so an in-place rewrite that kept the length
// would have to repeat the last line's sequence at the same offset to go unnoticed.
constexpr off_t kTail = 4096;

}  // namespace

std::int64_t ProviderSnapshotJournalLineTally::count(dev_t device, ino_t inode, off_t size, const RangeReader& read) {
  std::lock_guard guard(lock_);
  std::optional<Counted> before = std::move(counted_);
  counted_.reset();

  off_t position = 0;
  std::int64_t lines = 0;
  bool resumed = false;
  if (before && before->device == device && before->inode == inode && before->throughLastNewline <= size) {
    const off_t tailStart = before->throughLastNewline - static_cast<off_t>(before->tail.size());
    if (read(tailStart, before->tail.size()) == before->tail) {
      position = before->throughLastNewline;
      lines = before->lines;
      resumed = true;
    }
  }
  if (!resumed && size > 0) ++wholeCounts_;

  // Every piece starts right after an LF or at the file's start, so a line never straddles the
  // count's state: only "is the current line non-empty" carries over.
  off_t throughLastNewline = position;
  bool lineHasBytes = false;
  while (position < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(size - position, static_cast<off_t>(kPiece)));
    const std::string piece = read(position, want);
    if (piece.empty()) break;
    for (std::size_t at = 0; at < piece.size(); ++at) {
      if (piece[at] == '\n') {
        if (lineHasBytes) ++lines;
        lineHasBytes = false;
        throughLastNewline = position + static_cast<off_t>(at) + 1;
      } else {
        lineHasBytes = true;
      }
    }
    position += static_cast<off_t>(piece.size());
  }

  Counted now{device, inode, throughLastNewline, lines, {}};
  const off_t tailLength = std::min(throughLastNewline, kTail);
  now.tail = read(throughLastNewline - tailLength, static_cast<std::size_t>(tailLength));
  counted_ = std::move(now);
  return lines + (lineHasBytes ? 1 : 0);
}

std::uint64_t ProviderSnapshotJournalLineTally::wholeCounts() const {
  std::lock_guard guard(lock_);
  return wholeCounts_;
}

}  // namespace kestrova
