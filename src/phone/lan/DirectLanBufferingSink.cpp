#include "phone/lan/DirectLanBufferingSink.h"

#include <algorithm>

#include "phone/lan/DirectLanContentDownloadRestart.h"
#include "phone/lan/DirectLanSnapshotDownloaderError.h"

namespace kestrova {

DirectLanBufferingSink::DirectLanBufferingSink(bool restartOnWholeContent, OnBodyBytes onBodyBytes, Bytes buffer)
    : restartOnWholeContent_(restartOnWholeContent), collected_(std::move(buffer)), onBodyBytes_(std::move(onBodyBytes)) {
  collected_.clear();
}

void DirectLanBufferingSink::receive(const DirectLanHTTPResponse& response) {
  if (restartOnWholeContent_ && response.statusCode == 200) throw DirectLanContentDownloadRestart::validatorChanged();
  const auto contentType = response.value("Content-Type");
  const auto named = DirectTransportEnvelopeEncoding::fromContentType(contentType ? std::optional<std::string_view>(*contentType)
                                                                                   : std::nullopt);
  std::lock_guard guard(lock_);
  encoding_ = named == DirectTransportEnvelopeEncoding::binary ? DirectTransportEnvelopeEncoding::binary
                                                                : DirectTransportEnvelopeEncoding::json;
  // Room for the announced body up front, within the limit, so that it is not grown piece by piece.
  const auto length = response.integerHeaderValue("Content-Length");
  const std::int64_t limit = encoding_ == DirectTransportEnvelopeEncoding::binary ? kBinaryMaximumBodyBytes : kMaximumBodyBytes;
  if (length && *length > 0) collected_.reserve(static_cast<std::size_t>(std::min(*length, limit)));
}

void DirectLanBufferingSink::receive(ByteView body) {
  std::unique_lock guard(lock_);
  const std::int64_t limit = encoding_ == DirectTransportEnvelopeEncoding::binary ? kBinaryMaximumBodyBytes : kMaximumBodyBytes;
  if (static_cast<std::int64_t>(collected_.size() + body.size()) > limit) throw DirectLanSnapshotDownloaderError::invalidResponse();
  collected_.insert(collected_.end(), body.begin(), body.end());
  receivedBytes_ += static_cast<std::int64_t>(body.size());
  if (!onBodyBytes_) return;
  const std::int64_t received = receivedBytes_;
  const DirectTransportEnvelopeEncoding encoding = encoding_;
  guard.unlock();
  onBodyBytes_(received, encoding);
}

Bytes DirectLanBufferingSink::collected() const {
  std::lock_guard guard(lock_);
  return collected_;
}

Bytes DirectLanBufferingSink::takeCollected() {
  std::lock_guard guard(lock_);
  return std::move(collected_);
}

DirectTransportEnvelopeEncoding DirectLanBufferingSink::encoding() const {
  std::lock_guard guard(lock_);
  return encoding_;
}

}  // namespace kestrova
