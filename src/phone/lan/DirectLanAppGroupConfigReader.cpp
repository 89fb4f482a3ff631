/*
 * Reads one paired computer's settings from app group defaults and the key stores and builds the
 * phone's connection configurations from them. Public reads take a snapshot of the defaults and
 * pass it through the private helpers, which trim each text and throw a specific error for the
 * first missing or malformed value. The direct configuration is the base: the relay configuration
 * adds a relay transport to it, and the candidate list starts from its URL. Reading can also
 * write, since an old private key found in the defaults is moved to the key store.
 */
#include "phone/lan/DirectLanAppGroupConfigReader.h"

#include <algorithm>

#include "phone/lan/DirectLanAppGroupConfigKeys.h"
#include "phone/relay/DirectRelayTokenKeychainStore.h"
#include "core/transport/DirectLanPrivateKeyStore.h"
#include "core/transport/DirectMacIdentity.h"
#include "platform/encoding/Base64.h"
#include "platform/keystore/FileKeyStore.h"
#include "platform/net/URLComponents.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

using Keys = DirectLanAppGroupConfigKeys;
using RelayKeys = DirectRelayCredentialsStore::Keys;
// The older place of the phone's key in the defaults: the same text as its key-store account.
constexpr std::string_view legacyClientPrivateKeyKey = DirectLanPrivateKeyStore::clientPrivateKeyAccount;

std::string trimmedConfigText(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

// A missing key and a text of only blanks both come back empty, so callers need just one test for
// "not set".
std::string read(const UserDefaults& defaults, std::string_view key) {
  return trimmedConfigText(defaults.string(key).value_or(""));
}

// http or https with a host; the text itself is kept as the URL.
bool isWebURL(const std::string& text) {
  // Scheme and host are both needed, so "example.com" without a scheme is refused. The scheme is
  // compared in lower case, so "HTTPS" passes.
  const auto components = URLComponents::parse(text);
  if (!components || components->scheme.empty() || !components->host || components->host->empty()) return false;
  const std::string scheme = UnicodeText::lowercased(components->scheme);
  return scheme == "http" || scheme == "https";
}

}  // namespace

// Without a scope the reader takes the legacy domain in the given app group. The scope initialiser
// reads appGroupIdentifier_, so that member must be declared before scope_ in the class.
DirectLanAppGroupConfigReader::DirectLanAppGroupConfigReader(std::string appGroupIdentifier,
                                                             std::shared_ptr<UserDefaults> defaults,
                                                             std::shared_ptr<DirectLanPrivateKeyStoring> privateKeyStore,
                                                             std::shared_ptr<DirectRelayTokenStoring> relayTokenStore,
                                                             std::optional<OriginScope> scope,
                                                             const UserDefaultsFolders& folders)
    : appGroupIdentifier_(std::move(appGroupIdentifier)),
      privateKeyStore_(std::move(privateKeyStore)),
      relayTokenStore_(std::move(relayTokenStore)),
      scope_(scope ? std::move(*scope) : OriginScope{std::string(OriginScope::legacyDomainIdentifier), appGroupIdentifier_}) {
  if (!defaults) defaults = UserDefaults::suite(appGroupIdentifier_, folders);
  // If no defaults can be opened the cache stays null and construction still succeeds; the
  // configuration reads then throw missingAppGroupDefaults, while the store getters return
  // nothing.
  if (defaults) cache_ = std::make_shared<DirectLanAppGroupDefaultsCache>(std::move(defaults));
}

// Wires a reader for one scope. The private key and the relay token share one key store and access
// group, and their account names come from the scope, as do the defaults.
DirectLanAppGroupConfigReader DirectLanAppGroupConfigReader::forScope(const OriginScope& scope,
                                                                      std::shared_ptr<KeyStore> keyStore,
                                                                      const UserDefaultsFolders& folders) {
  if (!keyStore) keyStore = DirectLanPrivateKeyStore::defaultKeyStore(folders);
  auto defaults = scope.defaults(folders);
  if (!defaults) defaults = UserDefaults::suite(scope.appGroupIdentifier, folders);
  const auto accessGroup = DirectLanPrivateKeyStore::defaultSharedAccessGroup();
  return DirectLanAppGroupConfigReader(
      scope.appGroupIdentifier, std::move(defaults),
      std::make_shared<DirectLanPrivateKeyStore>(keyStore, std::string(DirectLanPrivateKeyStore::service),
                                                 scope.keychainAccount(DirectLanPrivateKeyStore::clientPrivateKeyAccount),
                                                 accessGroup),
      std::make_shared<DirectRelayTokenKeychainStore>(
          keyStore, scope.keychainAccount(DirectLanPrivateKeyStore::relayAccessTokenAccount), accessGroup),
      scope, folders);
}

std::shared_ptr<KeyStore> DirectLanAppGroupConfigReader::appGroupKeyStore(const std::string& appGroupIdentifier,
                                                                          const UserDefaultsFolders& folders) {
  const auto container = folders.appGroupContainer(appGroupIdentifier);
  // Null means the group has no container. Passed on to forScope, it selects the default key
  // store.
  if (!container) return nullptr;
  // The same folder as DirectLanPrivateKeyStore::defaultKeyStoreFolder for the standard group.
  return std::make_shared<FileKeyStore>(*container / "Keychain");
}

DirectLanAppGroupConfigReader DirectLanAppGroupConfigReader::standard(const UserDefaultsFolders& folders) {
  return forScope(OriginScope::legacy(), nullptr, folders);
}

// Callers fetch this once and hand it to the helpers, so the parts of one configuration come from
// the same object.
std::shared_ptr<UserDefaults> DirectLanAppGroupConfigReader::snapshotOrThrow() const {
  if (!cache_) throw DirectLanAppGroupConfigError::missingAppGroupDefaults(appGroupIdentifier_);
  return cache_->snapshot();
}

// The explicit flag wins. Without it, a session ID and no bearer token mean a sealed pairing; with
// both a token and a session ID stored, transport stays off until the flag is set.
bool DirectLanAppGroupConfigReader::encryptedTransportIsEnabled(const UserDefaults& defaults) {
  if (defaults.boolValue(Keys::encryptedTransportEnabled)) return true;
  return read(defaults, Keys::bearerToken).empty() && !read(defaults, Keys::encryptedSessionID).empty();
}

// Gives nothing when encrypted transport is off, but once it is on, an incomplete pairing throws
// instead of falling back to none. The IDs are checked before the key store is touched, so a
// missing ID is reported first and no key is moved for such a pairing.
std::optional<DirectLanEncryptedTransportConfig> DirectLanAppGroupConfigReader::encryptedTransportConfig(
    UserDefaults& defaults) const {
  using Error = DirectLanAppGroupConfigError;
  if (!encryptedTransportIsEnabled(defaults)) return std::nullopt;
  const std::string sessionID = read(defaults, Keys::encryptedSessionID);
  const std::string macDeviceID = read(defaults, Keys::macDeviceID);
  if (sessionID.empty()) throw Error::of(Error::Case::missingEncryptedSessionID);
  if (macDeviceID.empty()) throw Error::of(Error::Case::missingMacDeviceID);
  const std::string clientDeviceID = read(defaults, Keys::clientDeviceID);
  if (clientDeviceID.empty()) throw Error::of(Error::Case::missingClientDeviceID);

  std::optional<Bytes> key;
  try {
    // No key and a failing key store are different: an exception ends the read here, and only an
    // empty optional leads to the older copy in the defaults.
    key = privateKeyStore_->readPrivateKeyRawRepresentation();
  } catch (const std::exception& error) {
    throw Error::privateKeyUnavailable(error.what());
  }
  if (!key) {
    // An older pairing kept the key in the defaults; it moves to the key store once, and leaves
    // the defaults only after the key store holds it.
    const auto legacy = Base64::decode(read(defaults, legacyClientPrivateKeyKey));
    // Text that is missing, not Base64 or decodes to no bytes ends here, before anything is
    // written to the key store.
    if (!legacy || legacy->empty()) throw Error::of(Error::Case::invalidClientPrivateKey);
    try {
      // If this write throws, the copy in the defaults is untouched and a later read can try the
      // move again.
      privateKeyStore_->writePrivateKeyRawRepresentation(*legacy);
    } catch (const std::exception& error) {
      throw Error::privateKeyUnavailable(error.what());
    }
    defaults.removeObject(legacyClientPrivateKeyKey);
    key = legacy;
  } else if (defaults.object(legacyClientPrivateKeyKey)) {
    // Another process moved the key while this one was reading: the store holds it, so the copy goes.
    defaults.removeObject(legacyClientPrivateKeyKey);
  }
  // Catches a key store entry that exists but holds no bytes; the older copy was already checked
  // above.
  if (key->empty()) throw Error::of(Error::Case::invalidClientPrivateKey);

  std::optional<Bytes> macPublicKey;
  // The key is optional, but text that is present must decode to exactly 64 bytes, which is 88
  // Base64 characters with padding. A bad value throws rather than being treated as absent.
  if (const std::string text = read(defaults, Keys::macPublicKey); !text.empty()) {
    macPublicKey = Base64::decode(text);
    if (!macPublicKey || macPublicKey->size() != 64) throw Error::of(Error::Case::invalidMacPublicKey);
  }
  std::optional<Bytes> macIdentityKey;
  // Optional in the same way, except that DirectMacIdentity decides what a valid key is.
  if (const std::string text = read(defaults, Keys::macIdentityPublicKey); !text.empty()) {
    macIdentityKey = Base64::decode(text);
    if (!macIdentityKey || !DirectMacIdentity::isValidPublicKey(*macIdentityKey)) {
      throw Error::of(Error::Case::invalidMacIdentityPublicKey);
    }
  }
  return DirectLanEncryptedTransportConfig(DirectTransportSessionID(sessionID), DeviceID(clientDeviceID),
                                           DeviceID(macDeviceID), std::move(*key), std::move(macPublicKey),
                                           std::move(macIdentityKey));
}

// Builds the direct configuration from one snapshot. The endpoint is checked first, so an invalid
// URL is reported before any key is read or moved.
DirectLanEndpointConfig DirectLanAppGroupConfigReader::endpointConfig(const std::shared_ptr<UserDefaults>& defaults) const {
  const std::string endpoint = read(*defaults, Keys::endpointURL);
  if (!isWebURL(endpoint)) throw DirectLanAppGroupConfigError::invalidEndpoint(endpoint);
  const std::string token = read(*defaults, Keys::bearerToken);
  auto transport = encryptedTransportConfig(*defaults);
  // Either a bearer token or an encrypted transport is enough; the error comes only when both are
  // missing.
  if (token.empty() && !transport) {
    throw DirectLanAppGroupConfigError::of(DirectLanAppGroupConfigError::Case::missingBearerToken);
  }
  DirectLanEndpointConfig config;
  config.baseURL = endpoint;
  config.bearerToken = token;
  config.networkTransferPolicy = onDemandTransferPolicy();
  config.encryptedTransport = std::move(transport);
  config.serverTrustPolicy.pinnedCertificateSHA256Hex = read(*defaults, Keys::serverCertificateSHA256Pin);
  // Runs after the URL, transport and pin are set, because it judges the finished configuration.
  // An unset pin arrives here as empty text.
  config.validateRequiredPinnedHTTPS();
  return config;
}

DirectLanEndpointConfig DirectLanAppGroupConfigReader::endpointConfig() const { return endpointConfig(snapshotOrThrow()); }

// Relay settings come as a pair: neither base URL nor tunnel ID means no relay, while just one of
// them is an error naming the other.
std::optional<DirectRelayEndpointConfig> DirectLanAppGroupConfigReader::relayTransportConfig(
    const std::shared_ptr<UserDefaults>& defaults) const {
  using Error = DirectLanAppGroupConfigError;
  const std::string base = read(*defaults, RelayKeys::relayBaseURL);
  const std::string tunnel = read(*defaults, RelayKeys::tunnelID);
  if (base.empty() && tunnel.empty()) return std::nullopt;
  if (base.empty()) throw Error::of(Error::Case::missingRelayBaseURL);
  if (tunnel.empty()) throw Error::of(Error::Case::missingRelayTunnelID);
  if (!isWebURL(base)) throw Error::invalidRelayBaseURL(base);
  std::string target = read(*defaults, RelayKeys::targetDeviceID);
  // Without a target of its own, the relay goes to the paired computer's device ID.
  if (target.empty()) target = read(*defaults, Keys::macDeviceID);
  if (target.empty()) throw Error::of(Error::Case::missingRelayTargetDeviceID);
  const auto token = DirectRelayCredentialsStore(defaults, relayTokenStore_).relayAccessToken();
  // A stored version of 0 or below becomes 1, while 2 stays 2.
  const std::int64_t version = std::max<std::int64_t>(defaults->integer(RelayKeys::protocolVersion), 1);
  return DirectRelayEndpointConfig{base, tunnel, DeviceID(target), token, version};
}

// Looks for the relay first, so a pairing without one gives nothing even if its direct settings
// are incomplete. With a relay, the direct settings must be valid too.
std::optional<DirectLanEndpointConfig> DirectLanAppGroupConfigReader::relayEndpointConfig() const {
  const auto defaults = snapshotOrThrow();
  auto relay = relayTransportConfig(defaults);
  if (!relay) return std::nullopt;
  DirectLanEndpointConfig config = endpointConfig(defaults);
  config.relayTransport = std::move(relay);
  // Checked again because endpointConfig made its check before the relay transport was set.
  config.validateRequiredPinnedHTTPS();
  return config;
}

// Needs a valid primary configuration and throws its errors otherwise, even when stored candidates
// exist.
std::vector<DirectPairingEndpoint> DirectLanAppGroupConfigReader::endpointCandidates() const {
  const auto defaults = snapshotOrThrow();
  const DirectLanEndpointConfig primary = endpointConfig(defaults);
  return DirectPairingEndpoint::candidates(primary.baseURL,
                                           DirectPairingEndpoint::decodeList(defaults->data(Keys::endpointCandidates)));
}

// Returns nothing without defaults, where the configuration reads throw.
std::optional<DirectRelayCredentialsStore> DirectLanAppGroupConfigReader::relayCredentialsStore() const {
  if (!cache_) return std::nullopt;
  return DirectRelayCredentialsStore(cache_->suite(), relayTokenStore_);
}

std::optional<DirectEndpointListStore> DirectLanAppGroupConfigReader::endpointListStore() const {
  if (!cache_) return std::nullopt;
  // Takes the cache's suite instead of a snapshot, since this store also writes addresses and
  // history.
  return DirectEndpointListStore(cache_->suite());
}

}  // namespace kestrova
