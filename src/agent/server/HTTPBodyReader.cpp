/*
 * Hands out a body piece by piece, first from the prefix and then from io_, asking for no more
 * than the length still remaining. read() returns a buffer of its own and readInto() fills the
 * caller's; both advance the same offset and count under one lock, so calls to them can be mixed.
 * Once the deadline has passed or io_ gives nothing, the remaining count drops to zero and later
 * calls end at once.
 */
#include "agent/server/HTTPBodyReader.h"

#include <algorithm>
#include <cstring>

namespace kestrova {

bool HTTPBodyReader::capReadByDeadline() {
  if (!deadline_) return true;
  const auto left = *deadline_ - clock_.monotonicNow();
  if (left <= std::chrono::steady_clock::duration::zero()) return false;
  // Rounded up, because a remainder under one microsecond would otherwise become zero: 300 ns is
  // passed on as 1 µs.
  io_.setReadTimeLeft(std::chrono::ceil<std::chrono::microseconds>(left));
  return true;
}

std::optional<Bytes> HTTPBodyReader::read(std::size_t maxLength) {
  std::lock_guard guard(lock_);
  if (detached_) return std::nullopt;
  if (remaining_ < 1 || maxLength < 1) return std::nullopt;
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(remaining_), maxLength));

  if (prefixOffset_ < prefix_.size()) {
    // A piece never spans both sources: with 10 bytes left in the prefix and 100 wanted, the call
    // returns 10, without touching io_ or the deadline.
    const std::size_t count = std::min(wanted, prefix_.size() - prefixOffset_);
    Bytes taken(prefix_.begin() + static_cast<std::ptrdiff_t>(prefixOffset_),
                prefix_.begin() + static_cast<std::ptrdiff_t>(prefixOffset_ + count));
    prefixOffset_ += count;
    remaining_ -= static_cast<std::int64_t>(count);
    return taken;
  }

  if (!capReadByDeadline()) {
    remaining_ = 0;
    return std::nullopt;
  }
  auto bytes = io_.read(wanted);
  if (!bytes || bytes->empty()) {
    remaining_ = 0;
    return std::nullopt;
  }
  remaining_ -= static_cast<std::int64_t>(bytes->size());
  return bytes;
}

std::optional<std::size_t> HTTPBodyReader::readInto(std::uint8_t* into, std::size_t maxLength) {
  std::lock_guard guard(lock_);
  if (detached_) return std::nullopt;
  if (remaining_ < 1 || maxLength < 1) return std::nullopt;
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(remaining_), maxLength));

  if (prefixOffset_ < prefix_.size()) {
    const std::size_t count = std::min(wanted, prefix_.size() - prefixOffset_);
    std::memcpy(into, prefix_.data() + prefixOffset_, count);
    prefixOffset_ += count;
    remaining_ -= static_cast<std::int64_t>(count);
    return count;
  }

  if (!capReadByDeadline()) {
    remaining_ = 0;
    return std::nullopt;
  }
  const auto count = io_.readInto(into, wanted);
  if (!count || *count == 0) {
    remaining_ = 0;
    return std::nullopt;
  }
  remaining_ -= static_cast<std::int64_t>(*count);
  return count;
}

}  // namespace kestrova
