#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "phone/connectivity/OriginScope.h"
#include "core/relay/DirectRelayCredentials.h"
#include "phone/relay/DirectRelayTokenStoring.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/keystore/KeyStore.h"
#include "platform/time/Date.h"

namespace kestrova {

// The phone's stored relay credentials for one paired Mac: the token in the key store, everything
// else in the scope's defaults. The token never goes into the defaults; an old copy found there
// (its former place) is moved into the key store on first read.
class DirectRelayCredentialsStore {
 public:
  struct Keys {
    static constexpr std::string_view relayBaseURL = "directLanRelayBaseURL";
    static constexpr std::string_view tunnelID = "directLanRelayTunnelID";
    static constexpr std::string_view targetDeviceID = "directLanRelayTargetDeviceID";
    static constexpr std::string_view protocolVersion = "directLanRelayProtocolVersion";
    static constexpr std::string_view tokenIssuedAt = "directLanRelayTokenIssuedAt";
    static constexpr std::string_view tokenExpiresAt = "directLanRelayTokenExpiresAt";
    static constexpr std::string_view legacyAccessToken = "directLanRelayAccessToken";
  };
  static constexpr std::string_view tokenAccount = "directLanRelayAccessToken";

  DirectRelayCredentialsStore(std::shared_ptr<UserDefaults> defaults, std::shared_ptr<DirectRelayTokenStoring> tokenStore)
      : defaults_(std::move(defaults)), tokenStore_(std::move(tokenStore)) {}

  // The scope's store: its defaults, and its token under the scope's account of
  // "directLanRelayAccessToken" in `keyStore`. Nothing when the scope's suite cannot be opened.
  static std::optional<DirectRelayCredentialsStore> forScope(
      const OriginScope& scope, std::shared_ptr<KeyStore> keyStore,
      const UserDefaultsFolders& folders = UserDefaultsFolders::fromEnvironment());

  // The key store's token, or the defaults' old copy trimmed (moved into the key store; when that
  // write fails the copy stays where it is). A failed key-store read counts as no token. Never throws.
  std::optional<std::string> relayAccessToken() const;

  // Sets a token of the user's own (trimmed; empty deletes it) and forgets any lifetime. Nothing
  // changes when it equals the current token. Key-store failures are thrown before the defaults change.
  void setRelayAccessToken(std::string_view token) const;

  // The stored version, at least 1.
  std::int64_t protocolVersion() const;

  // Token first (a failure is thrown and nothing else written), then base URL, tunnel, target,
  // version, issue time and expiry, then the old defaults copy removed. The issue time is the
  // token's own claim when it is before the expiry and not later than now; else now. Validates nothing.
  void save(const DirectRelayCredentials& credentials, Date now) const;

  // (issuedAt, expiresAt) when both are stored as numbers.
  std::optional<std::pair<std::int64_t, std::int64_t>> tokenLifetime() const;
  std::optional<Date> tokenExpiresAt() const;
  bool hasMacIssuedCredentials() const { return tokenLifetime().has_value(); }
  bool isTokenExpired(Date now) const;
  bool needsRefresh(Date now) const;

  const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }

 private:
  std::shared_ptr<UserDefaults> defaults_;
  std::shared_ptr<DirectRelayTokenStoring> tokenStore_;
};

}  // namespace kestrova
