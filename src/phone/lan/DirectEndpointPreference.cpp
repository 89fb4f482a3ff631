/*
 * Holds, per address list, the URL that last worked and when, in a map guarded by one mutex. A
 * caller asks for the preferred URL, and reports back with remember after a success or forget to
 * drop the entry. Expired entries are removed only when their own list is looked up.
 */
#include "phone/lan/DirectEndpointPreference.h"

#include <algorithm>
#include <chrono>
#include <set>

namespace kestrova {

DirectEndpointPreference& DirectEndpointPreference::shared() {
  static DirectEndpointPreference preference;
  return preference;
}

DirectEndpointPreference::Key DirectEndpointPreference::keyOf(const std::vector<DirectPairingEndpoint>& endpoints) {
  Key key;
  key.reserve(endpoints.size());
  // Only URLs enter the key, so a change in an endpoint's other fields keeps the entry.
  for (const auto& endpoint : endpoints) key.push_back(endpoint.url);
  return key;
}

std::optional<std::string> DirectEndpointPreference::preferred(const std::vector<DirectPairingEndpoint>& endpoints, Date now) {
  const Key key = keyOf(endpoints);
  std::lock_guard guard(lock_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  // Remembered at 0 s, a URL is answered at 119 s; at 120 s the entry goes.
  if (std::chrono::duration<double>(now - found->second.at).count() < lifetimeSeconds) return found->second.url;
  entries_.erase(found);
  return std::nullopt;
}

void DirectEndpointPreference::remember(const std::string& url, const std::vector<DirectPairingEndpoint>& endpoints,
                                        Date now) {
  Key key = keyOf(endpoints);
  std::lock_guard guard(lock_);
  // Replaces an existing entry along with its time, so each success starts the two minutes anew.
  entries_.insert_or_assign(std::move(key), Entry{url, now});
}

void DirectEndpointPreference::forget(const std::vector<DirectPairingEndpoint>& endpoints) {
  const Key key = keyOf(endpoints);
  std::lock_guard guard(lock_);
  entries_.erase(key);
}

void DirectEndpointPreference::forget(const std::vector<std::string>& urls) {
  if (urls.empty()) return;
  const std::set<std::string> gone(urls.begin(), urls.end());
  std::lock_guard guard(lock_);
  std::erase_if(entries_, [&](const auto& entry) {
    return std::any_of(entry.first.begin(), entry.first.end(), [&](const std::string& url) { return gone.contains(url); });
  });
}

void DirectEndpointPreference::reset() {
  std::lock_guard guard(lock_);
  entries_.clear();
}

}  // namespace kestrova
