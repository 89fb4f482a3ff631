#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/encoding/Bytes.h"
#include "platform/net/URLSession.h"

namespace kestrova {

// What one blocking exchange brought back: every status, 2xx or not, with its (decoded) body.
struct HTTPExchangeResult {
  std::int64_t status = 0;
  Bytes body;
};

// One HTTP request on the caller's thread, for peers whose answers are small and untrusted (a home
// router's descriptions and SOAP answers). Like URLSession: no proxy, no cookies, no cache, no
// redirects followed, only http and https; unlike it, the body is capped while it arrives, so a
// peer cannot make us hold more than `maximumBodyBytes`.
class HTTPExchange {
 public:
  struct Limits {
    std::chrono::milliseconds timeout{5000};  // the whole exchange, connection included
    std::size_t maximumBodyBytes = 1 << 20;
  };

  // Throws URLError: timedOut past the time-out, dataLengthExceedsMaximum for a longer body,
  // badServerResponse when no HTTP status came back, the transport's code otherwise. A request
  // body given as a file is refused with unsupportedURL.
  static HTTPExchangeResult perform(const URLRequest& request, Limits limits);
};

}  // namespace kestrova
