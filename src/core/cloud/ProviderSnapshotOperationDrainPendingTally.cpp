#include "core/cloud/ProviderSnapshotOperationDrainPendingTally.h"

#include <algorithm>
#include <string_view>

#include "core/snapshot/ProviderSnapshotSyncOperation.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace {

constexpr std::size_t kPiece = 1 << 20;
constexpr std::size_t kFirstWindow = 16 * 1024;
// Long enough to hold a whole journal line or more, so an in-place rewrite that kept the length
// would have to repeat the last line at the same offset to go unnoticed.
constexpr off_t kTail = 4096;

std::int64_t sequenceOf(std::string_view line) {
  return Json::decode<ProviderSnapshotSyncOperation>(line, operationJournalFormat()).sequence;
}

// Just past the last LF in the first `size` bytes; 0 when there is none.
off_t throughLastNewline(off_t size, const ProviderSnapshotOperationDrainPendingTally::RangeReader& read) {
  off_t end = size;
  std::size_t window = kFirstWindow;
  while (end > 0) {
    const off_t start = std::max<off_t>(0, end - static_cast<off_t>(window));
    const std::string chunk = read(start, static_cast<std::size_t>(end - start));
    if (const auto newline = chunk.rfind('\n'); newline != std::string::npos) {
      return start + static_cast<off_t>(newline) + 1;
    }
    end = start;
    window *= 4;
  }
  return 0;
}

// The lines in [0, end) after the last one at or below `after`, walking back from `end` (just
// past an LF) one window at a time. A window whose first line may have begun before it leaves
// that line to the next, wider window.
std::int64_t pendingBefore(off_t end, std::int64_t after,
                           const ProviderSnapshotOperationDrainPendingTally::RangeReader& read) {
  std::int64_t pending = 0;
  std::size_t window = kFirstWindow;
  while (end > 0) {
    const off_t start = std::max<off_t>(0, end - static_cast<off_t>(window));
    const std::string chunk = read(start, static_cast<std::size_t>(end - start));
    const std::string_view view(chunk);
    std::size_t stop = view.size();
    while (stop > 0) {
      const std::size_t newline = view.rfind('\n', stop - 1);
      if (newline == std::string_view::npos && start > 0) break;
      const std::size_t lineStart = newline == std::string_view::npos ? 0 : newline + 1;
      if (stop > lineStart) {
        if (sequenceOf(view.substr(lineStart, stop - lineStart)) <= after) return pending;
        ++pending;
      }
      stop = newline == std::string_view::npos ? 0 : newline;
    }
    const off_t next = start + static_cast<off_t>(stop);
    if (next == end) window *= 4;
    end = next;
  }
  return pending;
}

}  // namespace

std::int64_t ProviderSnapshotOperationDrainPendingTally::count(dev_t device, ino_t inode, off_t size,
                                                               std::int64_t lastDrainedSequence,
                                                               const RangeReader& read) {
  std::lock_guard guard(lock_);
  std::optional<Counted> before = std::move(counted_);
  counted_.reset();

  bool resumed = false;
  if (before && before->device == device && before->inode == inode &&
      before->lastDrainedSequence == lastDrainedSequence && before->throughLastNewline <= size) {
    const off_t tailStart = before->throughLastNewline - static_cast<off_t>(before->tail.size());
    resumed = read(tailStart, before->tail.size()) == before->tail;
  }

  Counted now{device, inode, lastDrainedSequence, 0, 0, {}};
  std::string finalRun;  // bytes after the last LF
  if (resumed) {
    now.throughLastNewline = before->throughLastNewline;
    now.pending = before->pending;
    off_t position = before->throughLastNewline;
    while (position < size) {
      const std::size_t want = static_cast<std::size_t>(std::min<off_t>(size - position, static_cast<off_t>(kPiece)));
      const std::string piece = read(position, want);
      if (piece.empty()) break;
      finalRun += piece;
      position += static_cast<off_t>(piece.size());
      std::size_t lineStart = 0;
      for (auto newline = finalRun.find('\n'); newline != std::string::npos; newline = finalRun.find('\n', lineStart)) {
        if (newline > lineStart) {
          const bool above = sequenceOf(std::string_view(finalRun).substr(lineStart, newline - lineStart)) >
                             lastDrainedSequence;
          now.pending = above ? now.pending + 1 : 0;
        }
        lineStart = newline + 1;
      }
      now.throughLastNewline += static_cast<off_t>(lineStart);
      finalRun.erase(0, lineStart);
    }
  } else {
    if (size > 0) ++countsFromScratch_;
    now.throughLastNewline = throughLastNewline(size, read);
    now.pending = pendingBefore(now.throughLastNewline, lastDrainedSequence, read);
    finalRun = read(now.throughLastNewline, static_cast<std::size_t>(size - now.throughLastNewline));
  }

  std::int64_t result = now.pending;
  if (!finalRun.empty()) result = sequenceOf(finalRun) > lastDrainedSequence ? result + 1 : 0;

  const off_t tailLength = std::min(now.throughLastNewline, kTail);
  now.tail = read(now.throughLastNewline - tailLength, static_cast<std::size_t>(tailLength));
  counted_ = std::move(now);
  return result;
}

std::uint64_t ProviderSnapshotOperationDrainPendingTally::countsFromScratch() const {
  std::lock_guard guard(lock_);
  return countsFromScratch_;
}

}  // namespace kestrova
