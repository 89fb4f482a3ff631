/*
 * Keeps the list of paired computers in the shared defaults and picks the scope a new pairing will
 * use. Changes run as read, edit and write back: records() decodes and sorts the list, the caller
 * edits its own copy, and save() sorts and stores it whole. scopeForPairing() only proposes a
 * scope, so the computer is not registered until upsert() is called.
 * migrateLegacyPairingIfNeeded() builds a record from the older single-computer keys and stores it
 * the same way.
 */
#include "phone/connectivity/OriginRegistry.h"

#include <algorithm>

#include "phone/lan/DirectLanAppGroupConfigKeys.h"
#include "core/pairing/DirectPairingEndpoint.h"
#include "platform/json/Json.h"
#include "platform/unicode/UnicodeText.h"
#include "platform/unicode/WhitespaceText.h"

namespace kestrova {
namespace {

// Shared by records() and save(), which must agree on the format for the list to be read back.
JsonFormat storedFormat() {
  JsonFormat format;
  format.dates = JsonDateStyle::secondsSince2001;
  format.sortedKeys = false;
  return format;
}

// Equal bytes settle most lookups without normalizing; otherwise "é" as one code point matches "e"
// followed by a combining accent.
bool canonicallyEqual(std::string_view left, std::string_view right) {
  return left == right || UnicodeText::nfc(left) == UnicodeText::nfc(right);
}

std::vector<OriginRecord> ordered(std::vector<OriginRecord> records) {
  std::stable_sort(records.begin(), records.end(), [](const OriginRecord& left, const OriginRecord& right) {
    const bool leftLegacy = left.domainIdentifier == OriginScope::legacyDomainIdentifier;
    const bool rightLegacy = right.domainIdentifier == OriginScope::legacyDomainIdentifier;
    // The legacy record leads whatever its date: with legacy added at 300 and others at 100 and
    // 200, the order is legacy, 100, 200.
    if (leftLegacy != rightLegacy) return leftLegacy;
    return left.addedAt < right.addedAt;
  });
  return records;
}

// The candidate for the n-th try (n >= 2): the device identifier with "-n" put behind it before
// the cleaning and the cut, unless the cut would eat into the suffix; then the cleaned identifier
// alone is cut short enough to keep the suffix whole.
OriginScope numberedCandidate(std::string_view deviceID, int number, const std::string& appGroupIdentifier) {
  const std::string suffix = "-" + std::to_string(number);
  const std::string suffixed = std::string(deviceID) + suffix;
  if (OriginScope::cleanedDeviceID(suffixed).size() <= OriginScope::maximumCleanedLength) {
    return OriginScope::forOrigin(suffixed, appGroupIdentifier);
  }
  std::string cleaned = OriginScope::cleanedDeviceID(deviceID);
  // With the 96-character cut, "-2" leaves at most 94 characters of the identifier and "-10" at
  // most 93, so identifier and suffix together still fit.
  cleaned.resize(std::min(cleaned.size(), OriginScope::maximumCleanedLength - suffix.size()));
  return {std::string(OriginScope::domainIdentifierPrefix) + cleaned + suffix, appGroupIdentifier};
}

}  // namespace

std::optional<OriginRegistry> OriginRegistry::appGroup(const std::string& identifier, const UserDefaultsFolders& folders) {
  auto suite = UserDefaults::suite(identifier, folders);
  if (!suite) return std::nullopt;
  return OriginRegistry(std::move(suite), identifier);
}

std::vector<OriginRecord> OriginRegistry::records() const {
  const auto stored = defaults_->data(defaultsKey);
  if (!stored) return {};
  try {
    return ordered(Json::decode<std::vector<OriginRecord>>(textOf(*stored), storedFormat()));
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<OriginRecord> OriginRegistry::record(std::string_view deviceID) const {
  for (auto& record : records()) {
    // The list is a fresh copy that lives as long as the loop, so moving the match out changes
    // nothing stored.
    if (canonicallyEqual(record.deviceID, deviceID)) return std::move(record);
  }
  return std::nullopt;
}

std::optional<OriginRecord> OriginRegistry::recordForDomainIdentifier(std::string_view domainIdentifier) const {
  for (auto& record : records()) {
    if (canonicallyEqual(record.domainIdentifier, domainIdentifier)) return std::move(record);
  }
  return std::nullopt;
}

std::vector<OriginScope> OriginRegistry::scopes() const {
  std::vector<OriginScope> scopes{{std::string(OriginScope::legacyDomainIdentifier), appGroupIdentifier_}};
  for (const auto& record : records()) {
    // The legacy scope is already in the result, even when no legacy record exists; a legacy
    // record is skipped here so that it does not appear twice.
    if (record.domainIdentifier != OriginScope::legacyDomainIdentifier) scopes.push_back(record.scope(appGroupIdentifier_));
  }
  return scopes;
}

OriginScope OriginRegistry::scopeForPairing(std::string_view deviceID) const {
  const auto list = records();
  if (list.empty()) return {std::string(OriginScope::legacyDomainIdentifier), appGroupIdentifier_};
  // A migrated record may have an empty device identifier. Without this test, another computer
  // with an empty identifier would match it and be given its scope. The lookup also has to precede
  // the limit check, or a known computer could not be paired again once the list is full.
  if (!deviceID.empty()) {
    for (const auto& record : list) {
      if (canonicallyEqual(record.deviceID, deviceID)) return record.scope(appGroupIdentifier_);
    }
  }
  if (list.size() >= OriginScope::maximumOriginCount) {
    throw OriginRegistryError::tooManyOrigins(static_cast<std::int64_t>(OriginScope::maximumOriginCount));
  }
  const auto taken = [&](const OriginScope& candidate) {
    return std::any_of(list.begin(), list.end(), [&](const OriginRecord& record) {
      return canonicallyEqual(record.domainIdentifier, candidate.domainIdentifier);
    });
  };
  OriginScope candidate = OriginScope::forOrigin(deviceID, appGroupIdentifier_);
  // At most five records can be taken, so at most five more candidates are tried.
  for (int number = 2; taken(candidate); ++number) candidate = numberedCandidate(deviceID, number, appGroupIdentifier_);
  return candidate;
}

void OriginRegistry::upsert(const OriginRecord& record) {
  auto list = records();
  std::erase_if(list, [&](const OriginRecord& existing) {
    return canonicallyEqual(existing.domainIdentifier, record.domainIdentifier);
  });
  // A replaced record moves to the end, so it sorts after others with the same addedAt. A record
  // whose domain identifier has changed is added beside the old one.
  list.push_back(record);
  save(std::move(list));
}

void OriginRegistry::remove(std::string_view domainIdentifier) {
  auto list = records();
  std::erase_if(list, [&](const OriginRecord& existing) {
    return canonicallyEqual(existing.domainIdentifier, domainIdentifier);
  });
  save(std::move(list));
}

std::optional<OriginRecord> OriginRegistry::migrateLegacyPairingIfNeeded(Date now) {
  auto list = records();
  for (const auto& record : list) {
    if (record.domainIdentifier == OriginScope::legacyDomainIdentifier) return std::nullopt;
  }
  const std::string name =
      WhitespaceText::trimmed(defaults_->string(DirectLanAppGroupConfigKeys::pairedMacDisplayName).value_or(""));
  std::size_t endpointCount = 0;
  if (const auto candidates = defaults_->data(DirectLanAppGroupConfigKeys::endpointCandidates)) {
    try {
      // Only the count matters here; the endpoints themselves are not put into the record.
      endpointCount = Json::decode<std::vector<DirectPairingEndpoint>>(textOf(*candidates), JsonFormat{}).size();
    } catch (const std::exception&) {
      endpointCount = 0;
    }
  }
  if (name.empty() || endpointCount == 0) return std::nullopt;
  const std::string deviceID =
      WhitespaceText::trimmed(defaults_->string(DirectLanAppGroupConfigKeys::macDeviceID).value_or(""));
  Date addedAt = now;
  // Takes the earliest date known: with now at 500 and records at 300 and 400, the legacy record
  // gets 300.
  for (const auto& record : list) addedAt = std::min(addedAt, record.addedAt);
  // Passing no kind lets the device identifier decide, so an old pairing without one becomes a
  // mac.
  auto record = OriginRecord::make(std::string(OriginScope::legacyDomainIdentifier), deviceID, name, std::nullopt, addedAt);
  list.push_back(record);
  save(std::move(list));
  return record;
}

void OriginRegistry::save(std::vector<OriginRecord> records) {
  // Sorting before the write makes the stored order the registry order, which later stable sorts
  // keep for equal dates.
  const std::string text = Json::encode(ordered(std::move(records)), storedFormat());
  defaults_->setData(defaultsKey, bytesOf(text));
}

}  // namespace kestrova
