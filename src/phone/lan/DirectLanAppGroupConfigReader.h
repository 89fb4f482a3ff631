#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "phone/lan/DirectLanAppGroupConfigError.h"
#include "phone/lan/DirectLanAppGroupDefaultsCache.h"
#include "phone/lan/DirectEndpointListStore.h"
#include "phone/lan/DirectLanEndpointConfig.h"
#include "phone/connectivity/NetworkTransferPolicy.h"
#include "phone/connectivity/OriginScope.h"
#include "core/pairing/DirectPairingEndpoint.h"
#include "phone/relay/DirectRelayCredentialsStore.h"
#include "phone/relay/DirectRelayTokenStoring.h"
#include "core/transport/DirectLanPrivateKeyStoring.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/keystore/KeyStore.h"

namespace kestrova {

// The one entry to a paired Mac's configuration on the phone: turns the app group's defaults (one
// origin scope's keys) and the key store into endpoint configurations, asked afresh on every call
// so that a pairing or relay update by any process is seen by the next call. Texts read from the
// defaults are trimmed of white space and line breaks; a missing key reads as "". Checks run in
// the order of the steps below and the first failure is thrown: DirectLanAppGroupConfigError, or
// DirectLanServerTrustPolicyError from validateRequiredPinnedHTTPS (not rewrapped).
//
// The phone's private key and the relay token live in the key store only. An older copy in the
// defaults is moved on first read and then removed; it stays where it is while the key-store write
// fails. Cheap to copy; copies share the defaults cache.
class DirectLanAppGroupConfigReader {
 public:
  // Every configuration may use expensive and constrained paths, with no automatic size limit.
  static NetworkTransferPolicy onDemandTransferPolicy() { return NetworkTransferPolicy::onDemand(); }

  // Without `defaults`: the suite named appGroupIdentifier (none when the name cannot name one);
  // without `scope`: the legacy scope in that app group.
  DirectLanAppGroupConfigReader(std::string appGroupIdentifier, std::shared_ptr<UserDefaults> defaults,
                                std::shared_ptr<DirectLanPrivateKeyStoring> privateKeyStore,
                                std::shared_ptr<DirectRelayTokenStoring> relayTokenStore,
                                std::optional<OriginScope> scope = std::nullopt,
                                const UserDefaultsFolders& folders = UserDefaultsFolders::fromEnvironment());

  // The reader of one origin: its scoped defaults, its key-store accounts of
  // "directLanClientPrivateKey" and "directLanRelayAccessToken" in `keyStore` (without one, the
  // app group's DirectLanPrivateKeyStore::defaultKeyStore).
  static DirectLanAppGroupConfigReader forScope(const OriginScope& scope, std::shared_ptr<KeyStore> keyStore = nullptr,
                                                const UserDefaultsFolders& folders = UserDefaultsFolders::fromEnvironment());
  // The reader for callers that name no origin: the legacy scope over the default key store.
  static DirectLanAppGroupConfigReader standard(const UserDefaultsFolders& folders = UserDefaultsFolders::fromEnvironment());

  // The key store the processes of an app group share: files in "Keychain" of the app group's
  // folder. Nothing when the identifier names no folder.
  static std::shared_ptr<KeyStore> appGroupKeyStore(const std::string& appGroupIdentifier,
                                                    const UserDefaultsFolders& folders = UserDefaultsFolders::fromEnvironment());

  // The primary endpoint without relay: URL (http or https, with host), bearer token (may be
  // empty only with the encrypted transport), encrypted transport when on, the certificate pin.
  DirectLanEndpointConfig endpointConfig() const;
  // The stored candidates merged with the primary endpoint (DirectPairingEndpoint::candidates);
  // unreadable stored candidates count as none.
  std::vector<DirectPairingEndpoint> endpointCandidates() const;
  // The primary endpoint with the relay transport, or nothing when no relay keys are set.
  std::optional<DirectLanEndpointConfig> relayEndpointConfig() const;

  // The flag, or a stored session ID without a bearer token (an older pairing).
  static bool encryptedTransportIsEnabled(const UserDefaults& defaults);

  std::optional<DirectRelayCredentialsStore> relayCredentialsStore() const;
  // The Mac's address list and its refresh history in this origin's defaults; nothing when the
  // app group's defaults cannot be opened.
  std::optional<DirectEndpointListStore> endpointListStore() const;
  const OriginScope& scope() const { return scope_; }
  const std::string& appGroupIdentifier() const { return appGroupIdentifier_; }
  std::shared_ptr<UserDefaults> defaults() const { return cache_ ? cache_->suite() : nullptr; }

 private:
  std::shared_ptr<UserDefaults> snapshotOrThrow() const;
  DirectLanEndpointConfig endpointConfig(const std::shared_ptr<UserDefaults>& defaults) const;
  std::optional<DirectLanEncryptedTransportConfig> encryptedTransportConfig(UserDefaults& defaults) const;
  std::optional<DirectRelayEndpointConfig> relayTransportConfig(const std::shared_ptr<UserDefaults>& defaults) const;

  std::string appGroupIdentifier_;
  std::shared_ptr<DirectLanAppGroupDefaultsCache> cache_;  // nothing when the suite cannot be opened
  std::shared_ptr<DirectLanPrivateKeyStoring> privateKeyStore_;
  std::shared_ptr<DirectRelayTokenStoring> relayTokenStore_;
  OriginScope scope_;
};

}  // namespace kestrova
