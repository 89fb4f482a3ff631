#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "phone/connectivity/OriginRecord.h"
#include "phone/connectivity/OriginRegistryError.h"
#include "phone/connectivity/OriginScope.h"
#include "platform/defaults/UserDefaults.h"

namespace kestrova {

// The computers this phone is paired with, at most five, kept as one JSON list (UTF-8 bytes, a
// data value) under "originRegistry.v1" in the app group's plain suite, which the app and its
// extensions share. No cache and no lock: every call reads the list afresh and every change writes
// it whole, so two processes changing it at once can lose one change. Registry order: the legacy
// record first, then by addedAt, ties in stored order. Texts compare under canonical equivalence.
class OriginRegistry {
 public:
  static constexpr std::string_view defaultsKey = "originRegistry.v1";

  // `defaults` must be the plain suite, not a scoped view.
  OriginRegistry(std::shared_ptr<UserDefaults> defaults, std::string appGroupIdentifier)
      : defaults_(std::move(defaults)), appGroupIdentifier_(std::move(appGroupIdentifier)) {}

  // Nothing when the suite cannot be opened.
  static std::optional<OriginRegistry> appGroup(const std::string& identifier,
                                                const UserDefaultsFolders& folders = UserDefaultsFolders::fromEnvironment());

  const std::string& appGroupIdentifier() const { return appGroupIdentifier_; }

  // An absent or undecodable list (one bad record spoils all) reads as empty.
  std::vector<OriginRecord> records() const;
  std::optional<OriginRecord> record(std::string_view deviceID) const;
  std::optional<OriginRecord> recordForDomainIdentifier(std::string_view domainIdentifier) const;
  // The legacy scope always first, then every other record's scope in registry order.
  std::vector<OriginScope> scopes() const;

  // The scope for a computer about to be paired: the legacy scope for the first one, a known
  // computer's own scope (even with the list full), else a fresh "origin-" scope made unique by
  // "-2", "-3", ... Throws OriginRegistryError::tooManyOrigins(5) for a sixth computer. Stores nothing.
  // Where the cleaned identifier is too long for a suffix to survive the 96-character cut, the
  // identifier is cut shorter so the suffix does, and the search always ends.
  OriginScope scopeForPairing(std::string_view deviceID) const;

  // Replaces every record with the same domain identifier; no limit applies here.
  void upsert(const OriginRecord& record);
  // Drops the domain identifier's records and saves, even when none was dropped. Leaves the scope's
  // defaults and files alone.
  void remove(std::string_view domainIdentifier);

  // Turns an old single-computer pairing (bare display name, endpoint list and device identifier
  // keys) into the legacy record, once: nothing when a legacy record exists, the trimmed name is
  // empty or no endpoint decodes. The record is never later than any other. Leaves the bare keys.
  std::optional<OriginRecord> migrateLegacyPairingIfNeeded(Date now);

 private:
  void save(std::vector<OriginRecord> records);

  std::shared_ptr<UserDefaults> defaults_;
  std::string appGroupIdentifier_;
};

}  // namespace kestrova
