/*
 * Collects a request body piece by piece, first in memory and, once it outgrows that, in a file.
 * Calls run append() any number of times, then finish(), then cleanup().
 */
#include "core/relay/DirectRelayRequestSpool.h"

#include "core/relay/DirectRelayOriginBridgeError.h"

namespace kestrova {

DirectRelayRequestSpool::DirectRelayRequestSpool(std::shared_ptr<DirectRelaySpoolDirectory> directory)
    : directory_(std::move(directory)) {}

void DirectRelayRequestSpool::append(ByteView bytes) {
  std::lock_guard lock(lock_);
  const auto count = static_cast<std::int64_t>(bytes.size());
  // Subtracting from the limit, rather than adding to the total, keeps the comparison from
  // overflowing.
  if (count > maxBodyBytes - byteCount_) throw DirectRelayOriginBridgeError::invalidResponse();
  if (!file_ && static_cast<std::int64_t>(memory_.size()) + count <= maxMemoryBytes) {
    memory_.insert(memory_.end(), bytes.begin(), bytes.end());
  } else {
    if (!file_) {
      // The file stays local until it holds the earlier bytes; if copying them throws, memory_ is
      // still complete and file_ still null.
      auto file = directory_->createFile("upload-");
      file->append(memory_);
      file_ = std::move(file);
      memory_ = Bytes();
    }
    file_->append(bytes);
  }
  byteCount_ += count;
}

DirectRelayRequestSpool::Body DirectRelayRequestSpool::finish() {
  std::lock_guard lock(lock_);
  if (file_) {
    file_->closeForWriting();
    return file_->path();
  }
  if (byteCount_ != 0) return memory_;
  return NoBody{};
}

void DirectRelayRequestSpool::cleanup() {
  std::lock_guard lock(lock_);
  file_.reset();
  memory_ = Bytes();
}

std::int64_t DirectRelayRequestSpool::byteCount() const {
  std::lock_guard lock(lock_);
  return byteCount_;
}

}  // namespace kestrova
