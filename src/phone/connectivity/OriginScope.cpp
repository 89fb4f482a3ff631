/*
 * Turns a device identifier into a scope and derives from that scope the names under which one
 * computer's data is stored. Cleaning and cutting happen once, in forOrigin; the later derivations
 * only join the stored domain identifier to fixed text. Each of them first asks isLegacy(),
 * because the legacy scope keeps bare names. Erasing works on the unprefixed suite, where the full
 * keys of several scopes lie side by side.
 */
#include "phone/connectivity/OriginScope.h"

#include "phone/connectivity/OriginScopedUserDefaults.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

// Takes one user-perceived character, which may span several bytes; anything longer than one byte
// is refused, so only ASCII passes.
bool isAllowed(std::string_view character) {
  if (character.size() != 1) return false;
  const char c = character.front();
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

OriginScope OriginScope::legacy() {
  return {std::string(legacyDomainIdentifier), std::string(defaultAppGroupIdentifier)};
}

// Works by character, not by byte, so "a.é" becomes "a--" however many bytes "é" takes.
std::string OriginScope::cleanedDeviceID(std::string_view deviceID) {
  std::string cleaned;
  for (const auto& character : UnicodeText::characters(UnicodeText::wellFormedUtf8(deviceID))) {
    cleaned += isAllowed(character) ? character : std::string("-");
  }
  return cleaned;
}

OriginScope OriginScope::forOrigin(std::string_view deviceID, std::string appGroupIdentifier) {
  std::string cleaned = cleanedDeviceID(deviceID);
  // Every character left is one ASCII byte, so the cut counts bytes.
  if (cleaned.size() > maximumCleanedLength) cleaned.resize(maximumCleanedLength);
  // Only an identifier without characters gets here empty: "**" has already become "--" and stays
  // that.
  if (cleaned.empty()) cleaned = "computer";
  return {std::string(domainIdentifierPrefix) + cleaned, std::move(appGroupIdentifier)};
}

// For "origin-abc" this gives "origin.origin-abc."; the closing dot keeps "origin-abcd" from
// matching.
std::string OriginScope::defaultsKeyPrefix() const {
  return isLegacy() ? std::string() : "origin." + domainIdentifier + ".";
}

std::optional<std::string> OriginScope::routeOriginKey() const {
  if (isLegacy()) return std::nullopt;
  return domainIdentifier;
}

std::string OriginScope::keychainAccount(std::string_view baseAccount) const {
  return isLegacy() ? std::string(baseAccount) : std::string(baseAccount) + "." + domainIdentifier;
}

std::shared_ptr<UserDefaults> OriginScope::defaults(const UserDefaultsFolders& folders) const {
  if (isLegacy()) return UserDefaults::suite(appGroupIdentifier, folders);
  return OriginScopedUserDefaults::make(appGroupIdentifier, defaultsKeyPrefix(), folders);
}

std::filesystem::path OriginScope::containerURL(const std::filesystem::path& base) const {
  return isLegacy() ? base : base / directoryName / domainIdentifier;
}

std::optional<std::filesystem::path> OriginScope::containerURL(const UserDefaultsFolders& folders) const {
  const auto container = folders.appGroupContainer(appGroupIdentifier);
  if (!container) return std::nullopt;
  return containerURL(*container);
}

void OriginScope::removeAllScopedDefaults(const std::vector<std::string>& otherDomainIdentifiers,
                                          const UserDefaultsFolders& folders) const {
  if (isLegacy()) return;
  const auto suite = UserDefaults::suite(appGroupIdentifier, folders);
  if (!suite) return;
  const std::string prefix = defaultsKeyPrefix();
  std::vector<std::string> nestedPrefixes;
  for (const auto& other : otherDomainIdentifiers) {
    // Without this skip the scope's own prefix would count as nested and no key would be removed.
    if (other == domainIdentifier) continue;
    std::string otherPrefix = "origin." + other + ".";
    // With this scope "x" and another "x.y", "origin.x.y." starts with "origin.x.", so its keys
    // need shielding below.
    if (otherPrefix.starts_with(prefix)) nestedPrefixes.push_back(std::move(otherPrefix));
  }
  for (const auto& [key, value] : suite->dictionaryRepresentation()) {
    if (!key.starts_with(prefix)) continue;
    bool nested = false;
    for (const auto& nestedPrefix : nestedPrefixes) nested = nested || key.starts_with(nestedPrefix);
    if (!nested) suite->removeObject(key);
  }
}

}  // namespace kestrova
