#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "phone/lan/DirectEndpointListRefreshOutcome.h"
#include "core/pairing/DirectEndpointList.h"
#include "core/pairing/DirectPairingEndpoint.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/time/Date.h"

namespace kestrova {

// The phone's copy of a Mac's address list and its refresh history, in the defaults of one origin
// (as the configuration reader gives them). A plain value: the defaults serialise their own accesses,
// so every process of the app group shares what one of them stores.
class DirectEndpointListStore {
 public:
  struct Keys {
    static constexpr std::string_view candidates = "directLanEndpointCandidates";
    static constexpr std::string_view generatedAt = "directLanEndpointListGeneratedAt";
    static constexpr std::string_view lastAttemptAt = "directLanEndpointListLastAttemptAt";
    static constexpr std::string_view lastResult = "directLanEndpointListLastResult";
    static constexpr std::string_view primaryURL = "directLanEndpointURL";
  };

  explicit DirectEndpointListStore(std::shared_ptr<UserDefaults> defaults) : defaults_(std::move(defaults)) {}

  // The stored addresses; none when the key is missing or does not decode.
  std::vector<DirectPairingEndpoint> candidates() const;
  // The stored list's generatedAt when it is a number.
  std::optional<std::int64_t> generatedAt() const;
  // When the last refresh began (seconds since 1970 as a number), written by the refresher.
  std::optional<Date> lastAttemptAt() const;
  // The last refresh's summary, written by the refresher.
  std::optional<std::string> lastResult() const;

  // Stores a valid list that is newer than the stored one (an equal generatedAt is not newer:
  // stale, nothing written). The stored addresses are the list's, lan before public, one per URL
  // (the first after that ordering wins). When the primary endpoint was one of the old addresses
  // and the new ones drop it, the primary moves to the first new address; a primary that never was
  // an address is left alone. Throws DirectEndpointListError::invalidList and writes nothing for a
  // list the rules refuse.
  DirectEndpointListRefreshOutcome apply(const DirectEndpointList& list) const;

  // Forgets generatedAt, the last attempt and the last result but keeps the addresses: the next
  // list is accepted whatever its generatedAt and the next refresh is not held back.
  static void resetHistory(UserDefaults& defaults);

  const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }

 private:
  std::shared_ptr<UserDefaults> defaults_;
};

}  // namespace kestrova
