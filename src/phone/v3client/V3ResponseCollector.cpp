/*
 * Gathers a response body up to a size limit, checking the announced length first and then each
 * piece as it arrives, since the length may be absent or too low.
 */
#include "phone/v3client/V3ResponseCollector.h"

#include "phone/v3client/V3TransportError.h"

namespace kestrova {

void V3ResponseCollector::receive(const DirectLanHTTPResponse& response) {
  const auto announced = expectedContentLength64(response);
  if (announced && *announced > 0 && static_cast<std::uint64_t>(*announced) > limit_) {
    throw V3TransportError(V3TransportError::Case::responseTooLarge);
  }
}

void V3ResponseCollector::receive(ByteView body) {
  std::lock_guard guard(lock_);
  // Subtracting avoids an overflowing sum: with limit 100 and 90 held, 10 more bytes fit and 11
  // throw.
  if (body.size() > limit_ - buffer_.size()) throw V3TransportError(V3TransportError::Case::responseTooLarge);
  buffer_.insert(buffer_.end(), body.begin(), body.end());
}

Bytes V3ResponseCollector::body() const {
  std::lock_guard guard(lock_);
  return buffer_;
}

}  // namespace kestrova
