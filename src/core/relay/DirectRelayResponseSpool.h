#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "core/relay/DirectRelaySpoolDirectory.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// What the origin sent and the relay may not have yet. Up to `memoryLimit` bytes wait in memory;
// once a piece would pass that, it and every later piece go to a file "response-<UUID>" until the
// file has been read to its end, which deletes it. Bytes come back in the order they came.
//
// In memory the bytes are copied into blocks of up to one frame's payload (1 MiB), each behind
// DirectRelayFrame::headerBytes of room, so that takeFramed() mostly hands a whole block over as
// a body frame without copying it; blocks given back by recycle() hold later pieces, so a long
// answer runs through the same few megabytes instead of fresh pages for every frame.
// Not thread-safe: its stream's lock guards it.
class DirectRelayResponseSpool {
 public:
  static constexpr std::int64_t defaultMemoryLimit = 4'456'448;  // 4 MiB + 256 KiB

  DirectRelayResponseSpool(std::shared_ptr<DirectRelaySpoolDirectory> directory,
                           std::int64_t memoryLimit = defaultMemoryLimit);

  // Throws DirectRelaySpoolError when a file cannot be made or written, or a limit of the
  // directory is reached; nothing is kept of the piece then. Empty pieces change nothing.
  void append(ByteView bytes);
  // Up to `most` (positive) bytes, oldest first: memory pieces, then the file. Throws
  // DirectRelaySpoolError fileReadFailed when the file gives back fewer bytes than were written.
  Bytes take(std::size_t most);
  // The bytes take(most) gives, after DirectRelayFrame::headerBytes of room for a frame header
  // (see DirectRelayFrame::encodedInPlace); `most` is at most one frame's payload. Throws as take().
  Bytes takeFramed(std::size_t most);
  // A buffer from takeFramed() whose frame has gone out; up to as many as the memory limit fills
  // are kept for later pieces, until clear().
  void recycle(Bytes buffer);
  // Drops the memory pieces and deletes the file.
  void clear();

  std::int64_t waitingBytes() const { return memoryBytes_ + fileWaitingBytes(); }
  std::int64_t memoryBytes() const { return memoryBytes_; }
  bool hasFile() const { return file_ != nullptr; }
  // The file, while there is one (for tests and diagnostics).
  std::filesystem::path filePath() const;

 private:
  std::int64_t fileWaitingBytes() const { return file_ ? file_->size() - fileReadOffset_ : 0; }
  // Appends up to `most` of the oldest bytes to `out`.
  void takeInto(Bytes& out, std::size_t most);
  Bytes emptyBlock(std::size_t capacity);

  const std::shared_ptr<DirectRelaySpoolDirectory> directory_;
  const std::int64_t memoryLimit_;
  std::deque<Bytes> blocks_;     // each: header room, then payload bytes
  std::size_t frontOffset_ = 0;  // payload bytes of blocks_.front() already taken
  std::int64_t memoryBytes_ = 0;
  std::vector<Bytes> spareBlocks_;
  std::unique_ptr<DirectRelaySpoolFile> file_;
  std::int64_t fileReadOffset_ = 0;
};

}  // namespace kestrova
