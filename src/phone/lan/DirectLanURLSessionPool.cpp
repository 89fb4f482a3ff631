/*
 * Hands out shared loaders, so that requests agreeing in destination, pin and network permissions
 * run over the same one. session() reduces a request and its trust policy to a Key, looks that up
 * in sessions_ under lock_ and makes a loader on a miss. Loaders leave the map all together, and
 * their references are dropped after unlocking.
 */
#include "phone/lan/DirectLanURLSessionPool.h"

#include <charconv>
#include <vector>

#include "platform/net/URLComponents.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {

DirectLanURLSessionPool& DirectLanURLSessionPool::shared() {
  static DirectLanURLSessionPool pool;
  return pool;
}

DirectLanURLSessionPool::Key DirectLanURLSessionPool::key(const DirectLanURLRequest& request,
                                                          const DirectLanServerTrustPolicy& serverTrustPolicy) {
  Key key;
  const auto components = URLComponents::parse(request.url);
  if (components) {
    key.scheme = UnicodeText::lowercased(components->scheme);
    key.host = UnicodeText::lowercased(components->host.value_or(""));
  }
  key.port = key.scheme == "https" ? 443 : 80;
  // Only a port that parses to its last character replaces the default: "8443" gives 8443, while
  // "84x" stops early and a number too big for int reports an error, so both keep 443 or 80.
  if (components && components->port && !components->port->empty()) {
    const std::string& port = *components->port;
    int number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (error == std::errc() && end == port.data() + port.size()) key.port = number;
  }
  key.pinnedCertificateSHA256Hex = serverTrustPolicy.normalizedPinnedCertificateSHA256Hex();
  key.allowsExpensiveNetworkAccess = request.allowsExpensiveNetworkAccess;
  key.allowsConstrainedNetworkAccess = request.allowsConstrainedNetworkAccess;
  return key;
}

std::shared_ptr<URLLoader> DirectLanURLSessionPool::session(const DirectLanURLRequest& request,
                                                            const DirectLanServerTrustPolicy& serverTrustPolicy) {
  const Key wanted = key(request, serverTrustPolicy);
  std::vector<std::shared_ptr<URLLoader>> retired;  // let go after the lock: a last holder joins its thread
  std::lock_guard guard(lock_);
  if (const auto found = sessions_.find(wanted); found != sessions_.end()) return found->second;
  // The lookup comes first, so a known key evicts nothing even when the pool is full.
  if (sessions_.size() >= maximumSessionCount) {
    for (auto& [unused, session] : sessions_) retired.push_back(std::move(session));
    sessions_.clear();
  }
  URLSession::Settings settings;
  settings.http1Only = true;
  // The callback holds its own copy of the policy because the loader outlives this call. Later
  // requests reuse that copy, which is why the pin is part of the key.
  if (wanted.pinnedCertificateSHA256Hex) {
    settings.acceptsLeafCertificate = [serverTrustPolicy](ByteView leafDER) {
      return serverTrustPolicy.acceptsPeer({Bytes(leafDER.begin(), leafDER.end())});
    };
  }
  auto made = std::make_shared<URLLoader>(settings, std::size_t{256} << 20);
  sessions_.emplace(wanted, made);
  return made;
}

std::size_t DirectLanURLSessionPool::sessionCount() const {
  std::lock_guard guard(lock_);
  return sessions_.size();
}

void DirectLanURLSessionPool::invalidateAll() {
  std::map<Key, std::shared_ptr<URLLoader>> retired;
  {
    // The swap leaves only a pointer exchange under the lock; the loaders are released when
    // retired goes out of scope, after unlocking.
    std::lock_guard guard(lock_);
    retired.swap(sessions_);
  }
}

}  // namespace kestrova
