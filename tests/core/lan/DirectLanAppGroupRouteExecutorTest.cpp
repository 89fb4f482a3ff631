// The route executor's route list from a stored pairing, and its run over the routes through a
// route manager whose probe answers at once, with operations scripted per address.

#include <gtest/gtest.h>

#include <map>

#include "core/connectivity/DirectEndpointFallbackError.h"
#include "core/connectivity/ManualNetworkPathSource.h"
#include "core/lan/DirectLanAppGroupConfigKeys.h"
#include "core/lan/DirectLanAppGroupRouteExecutor.h"
#include "core/lan/DirectLanMutationClientError.h"
#include "core/lan/DirectLanSnapshotDownloaderError.h"
#include "core/relay/DirectRelayCredentialsStore.h"
#include "core/transport/DirectLanPrivateKeyStore.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/encoding/Base64.h"
#include "platform/keystore/FileKeyStore.h"
#include "platform/net/URLError.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace {

using Keys = DirectLanAppGroupConfigKeys;
using RelayKeys = DirectRelayCredentialsStore::Keys;
using Kind = DirectPairingEndpointKind;

// Sets up a complete stored pairing that the executor reads back through the config reader. The
// member order matters: `defaults` is made from `scope` and `folders`, and `manager` from
// `pathSource`, so each must be declared after what it uses.
class DirectLanAppGroupRouteExecutorTest : public ::testing::Test {
 protected:
  testing::TemporaryFolder folder;
  UserDefaultsFolders folders{folder / "config", folder / "data"};
  std::shared_ptr<KeyStore> keyStore = std::make_shared<FileKeyStore>(folder / "keys");
  // The defaults, the key account and the config reader are all derived from this one scope, which
  // is how the reader finds what the cases store.
  OriginScope scope{"origin-mac", "group.com.norrit.tovrel"};
  std::shared_ptr<UserDefaults> defaults = scope.defaults(folders);
  ManualNetworkPathSource pathSource;
  std::shared_ptr<OriginRouteManager> manager = freshManager();

  // Every address answers its probe at once; nothing is remembered from an earlier case.
  std::shared_ptr<OriginRouteManager> freshManager() {
    // A new cache as well as a new manager: cases that loop over several failures call this for
    // each round, so that the outcome of one round cannot influence the route order of the next.
    return std::make_shared<OriginRouteManager>(std::make_shared<OriginRouteCache>(), pathSource,
                                                [](const std::string&, double, std::stop_token) { return true; });
  }

  // Leaves a pairing with one LAN address, no further candidates and no relay. Cases add those
  // themselves.
  void SetUp() override {
    pathSource.set(true, "wifi-1", false, false);
    defaults->setString(Keys::endpointURL, "https://192.168.1.5:8443");
    // 64 hex digits, the length of a SHA-256 digest written in hex.
    defaults->setString(Keys::serverCertificateSHA256Pin, std::string(64, 'a'));
    // A sealed pairing: the relay is used only with it.
    defaults->setBool(Keys::encryptedTransportEnabled, true);
    defaults->setString(Keys::encryptedSessionID, "session-1");
    defaults->setString(Keys::macDeviceID, "mac-1");
    defaults->setString(Keys::clientDeviceID, "phone-1");
    // Only the public halves of these new key pairs are kept. The operations in these cases are
    // scripted, so nothing needs the private ones.
    defaults->setString(Keys::macPublicKey, Base64::encode(P256PrivateKey::generate().publicKey().rawRepresentation()));
    defaults->setString(Keys::macIdentityPublicKey, Base64::encode(P256PrivateKey::generate().publicKey().rawRepresentation()));
    // The client's private key goes into the key store, not into the defaults, under an account
    // name derived from the scope. `executor()` hands the same key store to the reader.
    DirectLanPrivateKeyStore(keyStore, std::string(DirectLanPrivateKeyStore::service), scope.keychainAccount("directLanClientPrivateKey"))
        .writePrivateKeyRawRepresentation(P256PrivateKey::generate().rawRepresentation());
  }

  // Replaces the whole candidate list. The address under `endpointURL` is stored separately and
  // stays a route of its own.
  void storeCandidates(const std::vector<DirectPairingEndpoint>& endpoints) {
    defaults->setData(Keys::endpointCandidates, *DirectPairingEndpoint::encodeList(endpoints));
  }
  void configureRelay(const std::string& base = "https://relay.example") {
    defaults->setString(RelayKeys::relayBaseURL, base);
    defaults->setString(RelayKeys::tunnelID, "tunnel-1");
    defaults->setString(RelayKeys::legacyAccessToken, "relay-token-1");
  }
  // Builds a new reader on every call, so settings changed in the middle of a case take effect
  // with the next `executor()`. It also picks up whatever `manager` holds at that moment.
  DirectLanAppGroupRouteExecutor executor() {
    DirectLanAppGroupRouteExecutor::Options options;
    options.manager = manager;
    return DirectLanAppGroupRouteExecutor(DirectLanAppGroupConfigReader::forScope(scope, keyStore, folders), options);
  }
};

// One line for each route: its kind, the route's URL, the base URL in its config, and "relay" if
// the config carries a relay transport. Both URLs are shown because they differ on the relay
// route.
std::vector<std::string> described(const std::vector<DirectLanAppGroupRouteExecutor::Route>& routes) {
  std::vector<std::string> lines;
  for (const auto& route : routes) {
    lines.push_back(std::string(textOf(route.route.kind)) + " " + route.route.url + " " + route.config.baseURL +
                    (route.config.relayTransport ? " relay" : ""));
  }
  return lines;
}

TEST_F(DirectLanAppGroupRouteExecutorTest, RouteListPutsLanFirstOnePerURLAndTheRelayLast) {
  // Asking for the relay without having configured one is not an error; the list is just the
  // paired address.
  EXPECT_EQ(described(executor().routes(true)),
            std::vector<std::string>{"lan https://192.168.1.5:8443 https://192.168.1.5:8443"});

  // The same URL appears as a public and as a LAN endpoint. It comes out once, as LAN, in its
  // place after 10.0.0.2.
  storeCandidates({{Kind::publicInternet, "https://mac.example"}, {Kind::lan, "https://10.0.0.2"},
                   {Kind::lan, "https://mac.example"}});
  configureRelay();
  // The relay route has the relay's own URL, while its config keeps the paired address as base URL
  // and differs by the relay transport.
  EXPECT_EQ(described(executor().routes(true)), (std::vector<std::string>{
                                                    "lan https://192.168.1.5:8443 https://192.168.1.5:8443",
                                                    "lan https://10.0.0.2 https://10.0.0.2",
                                                    "lan https://mac.example https://mac.example",
                                                    "relay https://relay.example https://192.168.1.5:8443 relay",
                                                }));
  EXPECT_EQ(executor().routes(false).size(), 3u);

  // A broken relay configuration fails the whole list, but only when the relay is asked for.
  defaults->setString(RelayKeys::relayBaseURL, "ftp://relay.example");
  EXPECT_THROW(executor().routes(true), DirectLanAppGroupConfigError);
  EXPECT_EQ(executor().routes(false).size(), 3u);
}

// A 503, a load error and a refused connection move on to the next address. A 409 or a 401 is an
// answer from the other side, which another route would not change, so it goes straight to the
// caller.
TEST_F(DirectLanAppGroupRouteExecutorTest, FallsBackOnTransportFailuresOnly) {
  storeCandidates({{Kind::lan, "https://10.0.0.2"}});
  struct Case {
    const char* name;
    std::function<void()> firstRouteFails;
    std::string expected;  // the base URL that answered, or what the caller caught
  };
  const Case cases[] = {
      {"503", [] { throw DirectLanMutationClientError::invalidHTTPStatus(503, "items"); }, "https://10.0.0.2"},
      {"load error", [] { throw URLError(URLErrorCode::timedOut, "slow"); }, "https://10.0.0.2"},
      {"refused", [] { throw std::system_error(ECONNREFUSED, std::generic_category()); }, "https://10.0.0.2"},
      {"409", [] { throw DirectLanMutationClientError::invalidHTTPStatus(409, "items"); }, "caught 409"},
      {"401", [] { throw DirectLanSnapshotDownloaderError::invalidHTTPStatus(401, "snapshot"); }, "caught 401"},
  };
  for (const auto& c : cases) {
    manager = freshManager();
    std::vector<std::string> tried;
    std::string outcome;
    try {
      outcome = executor().performOverRoutes(false, [&](const DirectLanEndpointConfig& config) {
        tried.push_back(config.baseURL);
        // Only the paired address fails. The operation returns the base URL it ran with, so the
        // outcome shows which route answered.
        if (config.baseURL == "https://192.168.1.5:8443") c.firstRouteFails();
        return config.baseURL;
      });
    } catch (const DirectLanMutationClientError& error) {
      outcome = "caught " + std::to_string(error.statusCode());
    } catch (const DirectLanSnapshotDownloaderError& error) {
      outcome = "caught " + std::to_string(error.statusCode());
    }
    EXPECT_EQ(outcome, c.expected) << c.name;
    EXPECT_EQ(tried.front(), "https://192.168.1.5:8443") << c.name;
  }
}

// An HTTP refusal on the relay reaches the caller as DirectLanRelayRejected, which carries the
// access token used and the original error.
TEST_F(DirectLanAppGroupRouteExecutorTest, ARelayRefusalIsRelayRejectedWithTheTokenUsed) {
  configureRelay();
  for (const int status : {404, 429}) {
    manager = freshManager();
    try {
      executor().performOverRoutes(true, [&](const DirectLanEndpointConfig& config) -> int {
        // The LAN route has to fail with an error that allows falling back, or the relay would
        // never be tried.
        if (!config.relayTransport) throw URLError(URLErrorCode::cannotConnectToHost, "no");
        throw DirectLanMutationClientError::invalidHTTPStatus(status, "items");
      });
      ADD_FAILURE() << "nothing thrown";
    } catch (const DirectLanRelayRejected& rejected) {
      EXPECT_EQ(rejected.relayAccessToken(), "relay-token-1");
      try {
        // The original error is held as an exception pointer, so it must be rethrown before its
        // status can be read.
        std::rethrow_exception(rejected.underlying());
      } catch (const DirectLanMutationClientError& error) {
        EXPECT_EQ(error.statusCode(), status);
      }
    }
  }

  // A broken connection on the relay is an ordinary route failure: the last one is passed on.
  manager = freshManager();
  // Both routes refuse the connection here. The caller gets the plain system error, not a relay
  // rejection, because no HTTP answer came from the relay.
  EXPECT_THROW(executor().performOverRoutes(true, [](const DirectLanEndpointConfig&) -> int {
    throw std::system_error(ECONNREFUSED, std::generic_category());
  }),
               std::system_error);
}

TEST_F(DirectLanAppGroupRouteExecutorTest, MapsTheManagersOwnErrors) {
  // The existing manager was built on this path source, so it sees the change to offline without
  // being replaced.
  pathSource.set(false, "", false, false);
  try {
    executor().performOverRoutes(false, [](const DirectLanEndpointConfig&) { return 0; });
    ADD_FAILURE() << "ran while offline";
  } catch (const URLError& error) {
    // The caller sees the URL error for a missing connection, not an error type of the route
    // manager, and the operation's 0 is never returned.
    EXPECT_EQ(error.code(), URLErrorCode::notConnectedToInternet);
  }
}

// Needs no fixture, as the check looks only at the error it is given. A 403 does not count as
// unauthorized.
TEST(DirectLanAppGroupRouteExecutorUnauthorized, OnlyA401OfEitherClient) {
  EXPECT_TRUE(DirectLanAppGroupRouteExecutor::isUnauthorized(DirectLanMutationClientError::invalidHTTPStatus(401, "items")));
  EXPECT_TRUE(DirectLanAppGroupRouteExecutor::isUnauthorized(DirectLanSnapshotDownloaderError::invalidHTTPStatus(401, "x")));
  EXPECT_FALSE(DirectLanAppGroupRouteExecutor::isUnauthorized(DirectLanMutationClientError::invalidHTTPStatus(403, "items")));
  // The error inside is a 401, but wrapped as a relay rejection it must not count: the check does
  // not look into the wrapper.
  const DirectLanRelayRejected wrapped(std::make_exception_ptr(DirectLanMutationClientError::invalidHTTPStatus(401, "items")),
                                       std::nullopt);
  EXPECT_FALSE(DirectLanAppGroupRouteExecutor::isUnauthorized(wrapped));
}

}  // namespace
}  // namespace kestrova
