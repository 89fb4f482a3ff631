#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/defaults/UserDefaults.h"

namespace kestrova {

// Which paired computer a setting belongs to. Every per-computer name derives from it: defaults
// keys, key-store accounts, folders in the app group's container and remembered routes. The first
// computer lives in the legacy scope "personal-mac", whose names are the bare ones; every other
// computer's names carry its domain identifier ("origin-" and its cleaned device identifier).
struct OriginScope {
  static constexpr std::string_view legacyDomainIdentifier = "personal-mac";
  static constexpr std::string_view domainIdentifierPrefix = "origin-";
  static constexpr std::string_view directoryName = "Origins";
  static constexpr std::size_t maximumOriginCount = 5;
  static constexpr std::string_view defaultAppGroupIdentifier = "group.com.norrit.tovrel";
  // Characters of the cleaned device identifier, before "origin-" is put in front.
  static constexpr std::size_t maximumCleanedLength = 96;

  std::string domainIdentifier;
  std::string appGroupIdentifier;

  friend bool operator==(const OriginScope&, const OriginScope&) = default;

  // "personal-mac" in the default app group.
  static OriginScope legacy();

  // "origin-" followed by the device identifier with every user-perceived character outside
  // [A-Za-z0-9_-] replaced by one "-", cut to 96 characters; "computer" stands in for an empty
  // identifier. Looks at no other computer: keeping scopes apart is the registry's job.
  static OriginScope forOrigin(std::string_view deviceID, std::string appGroupIdentifier);
  // The cleaning alone, uncut.
  static std::string cleanedDeviceID(std::string_view deviceID);

  bool isLegacy() const { return domainIdentifier == legacyDomainIdentifier; }
  // "" for the legacy scope, else "origin." + domain identifier + ".".
  std::string defaultsKeyPrefix() const;
  // Nothing for the legacy scope, else the domain identifier.
  std::optional<std::string> routeOriginKey() const;
  // The base name for the legacy scope, else base + "." + domain identifier.
  std::string keychainAccount(std::string_view baseAccount) const;

  // The app group's suite itself for the legacy scope, else a view of it that prefixes every key
  // (OriginScopedUserDefaults). Nothing when the suite cannot be opened.
  std::shared_ptr<UserDefaults> defaults(const UserDefaultsFolders& folders = UserDefaultsFolders::fromEnvironment()) const;

  // The base folder for the legacy scope, else base/Origins/<domain identifier>.
  std::filesystem::path containerURL(const std::filesystem::path& base) const;
  // The same inside the app group's container (<data folder>/<app group>); nothing when the app
  // group's name cannot name a folder.
  std::optional<std::filesystem::path> containerURL(const UserDefaultsFolders& folders) const;

  // Erases this scope's keys from the suite, keeping the keys of other scopes whose prefixes begin
  // with this one's ("origin.x.y." inside "origin.x."). Does nothing for the legacy scope or a suite
  // that cannot be opened. `otherDomainIdentifiers` may include this scope's own.
  void removeAllScopedDefaults(const std::vector<std::string>& otherDomainIdentifiers,
                               const UserDefaultsFolders& folders = UserDefaultsFolders::fromEnvironment()) const;
};

}  // namespace kestrova

template <>
struct std::hash<kestrova::OriginScope> {
  size_t operator()(const kestrova::OriginScope& scope) const noexcept {
    const size_t first = std::hash<std::string>{}(scope.domainIdentifier);
    return first ^ (std::hash<std::string>{}(scope.appGroupIdentifier) + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
  }
};
