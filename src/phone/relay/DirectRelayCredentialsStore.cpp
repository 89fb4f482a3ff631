/*
 * Keeps relay credentials in two places, the token in the token store and the rest in the scope's
 * defaults. save writes both and records a lifetime, from which the expiry and refresh questions
 * are answered. A token set by hand has no lifetime, so it counts neither as expired nor as due
 * for refresh. Writes go to the token store first, so a failure there leaves the defaults
 * describing the earlier state.
 */
#include "phone/relay/DirectRelayCredentialsStore.h"

#include <algorithm>
#include <cmath>

#include "phone/relay/DirectRelayCredentialRules.h"
#include "phone/relay/DirectRelayTokenKeychainStore.h"
#include "core/transport/DirectLanPrivateKeyStore.h"
#include "platform/unicode/WhitespaceText.h"

namespace kestrova {
namespace {

// A stored count of seconds: integers as they are, other numbers truncated when they fit.
std::optional<std::int64_t> storedSeconds(const std::optional<DefaultsValue>& value) {
  if (!value) return std::nullopt;
  if (const auto* integer = value->as<std::int64_t>()) return *integer;
  if (const auto* real = value->as<double>()) {
    // Both bounds are exact as doubles, and the upper one is excluded because it is one past the
    // largest int64. NaN fails both comparisons. Casting a value outside this range would be
    // undefined behaviour; 1700.9 gives 1700.
    if (*real >= -9223372036854775808.0 && *real < 9223372036854775808.0) return static_cast<std::int64_t>(*real);
  }
  return std::nullopt;
}

// Far enough from the ends of a Date's range that converting never overflows.
constexpr std::int64_t maximumDateSeconds = 253'402'300'799;

}  // namespace

std::optional<DirectRelayCredentialsStore> DirectRelayCredentialsStore::forScope(const OriginScope& scope,
                                                                                 std::shared_ptr<KeyStore> keyStore,
                                                                                 const UserDefaultsFolders& folders) {
  auto defaults = scope.defaults(folders);
  if (!defaults) return std::nullopt;
  auto tokenStore = std::make_shared<DirectRelayTokenKeychainStore>(std::move(keyStore), scope.keychainAccount(tokenAccount),
                                                                    DirectLanPrivateKeyStore::defaultSharedAccessGroup());
  return DirectRelayCredentialsStore(std::move(defaults), std::move(tokenStore));
}

// Although const, this can write: it clears or moves the old copy in the defaults. A failed token
// read is handled like a missing token, so the old copy can still answer.
std::optional<std::string> DirectRelayCredentialsStore::relayAccessToken() const {
  std::optional<std::string> stored;
  try {
    stored = tokenStore_->readRelayToken();
  } catch (const std::exception&) {
    stored.reset();
  }
  if (stored && !stored->empty()) {
    if (defaults_->object(Keys::legacyAccessToken)) defaults_->removeObject(Keys::legacyAccessToken);
    return stored;
  }
  const std::string legacy = WhitespaceText::trimmed(defaults_->string(Keys::legacyAccessToken).value_or(""));
  if (legacy.empty()) return std::nullopt;
  try {
    // The order matters: the old copy is removed after the write has succeeded, so a throw cannot
    // lose the token.
    tokenStore_->writeRelayToken(legacy);
    defaults_->removeObject(Keys::legacyAccessToken);
  } catch (const std::exception&) {
    // The copy stays in the defaults until a later read can move it.
  }
  return legacy;
}

void DirectRelayCredentialsStore::setRelayAccessToken(std::string_view token) const {
  const std::string trimmed = WhitespaceText::trimmed(token);
  // Returning early keeps the lifetime when the same token is set again, so credentials issued by
  // the Mac stay refreshable.
  if (trimmed == relayAccessToken().value_or("")) return;
  if (trimmed.empty()) {
    tokenStore_->deleteRelayToken();
  } else {
    tokenStore_->writeRelayToken(trimmed);
  }
  defaults_->removeObject(Keys::legacyAccessToken);
  // The lifetime belonged to the replaced token. Left in place, it would make the new one look
  // expired or due at the wrong time.
  defaults_->removeObject(Keys::tokenIssuedAt);
  defaults_->removeObject(Keys::tokenExpiresAt);
}

std::int64_t DirectRelayCredentialsStore::protocolVersion() const {
  // A stored value below 1, such as 0, reads as 1.
  return std::max<std::int64_t>(1, defaults_->integer(Keys::protocolVersion));
}

void DirectRelayCredentialsStore::save(const DirectRelayCredentials& credentials, Date now) const {
  tokenStore_->writeRelayToken(credentials.relayToken);
  const std::int64_t nowSeconds = DirectRelayCredentialRules::wholeSeconds(now);
  const auto claimed = DirectRelayCredentialRules::tokenIssuedAt(credentials.relayToken);
  // With expiry 2000 and now 1500, a claim of 1200 is kept, 1800 is cut to 1500, and 2000 is
  // rejected in favour of 1500. Keeping 1200 makes the refresh due at 1200 + 800 / 2 = 1600.
  const std::int64_t issuedAt = claimed && *claimed < credentials.expiresAt ? std::min(*claimed, nowSeconds) : nowSeconds;
  defaults_->setString(Keys::relayBaseURL, credentials.relayBaseURL);
  defaults_->setString(Keys::tunnelID, credentials.tunnelID);
  defaults_->setString(Keys::targetDeviceID, credentials.targetDeviceID);
  defaults_->setInteger(Keys::protocolVersion, credentials.protocolVersion);
  defaults_->setInteger(Keys::tokenIssuedAt, issuedAt);
  defaults_->setInteger(Keys::tokenExpiresAt, credentials.expiresAt);
  defaults_->removeObject(Keys::legacyAccessToken);
}

std::optional<std::pair<std::int64_t, std::int64_t>> DirectRelayCredentialsStore::tokenLifetime() const {
  const auto issuedAt = storedSeconds(defaults_->object(Keys::tokenIssuedAt));
  const auto expiresAt = storedSeconds(defaults_->object(Keys::tokenExpiresAt));
  // Half a lifetime counts as none, so callers never compute with a missing end.
  if (!issuedAt || !expiresAt) return std::nullopt;
  return std::make_pair(*issuedAt, *expiresAt);
}

std::optional<Date> DirectRelayCredentialsStore::tokenExpiresAt() const {
  const auto lifetime = tokenLifetime();
  if (!lifetime) return std::nullopt;
  // The clamp applies to the Date alone; isTokenExpired and needsRefresh work on the stored
  // seconds.
  return dates::fromWholeSeconds(std::clamp(lifetime->second, -maximumDateSeconds, maximumDateSeconds));
}

bool DirectRelayCredentialsStore::isTokenExpired(Date now) const {
  const auto lifetime = tokenLifetime();
  // The expiry second itself counts as expired, as it does in validate.
  return lifetime && lifetime->second <= DirectRelayCredentialRules::wholeSeconds(now);
}

bool DirectRelayCredentialsStore::needsRefresh(Date now) const {
  const auto lifetime = tokenLifetime();
  return lifetime && DirectRelayCredentialRules::needsRefresh(lifetime->first, lifetime->second, now);
}

}  // namespace kestrova
