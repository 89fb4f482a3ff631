/*
 * Keeps one origin's address list in its defaults and decides whether a received list replaces it.
 * A list passes the rules, then the generatedAt comparison, and is then ordered, stripped of
 * repeats and stored, moving the primary endpoint if its address disappeared. The getters check
 * the kind of a stored value, so one of the wrong kind reads as missing.
 */
#include "phone/lan/DirectEndpointListStore.h"

#include <algorithm>

#include "phone/lan/DirectEndpointListRules.h"
#include "core/pairing/DirectPairingURL.h"

namespace kestrova {
namespace {

bool holdsURL(const std::vector<DirectPairingEndpoint>& endpoints, const std::string& url) {
  return std::any_of(endpoints.begin(), endpoints.end(), [&](const auto& endpoint) { return endpoint.url == url; });
}

// Sorts before dropping repeats, so the preferred entry of a repeated URL survives. URLs are
// compared as exact text, so two spellings of one address both stay.
std::vector<DirectPairingEndpoint> orderedWithoutRepeats(const std::vector<DirectPairingEndpoint>& endpoints) {
  std::vector<DirectPairingEndpoint> kept;
  for (const auto& endpoint : DirectPairingEndpoint::ordered(endpoints)) {
    if (!holdsURL(kept, endpoint.url)) kept.push_back(endpoint);
  }
  return kept;
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::vector<DirectPairingEndpoint> DirectEndpointListStore::candidates() const {
  return DirectPairingEndpoint::decodeList(defaults_->data(Keys::candidates));
}

std::optional<std::int64_t> DirectEndpointListStore::generatedAt() const {
  const auto value = defaults_->object(Keys::generatedAt);
  if (!value || !value->isNumber()) return std::nullopt;
  return defaults_->integer(Keys::generatedAt);
}

std::optional<Date> DirectEndpointListStore::lastAttemptAt() const {
  const auto value = defaults_->object(Keys::lastAttemptAt);
  if (!value || !value->isNumber()) return std::nullopt;
  return dates::fromSecondsSince1970(*UserDefaults::numberOf(*value));
}

std::optional<std::string> DirectEndpointListStore::lastResult() const {
  const auto value = defaults_->object(Keys::lastResult);
  if (!value || value->kind() != DefaultsValue::Kind::string) return std::nullopt;
  return defaults_->string(Keys::lastResult);
}

DirectEndpointListRefreshOutcome DirectEndpointListStore::apply(const DirectEndpointList& list) const {
  DirectEndpointListRules::validate(list);
  const auto storedGeneratedAt = generatedAt();
  // With 100 stored, a list dated 100 or 99 is stale and 101 goes on; with no stored number any
  // valid list goes on.
  if (storedGeneratedAt && *storedGeneratedAt >= list.generatedAt) return DirectEndpointListRefreshOutcome::stale();

  const auto fresh = orderedWithoutRepeats(list.endpoints);
  // Read before anything is written, because both the primary check and the changed flag need the
  // previous addresses.
  const auto old = candidates();

  const std::string primary = trimmed(defaults_->string(Keys::primaryURL).value_or(""));
  // Being in the old list shows that the primary came from a list; without that test, an address
  // entered separately would be replaced.
  if (DirectPairingURL::isURL(primary) && holdsURL(old, primary) && !holdsURL(fresh, primary) && !fresh.empty()) {
    defaults_->setString(Keys::primaryURL, fresh.front().url);
  }

  if (const auto encoded = DirectPairingEndpoint::encodeList(fresh)) {
    defaults_->setData(Keys::candidates, *encoded);
  } else {
    defaults_->removeObject(Keys::candidates);
  }
  // Written last: if an earlier write throws, the old generatedAt remains and the same list can be
  // applied again.
  defaults_->setInteger(Keys::generatedAt, list.generatedAt);
  return DirectEndpointListRefreshOutcome::updated(static_cast<std::int64_t>(fresh.size()), fresh != old);
}

void DirectEndpointListStore::resetHistory(UserDefaults& defaults) {
  defaults.removeObject(Keys::generatedAt);
  defaults.removeObject(Keys::lastAttemptAt);
  defaults.removeObject(Keys::lastResult);
}

}  // namespace kestrova
