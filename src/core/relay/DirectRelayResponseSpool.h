#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "core/relay/DirectRelaySpoolDirectory.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// What the origin sent and the relay may not have yet. Up to `memoryLimit` bytes wait in memory;
// once a piece would pass that, it and every later piece go to a file "response-<UUID>" until the
// file has been read to its end, which deletes it. Bytes come back in the order they came.
// Not thread-safe: its stream's lock guards it.
class DirectRelayResponseSpool {
 public:
  static constexpr std::int64_t defaultMemoryLimit = 4'456'448;  // 4 MiB + 256 KiB

  DirectRelayResponseSpool(std::shared_ptr<DirectRelaySpoolDirectory> directory,
                           std::int64_t memoryLimit = defaultMemoryLimit);

  // Throws DirectRelaySpoolError when a file cannot be made or written, or a limit of the
  // directory is reached; nothing is kept of the piece then. Empty pieces change nothing.
  void append(Bytes bytes);
  // Up to `most` (positive) bytes, oldest first: memory pieces, then the file. Throws
  // DirectRelaySpoolError fileReadFailed when the file gives back fewer bytes than were written.
  Bytes take(std::size_t most);
  // Drops the memory pieces and deletes the file.
  void clear();

  std::int64_t waitingBytes() const { return memoryBytes_ + fileWaitingBytes(); }
  std::int64_t memoryBytes() const { return memoryBytes_; }
  bool hasFile() const { return file_ != nullptr; }
  // The file, while there is one (for tests and diagnostics).
  std::filesystem::path filePath() const;

 private:
  std::int64_t fileWaitingBytes() const { return file_ ? file_->size() - fileReadOffset_ : 0; }

  const std::shared_ptr<DirectRelaySpoolDirectory> directory_;
  const std::int64_t memoryLimit_;
  std::deque<Bytes> chunks_;
  std::size_t frontOffset_ = 0;  // bytes of chunks_.front() already taken
  std::int64_t memoryBytes_ = 0;
  std::unique_ptr<DirectRelaySpoolFile> file_;
  std::int64_t fileReadOffset_ = 0;
};

}  // namespace kestrova
