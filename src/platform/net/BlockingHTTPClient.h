#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/encoding/Bytes.h"
#include "platform/net/URLError.h"

namespace kestrova {

// One request of a BlockingHTTPClient.
struct BlockingHTTPRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as the body, with its Content-Length. A POST without a body goes out with
  // "Content-Length: 0" and no Content-Type; other methods without a body send neither.
  std::optional<Bytes> body;
  // For the whole exchange, connecting included.
  std::chrono::milliseconds timeout{5000};
};

struct BlockingHTTPResponse {
  int status = 0;
  Bytes body;
};

// Small HTTP exchanges on the caller's thread, one connection each, for peers whose answers are
// small and maybe untrusted (the agent's loopback routes, a home router's descriptions and SOAP
// answers): no proxy (whatever the environment says), no cookies, no cache, redirects never
// followed (a 3xx is the answer), only http and https, and the body capped while it arrives.
// Stateless and safe to share between threads.
class BlockingHTTPClient {
 public:
  struct Settings {
    std::size_t maxBodyBytes = 16 << 20;  // a longer answer fails with dataLengthExceedsMaximum
  };

  BlockingHTTPClient() = default;
  explicit BlockingHTTPClient(Settings settings) : settings_(settings) {}

  // The final answer, whatever its status. Throws URLError for a URL that does not parse
  // (badURL), for every transport failure (timedOut, cannotConnectToHost, ...), for an answer
  // beyond the body limit and for one without an HTTP status (badServerResponse).
  BlockingHTTPResponse send(const BlockingHTTPRequest& request) const;

 private:
  Settings settings_;
};

}  // namespace kestrova
