/*
 * Appends one response body to a byte buffer along two paths: receive copies a finished chunk in,
 * while bodyRoom lends space at the end and receivedInRoom then counts what was written there. The
 * response headers have to come first, because they choose the encoding and with it the size limit
 * that both paths apply; until then the JSON limit holds. The state is guarded by one mutex, and
 * takeCollected hands the finished body over.
 */
#include "phone/lan/DirectLanBufferingSink.h"

#include <algorithm>

#include "phone/lan/DirectLanContentDownloadRestart.h"
#include "phone/lan/DirectLanSnapshotDownloaderError.h"

namespace kestrova {

DirectLanBufferingSink::DirectLanBufferingSink(bool restartOnWholeContent, OnBodyBytes onBodyBytes, Bytes buffer)
    : restartOnWholeContent_(restartOnWholeContent), collected_(std::move(buffer)), onBodyBytes_(std::move(onBodyBytes)) {}

void DirectLanBufferingSink::receive(const DirectLanHTTPResponse& response) {
  // Thrown before any member changes, so a restart leaves the sink as it was.
  if (restartOnWholeContent_ && response.statusCode == 200) throw DirectLanContentDownloadRestart::validatorChanged();
  const auto contentType = response.value("Content-Type");
  const auto named = DirectTransportEnvelopeEncoding::fromContentType(contentType ? std::optional<std::string_view>(*contentType)
                                                                                   : std::nullopt);
  std::lock_guard guard(lock_);
  // Anything but binary, a missing Content-Type included, counts as JSON.
  encoding_ = named == DirectTransportEnvelopeEncoding::binary ? DirectTransportEnvelopeEncoding::binary
                                                                : DirectTransportEnvelopeEncoding::json;
  // Room for the announced body up front, within the limit, so that it is not grown piece by piece.
  const auto length = response.integerHeaderValue("Content-Length");
  const std::int64_t limit = encoding_ == DirectTransportEnvelopeEncoding::binary ? kBinaryMaximumBodyBytes : kMaximumBodyBytes;
  // The length is only a hint: a JSON answer announcing 5000000 bytes reserves 1638400, and the
  // limit is still enforced as the bytes arrive.
  if (length && *length > 0) collected_.reserve(static_cast<std::size_t>(std::min(*length, limit)));
}

// The span points into collected_ and is written after the lock is released, so it must be filled
// and reported before another call can resize the buffer.
std::span<std::uint8_t> DirectLanBufferingSink::bodyRoom(std::size_t wanted) {
  std::lock_guard guard(lock_);
  const std::int64_t limit = encoding_ == DirectTransportEnvelopeEncoding::binary ? kBinaryMaximumBodyBytes : kMaximumBodyBytes;
  // With 1638000 JSON bytes filled, 400 are left, so a wish for 65536 gets a span of 400.
  const auto left = static_cast<std::size_t>(std::max<std::int64_t>(0, limit - static_cast<std::int64_t>(filled_)));
  if (left == 0) throw DirectLanSnapshotDownloaderError::invalidResponse();
  const std::size_t length = std::min(wanted, left);
  if (collected_.size() < filled_ + length) collected_.resize(filled_ + length);
  return {collected_.data() + filled_, length};
}

void DirectLanBufferingSink::receivedInRoom(std::size_t count) {
  std::unique_lock guard(lock_);
  // Clamped so that filled_ never passes the end of the buffer, which collected() relies on.
  filled_ = std::min(filled_ + count, collected_.size());
  receivedBytes_ += static_cast<std::int64_t>(count);
  if (!onBodyBytes_) return;
  // Copied under the lock for the callback, which runs unlocked and may therefore call back into
  // the sink without deadlock.
  const std::int64_t received = receivedBytes_;
  const DirectTransportEnvelopeEncoding encoding = encoding_;
  guard.unlock();
  onBodyBytes_(received, encoding);
}

void DirectLanBufferingSink::receive(ByteView body) {
  std::unique_lock guard(lock_);
  const std::int64_t limit = encoding_ == DirectTransportEnvelopeEncoding::binary ? kBinaryMaximumBodyBytes : kMaximumBodyBytes;
  // Checked before copying; a body that ends exactly at the limit is accepted.
  if (static_cast<std::int64_t>(filled_ + body.size()) > limit) throw DirectLanSnapshotDownloaderError::invalidResponse();
  if (collected_.size() < filled_ + body.size()) collected_.resize(filled_ + body.size());
  std::copy(body.begin(), body.end(), collected_.begin() + static_cast<std::ptrdiff_t>(filled_));
  filled_ += body.size();
  receivedBytes_ += static_cast<std::int64_t>(body.size());
  if (!onBodyBytes_) return;
  const std::int64_t received = receivedBytes_;
  const DirectTransportEnvelopeEncoding encoding = encoding_;
  guard.unlock();
  onBodyBytes_(received, encoding);
}

Bytes DirectLanBufferingSink::collected() const {
  std::lock_guard guard(lock_);
  return Bytes(collected_.begin(), collected_.begin() + static_cast<std::ptrdiff_t>(filled_));
}

Bytes DirectLanBufferingSink::takeCollected() {
  std::lock_guard guard(lock_);
  // Cuts off leftover room, which may hold bytes of an earlier window.
  collected_.resize(filled_);
  filled_ = 0;
  return std::move(collected_);
}

DirectTransportEnvelopeEncoding DirectLanBufferingSink::encoding() const {
  std::lock_guard guard(lock_);
  return encoding_;
}

}  // namespace kestrova
