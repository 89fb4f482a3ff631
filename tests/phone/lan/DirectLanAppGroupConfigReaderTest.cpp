// The phone's configuration reader over real defaults files and a key store of files, as the
// processes of the app group share them.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "phone/lan/DirectLanAppGroupConfigKeys.h"
#include "phone/lan/DirectLanAppGroupConfigReader.h"
#include "phone/lan/DirectLanServerTrustPolicyError.h"
#include "core/pairing/DirectPairingEndpoint.h"
#include "phone/relay/DirectRelayCredentialsStore.h"
#include "core/transport/DirectLanPrivateKeyStore.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/encoding/Base64.h"
#include "platform/keystore/FileKeyStore.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace direct_lan_app_group_config_reader_test {

using Keys = DirectLanAppGroupConfigKeys;
using RelayKeys = DirectRelayCredentialsStore::Keys;
using Case = DirectLanAppGroupConfigError::Case;
// Names both the defaults suite and the folder below the data folder that holds the group's key
// store.
const std::string group = "group.com.norrit.tovrel";
// A SHA-256 digest is 32 bytes, so its hex text has 64 digits.
const std::string pin(64, 'a');

// Every test works on its own folder with real defaults files and key files. Members are
// initialised in declaration order, and the folders and the key store need the temporary folder
// first. Of the Mac only the public keys are kept, since that is all a phone stores, while the
// phone's own key is kept whole to compare with what the reader returns.
class DirectLanAppGroupConfigReaderTest : public ::testing::Test {
 protected:
  testing::TemporaryFolder folder;
  UserDefaultsFolders folders{folder / "config", folder / "data"};
  std::shared_ptr<KeyStore> keyStore = std::make_shared<FileKeyStore>(folder / "keys");
  P256PrivateKey phoneKey = P256PrivateKey::generate();
  Bytes macKey = P256PrivateKey::generate().publicKey().rawRepresentation();
  Bytes identityKey = P256PrivateKey::generate().publicKey().rawRepresentation();

  std::shared_ptr<UserDefaults> defaults(const OriginScope& scope) { return scope.defaults(folders); }
  std::shared_ptr<UserDefaults> legacyDefaults() { return defaults(legacy()); }
  // The scope whose defaults keys and key store accounts carry no origin prefix or suffix, which
  // is why tests can use the plain account names with it.
  OriginScope legacy() const { return OriginScope{"personal-mac", group}; }
  // Takes the key store the fixture holds at the time of the call, so a test that replaces it has
  // to do so before asking for a reader.
  DirectLanAppGroupConfigReader reader(const OriginScope& scope) {
    return DirectLanAppGroupConfigReader::forScope(scope, keyStore, folders);
  }
  // Takes the account name as it is, without applying a scope. It serves for any bytes kept under
  // that service, the relay token included.
  DirectLanPrivateKeyStore keyItem(const std::string& account) {
    return DirectLanPrivateKeyStore(keyStore, std::string(DirectLanPrivateKeyStore::service), account);
  }

  // A sealed pairing as the pairing client stores it, the phone's key in the key store.
  void pair(const OriginScope& scope) {
    // Stores no bearer token and no relay settings. The public keys go into the defaults as
    // Base64, while the private key goes only to the key store, under an account name derived from
    // the scope. Calling it again restores these values but does not remove other keys.
    const auto suite = defaults(scope);
    suite->setString(Keys::endpointURL, "https://192.168.1.5:8443");
    suite->setBool(Keys::encryptedTransportEnabled, true);
    suite->setString(Keys::serverCertificateSHA256Pin, pin);
    suite->setString(Keys::encryptedSessionID, "session-1");
    suite->setString(Keys::macDeviceID, "mac-1");
    suite->setString(Keys::clientDeviceID, "phone-1");
    suite->setString(Keys::macPublicKey, Base64::encode(macKey));
    suite->setString(Keys::macIdentityPublicKey, Base64::encode(identityKey));
    keyItem(scope.keychainAccount("directLanClientPrivateKey")).writePrivateKeyRawRepresentation(phoneKey.rawRepresentation());
  }

  // The case of the reader's error, or nothing when it read a configuration.
  template <class Read>
  std::optional<Case> failureOf(Read read) {
    // Catches the reader's own error type only. A trust policy error passes through and fails the
    // test, so the tests that expect one catch it themselves.
    try {
      read();
      return std::nullopt;
    } catch (const DirectLanAppGroupConfigError& error) {
      return error.errorCase();
    }
  }
};

TEST_F(DirectLanAppGroupConfigReaderTest, BuildsTheSealedEndpointOfAPairing) {
  pair(legacy());
  const auto config = reader(legacy()).endpointConfig();
  EXPECT_EQ(config.baseURL, "https://192.168.1.5:8443");
  // A sealed pairing works without a bearer token.
  EXPECT_EQ(config.bearerToken, "");
  EXPECT_EQ(config.serverTrustPolicy.pinnedCertificateSHA256Hex, pin);
  EXPECT_EQ(config.networkTransferPolicy, NetworkTransferPolicy::onDemand());
  EXPECT_FALSE(config.relayTransport);
  ASSERT_TRUE(config.encryptedTransport);
  EXPECT_EQ(config.encryptedTransport->sessionID.rawValue(), "session-1");
  EXPECT_EQ(config.encryptedTransport->clientDeviceID, DeviceID("phone-1"));
  EXPECT_EQ(config.encryptedTransport->macDeviceID, DeviceID("mac-1"));
  EXPECT_EQ(config.encryptedTransport->clientPrivateKeyRawRepresentation, phoneKey.rawRepresentation());
  EXPECT_EQ(config.encryptedTransport->macPublicKeyRawRepresentation, macKey);
  EXPECT_EQ(config.encryptedTransport->macIdentityPublicKeyRawRepresentation, identityKey);
  // With no relay settings at all the reader returns nothing and does not throw, so a pairing
  // without a relay is a normal state.
  EXPECT_FALSE(reader(legacy()).relayEndpointConfig());
}

// Callers that name no key store share the app group's own, so the key the pairing stored there is
// the one every reader finds.
TEST_F(DirectLanAppGroupConfigReaderTest, TheStandardReaderKeepsItsKeysInTheAppGroupsKeyStore) {
  // Replaced before pairing, so that the phone's key is written to the group's default key store,
  // where the standard reader has to find it.
  keyStore = DirectLanPrivateKeyStore::defaultKeyStore(folders);
  pair(legacy());
  EXPECT_EQ(DirectLanPrivateKeyStore::defaultKeyStoreFolder(folders), folder / "data" / group / "Keychain");
  EXPECT_TRUE(std::filesystem::is_directory(folder / "data" / group / "Keychain"));
  const auto config = DirectLanAppGroupConfigReader::standard(folders).endpointConfig();
  ASSERT_TRUE(config.encryptedTransport);
  EXPECT_EQ(config.encryptedTransport->clientPrivateKeyRawRepresentation, phoneKey.rawRepresentation());
  // A null key store selects the same default one, so this reader must build an equal
  // configuration.
  EXPECT_EQ(DirectLanAppGroupConfigReader::forScope(legacy(), nullptr, folders).endpointConfig(), config);
}

TEST_F(DirectLanAppGroupConfigReaderTest, ChecksTheEndpointAndTheTransportSwitch) {
  struct Row {
    std::string endpoint;
    std::string token;
    // No value means that the switch is not stored at all, which the reader treats differently
    // from a stored false.
    std::optional<bool> flag;
    std::string session;
    std::string storedPin;
    std::optional<Case> expected;
    bool encrypted = false;
  };
  // The rows with no stored switch show how the transport is then chosen: a session without a
  // token means sealed, a token wins over a session and means plain, and neither is a missing
  // token. A switch stored as true insists on a session. An endpoint needs an http or https
  // scheme, in either case of letters, and a host.
  const Row rows[] = {
      {"", "t", false, "", "", Case::invalidEndpoint},
      {"  http://mac.local:8080 \n", "t", false, "", "", std::nullopt},
      {"HTTP://mac.local:8080", "t", false, "", "", std::nullopt},
      {"ftp://mac.local", "t", false, "", "", Case::invalidEndpoint},
      {"http:///no-host", "t", false, "", "", Case::invalidEndpoint},
      {"not a url", "t", false, "", "", Case::invalidEndpoint},
      {"http://mac.local", "", false, "", "", Case::missingBearerToken},
      {"http://mac.local", "", std::nullopt, "", "", Case::missingBearerToken},
      {"http://mac.local", "", true, "session-1", "", std::nullopt, true},
      {"http://mac.local", "", std::nullopt, "session-1", "", std::nullopt, true},  // a session without a token
      {"http://mac.local", "t", std::nullopt, "session-1", "", std::nullopt, false},
      {"http://mac.local", "", true, "", "", Case::missingEncryptedSessionID},
  };
  for (const auto& row : rows) {
    const auto suite = legacyDefaults();
    // The rows share one suite, so everything is cleared first. Otherwise a switch stored by an
    // earlier row would still be there for a row that wants it absent.
    for (const auto& [key, value] : suite->dictionaryRepresentation()) suite->removeObject(key);
    suite->setString(Keys::endpointURL, row.endpoint);
    suite->setString(Keys::bearerToken, row.token);
    if (row.flag) suite->setBool(Keys::encryptedTransportEnabled, *row.flag);
    suite->setString(Keys::encryptedSessionID, row.session);
    suite->setString(Keys::macDeviceID, "mac-1");
    suite->setString(Keys::clientDeviceID, "phone-1");
    keyItem("directLanClientPrivateKey").writePrivateKeyRawRepresentation(phoneKey.rawRepresentation());
    std::optional<DirectLanEndpointConfig> config;
    EXPECT_EQ(failureOf([&] { config = reader(legacy()).endpointConfig(); }), row.expected) << row.endpoint << "|" << row.session;
    if (config) {
      EXPECT_EQ(config->encryptedTransport.has_value(), row.encrypted) << row.endpoint << "|" << row.session;
      EXPECT_EQ(config->baseURL, row.endpoint.substr(row.endpoint.find_first_not_of(' '), row.endpoint.find_last_not_of(" \n") - row.endpoint.find_first_not_of(' ') + 1));
    }
  }
  // Plain transport over https needs a pinned certificate, and the rows above left none in the
  // suite. The error has another type than the reader's own, so failureOf() cannot be used here.
  try {
    legacyDefaults()->setBool(Keys::encryptedTransportEnabled, false);
    legacyDefaults()->setString(Keys::bearerToken, "t");
    legacyDefaults()->setString(Keys::endpointURL, "https://mac.local");
    reader(legacy()).endpointConfig();
    ADD_FAILURE() << "an https endpoint without a pin was accepted";
  } catch (const DirectLanServerTrustPolicyError& error) {
    EXPECT_EQ(error.errorCase(), DirectLanServerTrustPolicyError::Case::missingPinnedCertificateSHA256Hex);
  }
  EXPECT_EQ(DirectLanAppGroupConfigError::invalidEndpoint("").what(), std::string("Invalid computer endpoint URL: "));
}

TEST_F(DirectLanAppGroupConfigReaderTest, RefusesMalformedKeys) {
  struct Row {
    std::string key;
    std::string value;
    std::optional<Case> expected;
  };
  // A raw P-256 public key is two coordinates of 32 bytes, so 63 and 65 bytes miss the required 64
  // by one on either side. Text that is not Base64 ends in the same error as a wrong length. A
  // device ID of a single space counts as missing.
  const Row rows[] = {
      {std::string(Keys::macPublicKey), Base64::encode(Bytes(63, 1)), Case::invalidMacPublicKey},
      {std::string(Keys::macPublicKey), Base64::encode(Bytes(65, 1)), Case::invalidMacPublicKey},
      {std::string(Keys::macPublicKey), "not base64!", Case::invalidMacPublicKey},
      {std::string(Keys::macPublicKey), "", std::nullopt},
      {std::string(Keys::macIdentityPublicKey), Base64::encode(Bytes(64, 0)), Case::invalidMacIdentityPublicKey},
      {std::string(Keys::macIdentityPublicKey), "", std::nullopt},
      {std::string(Keys::clientDeviceID), " ", Case::missingClientDeviceID},
      {std::string(Keys::macDeviceID), "", Case::missingMacDeviceID},
  };
  for (const auto& row : rows) {
    // Pairs again for every row, so that only the value under test is wrong.
    pair(legacy());
    legacyDefaults()->setString(row.key, row.value);
    EXPECT_EQ(failureOf([&] { reader(legacy()).endpointConfig(); }), row.expected) << row.key << "=" << row.value;
  }
  pair(legacy());
  // An item that exists but holds no bytes gives the same error as an item that is absent, which
  // the next step checks.
  keyItem("directLanClientPrivateKey").writePrivateKeyRawRepresentation(Bytes());
  EXPECT_EQ(failureOf([&] { reader(legacy()).endpointConfig(); }), Case::invalidClientPrivateKey);
  keyItem("directLanClientPrivateKey").deletePrivateKey();
  EXPECT_EQ(failureOf([&] { reader(legacy()).endpointConfig(); }), Case::invalidClientPrivateKey)
      << "no key anywhere reads as zero bytes";
  EXPECT_FALSE(keyItem("directLanClientPrivateKey").readPrivateKeyRawRepresentation()) << "nothing empty is stored";
}

TEST_F(DirectLanAppGroupConfigReaderTest, MovesAnOlderKeyIntoTheKeyStoreOnce) {
  pair(legacy());
  // Recreates the older layout: the private key is Base64 text in the defaults and the key store
  // has no item for it.
  keyItem("directLanClientPrivateKey").deletePrivateKey();
  legacyDefaults()->setString("directLanClientPrivateKey", Base64::encode(phoneKey.rawRepresentation()));

  // Two processes of the app group read at once.
  std::vector<pid_t> children;
  for (int index = 0; index < 2; ++index) {
    // Real processes are used because threads would share memory and could not show that the move
    // works between separate readers of the same files. The child leaves through _exit, so it
    // neither goes on with the rest of the test nor runs the exit handlers it inherited from the
    // parent.
    const pid_t child = ::fork();
    if (child == 0) {
      // The exit code carries the child's result to the parent: 0 for the right key, 2 for a
      // different one and 3 for an exception. A failed expectation in the child would be lost,
      // since it never reports back to the parent's test run.
      int status = 0;
      try {
        const auto config = reader(legacy()).endpointConfig();
        status = config.encryptedTransport->clientPrivateKeyRawRepresentation == phoneKey.rawRepresentation() ? 0 : 2;
      } catch (...) {
        status = 3;
      }
      ::_exit(status);
    }
    children.push_back(child);
  }
  // Both children have to finish before the stores are examined, or the checks below could see a
  // move that is half done.
  for (const pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(keyItem("directLanClientPrivateKey").readPrivateKeyRawRepresentation(), phoneKey.rawRepresentation());
  // The old copy must be gone from the defaults, so the read that follows can only get the key
  // from the key store.
  EXPECT_FALSE(legacyDefaults()->object("directLanClientPrivateKey"));
  EXPECT_EQ(reader(legacy()).endpointConfig().encryptedTransport->clientPrivateKeyRawRepresentation,
            phoneKey.rawRepresentation());
}

TEST_F(DirectLanAppGroupConfigReaderTest, ReadsTheRelayKeys) {
  struct Row {
    std::string base;
    std::string tunnel;
    std::string target;
    std::optional<std::int64_t> version;
    std::optional<Case> expected;
    bool relay = false;
    std::int64_t expectedVersion = 1;
    // A relay with no target of its own falls back to the paired Mac's device ID, so most rows
    // expect that.
    std::string expectedTarget = "mac-1";
  };
  // No relay address and no tunnel means there is no relay, but one without the other is an error
  // that names the missing part. Versions below 1 are raised to 1, so 0 and -3 both give 1, while
  // 2 is kept.
  const Row rows[] = {
      {"", "", "", std::nullopt, std::nullopt, false},
      {"", "tunnel", "", std::nullopt, Case::missingRelayBaseURL},
      {"https://relay.example", "", "", std::nullopt, Case::missingRelayTunnelID},
      {"ftp://relay.example", "tunnel", "", std::nullopt, Case::invalidRelayBaseURL},
      {"https://relay.example", "tunnel", "", 0, std::nullopt, true, 1, "mac-1"},
      {"https://relay.example", "tunnel", "target-9", -3, std::nullopt, true, 1, "target-9"},
      {"https://relay.example", "tunnel", "", 2, std::nullopt, true, 2, "mac-1"},
  };
  for (const auto& row : rows) {
    pair(legacy());
    const auto suite = legacyDefaults();
    suite->setString(RelayKeys::relayBaseURL, row.base);
    suite->setString(RelayKeys::tunnelID, row.tunnel);
    suite->setString(RelayKeys::targetDeviceID, row.target);
    // Pairing again does not remove a stored version, so the rows without one have to come before
    // the rows that set it.
    if (row.version) suite->setInteger(RelayKeys::protocolVersion, *row.version);
    std::optional<DirectLanEndpointConfig> config;
    EXPECT_EQ(failureOf([&] { config = reader(legacy()).relayEndpointConfig(); }), row.expected) << row.base << "|" << row.tunnel;
    if (row.expected) continue;
    ASSERT_EQ(config.has_value(), row.relay) << row.base;
    // The first row rightly has neither an error nor a configuration, so there is nothing more to
    // compare.
    if (!config) continue;
    EXPECT_EQ(config->relayTransport->protocolVersion, row.expectedVersion);
    EXPECT_EQ(config->relayTransport->targetDeviceID, DeviceID(row.expectedTarget));
    EXPECT_FALSE(config->relayTransport->relayAccessToken) << "no token in the key store or the defaults";
    // The base URL remains the Mac's direct address. The relay is carried beside it in
    // relayTransport and does not replace it.
    EXPECT_EQ(config->baseURL, "https://192.168.1.5:8443");
  }
  // A relay needs the sealed transport; the direct endpoint alone is still fine.
  const auto suite = legacyDefaults();
  // The relay settings of the last row are still stored. With a pin and a token, the direct
  // endpoint is complete without the sealed transport, so only the relay configuration is refused.
  suite->setBool(Keys::encryptedTransportEnabled, false);
  suite->setString(Keys::bearerToken, "token");
  EXPECT_THROW(reader(legacy()).relayEndpointConfig(), DirectLanServerTrustPolicyError);
  EXPECT_NO_THROW(reader(legacy()).endpointConfig());
}

TEST_F(DirectLanAppGroupConfigReaderTest, MergesTheStoredCandidatesWithThePrimary) {
  pair(legacy());
  const std::string primary = "https://192.168.1.5:8443";
  using Kind = DirectPairingEndpointKind;
  struct Row {
    std::vector<DirectPairingEndpoint> stored;
    std::vector<DirectPairingEndpoint> expected;
  };
  // The first row's candidate has an unusable scheme and is dropped, which leaves the primary
  // alone. In the second row the primary is already listed, so the stored order is kept and
  // nothing is added. In the third it is not listed and is put in front, as a lan address.
  const Row rows[] = {
      {{{Kind::lan, "ftp://mac"}}, {{Kind::lan, primary}}},
      {{{Kind::publicInternet, "https://203.0.113.9:8443"}, {Kind::lan, primary}},
       {{Kind::publicInternet, "https://203.0.113.9:8443"}, {Kind::lan, primary}}},
      {{{Kind::lan, "https://10.0.0.2:8443"}}, {{Kind::lan, primary}, {Kind::lan, "https://10.0.0.2:8443"}}},
  };
  for (const auto& row : rows) {
    legacyDefaults()->setData(Keys::endpointCandidates, DirectPairingEndpoint::encodeList(row.stored).value());
    EXPECT_EQ(reader(legacy()).endpointCandidates(), row.expected);
  }
  // Candidates that cannot be decoded do not fail the call. The primary address is still offered.
  legacyDefaults()->setData(Keys::endpointCandidates, bytesOf("not json"));
  EXPECT_EQ(reader(legacy()).endpointCandidates(), (std::vector<DirectPairingEndpoint>{{Kind::lan, primary}}));
}

TEST_F(DirectLanAppGroupConfigReaderTest, KeepsEveryOriginApart) {
  const OriginScope other{"origin-abc", group};
  pair(other);
  EXPECT_EQ(failureOf([&] { reader(legacy()).endpointConfig(); }), Case::invalidEndpoint) << "the legacy scope is empty";
  EXPECT_NO_THROW(reader(other).endpointConfig());
  // Opened without a scope to see the stored names. Both origins live in one suite and are told
  // apart by the "origin." prefix in the defaults and by a suffix on the account name in the key
  // store.
  const auto suite = UserDefaults::suite(group, folders);
  EXPECT_EQ(suite->string("origin.origin-abc.directLanEndpointURL"), "https://192.168.1.5:8443");
  EXPECT_TRUE(keyItem("directLanClientPrivateKey.origin-abc").readPrivateKeyRawRepresentation());
  EXPECT_FALSE(keyItem("directLanClientPrivateKey").readPrivateKeyRawRepresentation());

  // The relay token is kept in the key store as raw bytes, under an account with the origin's
  // suffix, and the reader hands it back as text.
  keyItem("directLanRelayAccessToken.origin-abc").writePrivateKeyRawRepresentation(bytesOf("relay-token"));
  defaults(other)->setString(RelayKeys::relayBaseURL, "https://relay.example");
  defaults(other)->setString(RelayKeys::tunnelID, "tunnel");
  EXPECT_EQ(reader(other).relayEndpointConfig()->relayTransport->relayAccessToken, "relay-token");

  // A reader without opened defaults can still be constructed. Its three configuration calls then
  // report the missing defaults, while asking for the relay credentials store gives nothing and
  // does not throw.
  const DirectLanAppGroupConfigReader unopened("bad/name", nullptr, nullptr, nullptr, std::nullopt, folders);
  EXPECT_EQ(failureOf([&] { unopened.endpointConfig(); }), Case::missingAppGroupDefaults);
  EXPECT_EQ(failureOf([&] { unopened.relayEndpointConfig(); }), Case::missingAppGroupDefaults);
  EXPECT_EQ(failureOf([&] { unopened.endpointCandidates(); }), Case::missingAppGroupDefaults);
  EXPECT_FALSE(unopened.relayCredentialsStore());
}

TEST_F(DirectLanAppGroupConfigReaderTest, SeesAnotherProcessesWriteAtTheNextCall) {
  pair(legacy());
  // One reader is kept across the write on purpose. The new address is stored through a suite
  // obtained separately, so the second call sees it only if the reader looks up its values on each
  // call and does not keep those of the first.
  const auto shared = reader(legacy());
  EXPECT_EQ(shared.endpointConfig().baseURL, "https://192.168.1.5:8443");
  UserDefaults::suite(group, folders)->setString(Keys::endpointURL, "https://192.168.1.6:8443");
  EXPECT_EQ(shared.endpointConfig().baseURL, "https://192.168.1.6:8443");
}

}  // namespace direct_lan_app_group_config_reader_test
}  // namespace kestrova
