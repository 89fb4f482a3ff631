#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "phone/lan/DirectLanHTTPExchange.h"
#include "phone/lan/DirectLanServerTrustPolicy.h"
#include "platform/net/URLLoader.h"

namespace kestrova {

// One URL session (a URLLoader with its own connections) per destination and trust setting, so
// that requests to the same Mac or relay reuse connections. Sessions speak HTTP/1.1 only, through
// no proxy, keep nothing beyond their life, and trust a pinned server by its pin alone; without a
// pin the system's trust store and the host name decide. Thread-safe.
class DirectLanURLSessionPool {
 public:
  static constexpr std::size_t maximumSessionCount = 16;

  // What tells sessions apart; ordered over all six fields.
  struct Key {
    std::string scheme;  // lower-cased; empty without one
    std::string host;    // lower-cased, as the URL writes it; empty without one
    int port = 80;       // the URL's own, else 443 for "https" and 80 for anything else
    std::optional<std::string> pinnedCertificateSHA256Hex;  // normalised
    bool allowsExpensiveNetworkAccess = true;
    bool allowsConstrainedNetworkAccess = true;

    friend auto operator<=>(const Key&, const Key&) = default;
  };

  // The process-wide pool, made on first use.
  static DirectLanURLSessionPool& shared();

  static Key key(const DirectLanURLRequest& request, const DirectLanServerTrustPolicy& serverTrustPolicy);

  // The session for the request's key, made when there is none. A seventeenth key first retires
  // every pooled session. A retired session stays usable for whoever still holds it, and goes when
  // the last holder lets go; nothing new is ever started on it by the pool.
  std::shared_ptr<URLLoader> session(const DirectLanURLRequest& request, const DirectLanServerTrustPolicy& serverTrustPolicy);

  std::size_t sessionCount() const;

  // Empties the pool; the sessions finish what they run for their holders.
  void invalidateAll();

 private:
  mutable std::mutex lock_;  // guards sessions_
  std::map<Key, std::shared_ptr<URLLoader>> sessions_;
};

}  // namespace kestrova
