#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/pairing/DirectPairingEndpoint.h"
#include "platform/time/Date.h"

namespace kestrova {

// Which address of an address list last worked, remembered in memory for two minutes so that the
// next call goes there first and without a probe. The key is the list's URLs in their order (the
// same URLs in another order are another list). Any thread may call; the lock is held only for the
// lookup or change, never across a probe or an operation.
class DirectEndpointPreference {
 public:
  static constexpr double lifetimeSeconds = 120;

  // The process's preference, empty at first. Nothing is ever written to disk.
  static DirectEndpointPreference& shared();

  // The remembered URL while it is younger than 120 s at `now` (an entry dated after `now` counts as
  // young); an entry 120 s old or older is removed and nothing is answered.
  std::optional<std::string> preferred(const std::vector<DirectPairingEndpoint>& endpoints, Date now);
  void remember(const std::string& url, const std::vector<DirectPairingEndpoint>& endpoints, Date now);
  void forget(const std::vector<DirectPairingEndpoint>& endpoints);
  // Removes every entry whose list holds any of `urls` (the remembered URL itself plays no part).
  void forget(const std::vector<std::string>& urls);
  void reset();

 private:
  struct Entry {
    std::string url;
    Date at;
  };
  using Key = std::vector<std::string>;
  static Key keyOf(const std::vector<DirectPairingEndpoint>& endpoints);

  std::mutex lock_;
  std::map<Key, Entry> entries_;
};

}  // namespace kestrova
