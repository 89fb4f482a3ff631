// Route planning: the app group's routes in order, and runs through a route manager whose probes
// and path are scripted, with operations that fail per address.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "phone/connectivity/ManualNetworkPathSource.h"
#include "phone/lan/DirectLanAppGroupConfigKeys.h"
#include "phone/relay/DirectRelayCredentialsStore.h"
#include "core/transport/DirectLanPrivateKeyStore.h"
#include "core/v3/V3Error.h"
#include "phone/v3client/DirectLanAppGroupV3RouteSource.h"
#include "phone/v3client/V3RoutePlanner.h"
#include "phone/v3client/V3TransportError.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/encoding/Base64.h"
#include "platform/keystore/FileKeyStore.h"
#include "platform/net/URLError.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace v3_route_planner_test {

using Keys = DirectLanAppGroupConfigKeys;
using RelayKeys = DirectRelayCredentialsStore::Keys;
using Kind = DirectPairingEndpointKind;
using Case = V3TransportError::Case;

// The bearer token lets a test tell apart two candidates of equal kind and URL.
V3RouteCandidate route(V3RouteKind kind, const std::string& url, const std::string& bearer = "") {
  V3RouteCandidate candidate{kind, {}};
  candidate.config.baseURL = url;
  candidate.config.bearerToken = bearer;
  return candidate;
}

std::vector<std::string> described(const std::vector<V3RouteCandidate>& routes) {
  std::vector<std::string> lines;
  for (const auto& candidate : routes) lines.push_back(std::string(textOf(candidate.kind)) + " " + candidate.url());
  return lines;
}

// The manager is built on the path source, and its probe callback uses the lock and both
// containers. It is declared last so that it is destroyed first, while everything it refers to
// still exists. The lock covers what the probes and the operation share.
class V3RoutePlannerTest : public ::testing::Test {
 protected:
  ManualNetworkPathSource path;
  std::mutex lock;
  std::map<std::string, bool> unreachable;  // URLs whose probe fails
  std::vector<std::string> tried;           // URLs the operation ran on, in order
  std::unique_ptr<OriginRouteManager> manager;

  void SetUp() override {
    path.set(true, "wifi-1", false, false);
    freshManager();
  }

  // Nothing remembered from an earlier run; planners made before must not be used afterwards.
  void freshManager() {
    OriginRacePolicy quick;
    quick.publicDelay = 0.02;
    quick.relayDelay = 0.04;
    // A new cache comes with each new manager, so a route that worked in one run cannot influence
    // the choice in the next.
    manager = std::make_unique<OriginRouteManager>(
        std::make_shared<OriginRouteCache>(), path,
        [this](const std::string& url, double, std::stop_token stop) {
          // The public address answers only once the LAN one was tried, so a loaded machine
          // cannot let it win the race.
          while (url == "https://mac.example" && !stop.stop_requested() && !anythingTried()) {
            // The stop request must end this wait too: if no operation ever runs, nothing else
            // would release the probe.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          // The lock is taken only after the wait, because anythingTried() locks the same
          // non-recursive mutex and the operation needs it to record its address. A URL not yet in
          // the map is inserted as false and so counts as reachable; that insertion is a write,
          // which also needs the lock.
          std::lock_guard guard(lock);
          return !unreachable[url];
        },
        quick);
  }

  bool anythingTried() {
    std::lock_guard guard(lock);
    return !tried.empty();
  }

  V3RoutePlanner planner(std::vector<V3RouteCandidate> routes) {
    return V3RoutePlanner(std::make_shared<V3StaticRouteSource>(std::move(routes)), *manager, 2.0, "origin-1");
  }

  // Runs on every route, failing on those named in `failures` with their error.
  V3RoutePlanner::Result<std::string> run(const V3RoutePlanner& planner,
                                          const std::map<std::string, std::exception_ptr>& failures) {
    return planner.perform([&](const V3RouteCandidate& candidate) {
      {
        // The address is recorded before the failure is thrown, so the list shows failed attempts
        // as well. It also releases the waiting public probe.
        std::lock_guard guard(lock);
        tried.push_back(candidate.url());
      }
      if (const auto found = failures.find(candidate.url()); found != failures.end()) std::rethrow_exception(found->second);
      return "answer from " + candidate.url();
    });
  }
};

// A 503, a time-out or a dead address may be cured by another route. A 404, a refusal, an unsigned
// answer or a V3 error is an answer already received, and a cancelled request must not start again
// elsewhere, so those end the run.
TEST_F(V3RoutePlannerTest, AFailureMovesOnToTheNextRouteOnlyWhenAnotherAddressCouldCureIt) {
  const struct {
    const char* name;
    std::exception_ptr error;
    bool movesOn;
  } cases[] = {
      {"server error 503", std::make_exception_ptr(V3TransportError::httpStatus(503)), true},
      {"time limit", std::make_exception_ptr(V3TransportError(Case::timedOut)), true},
      {"dead address", std::make_exception_ptr(URLError(URLErrorCode::cannotConnectToHost, "refused")), true},
      {"not found 404", std::make_exception_ptr(V3TransportError::httpStatus(404)), false},
      {"refused phone", std::make_exception_ptr(V3TransportError(Case::unauthorized)), false},
      {"unsigned answer", std::make_exception_ptr(V3TransportError(Case::unsignedResponse)), false},
      {"agent's V3 error", std::make_exception_ptr(V3Error(V3ErrorCode::cursorInvalid)), false},
      {"cancelled", std::make_exception_ptr(URLError(URLErrorCode::cancelled, "cancelled")), false},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    freshManager();
    // Clearing the list also makes the public probe wait again; with entries left from the
    // previous case it could win the race against the LAN address.
    tried.clear();
    const auto plan = planner({route(V3RouteKind::lan, "https://10.0.0.2"), route(V3RouteKind::publicInternet, "https://mac.example")});
    if (testCase.movesOn) {
      // Traced: the LAN probe succeeds, the operation runs there and throws, the public probe may
      // now answer, and the second attempt gives the result.
      const auto result = run(plan, {{"https://10.0.0.2", testCase.error}});
      EXPECT_EQ(result.value, "answer from https://mac.example");
      EXPECT_EQ(result.route, route(V3RouteKind::publicInternet, "https://mac.example"));
      EXPECT_EQ(tried, (std::vector<std::string>{"https://10.0.0.2", "https://mac.example"}));
    } else {
      try {
        run(plan, {{"https://10.0.0.2", testCase.error}});
        // This records a failure without throwing, so a run that wrongly succeeds is reported here
        // and not taken for the expected exception.
        ADD_FAILURE() << "no failure";
      } catch (...) {
        EXPECT_FALSE(V3RoutePlanner::isRouteFailure(std::current_exception()));
      }
      // A single entry proves that the public address was never given the operation.
      EXPECT_EQ(tried, std::vector<std::string>{"https://10.0.0.2"});
    }
  }
}

TEST_F(V3RoutePlannerTest, ManagerFailuresBecomeTheTransportsOwn) {
  // Returns the message of a transport error. Any other exception type leaves the lambda and fails
  // the test, so an untranslated manager error cannot pass unnoticed.
  const auto failure = [&](std::vector<V3RouteCandidate> routes) -> std::string {
    try {
      run(planner(std::move(routes)), {});
    } catch (const V3TransportError& error) {
      return error.what();
    }
    return "no transport error";
  };
  EXPECT_EQ(failure({}), "No computer address is configured.");
  // No usable network path: nothing is probed or run, and it reads as a time-out.
  path.set(false, "", false, false);
  EXPECT_EQ(failure({route(V3RouteKind::lan, "https://10.0.0.2")}), "The computer did not answer in time.");
  // Every address dead.
  path.set(true, "wifi-1", false, false);
  // Both probes now answer false, so no route is ever handed to the operation.
  unreachable["https://10.0.0.2"] = unreachable["https://10.0.0.3"] = true;
  EXPECT_EQ(failure({route(V3RouteKind::lan, "https://10.0.0.2"), route(V3RouteKind::lan, "https://10.0.0.3")}),
            "The computer did not answer in time.");
  // The list is not cleared between the three situations, so this one check covers them all.
  EXPECT_TRUE(tried.empty());
}

TEST_F(V3RoutePlannerTest, EachKindAndURLRunsOnceAsItsFirstCandidate) {
  // The first two differ only in their bearer token, so they count as one route.
  const std::vector<V3RouteCandidate> routes{route(V3RouteKind::lan, "https://10.0.0.2", "first"),
                                             route(V3RouteKind::lan, "https://10.0.0.2", "second"),
                                             route(V3RouteKind::publicInternet, "https://mac.example")};
  const auto dead = std::make_exception_ptr(URLError(URLErrorCode::networkConnectionLost, "lost"));
  const auto result = run(planner(routes), {{"https://10.0.0.2", dead}});
  // Had the duplicate been kept, the dead LAN address would be listed twice before the public one.
  EXPECT_EQ(tried, (std::vector<std::string>{"https://10.0.0.2", "https://mac.example"}));
  EXPECT_EQ(result.route.kind, V3RouteKind::publicInternet);

  // The second run needs both resets: the empty list holds the public probe back, and the new
  // manager has no memory of the public route's success. The LAN route then wins, and its token
  // shows which duplicate was kept.
  tried.clear();
  freshManager();
  const auto first = run(planner(routes), {});
  EXPECT_EQ(first.route.config.bearerToken, "first");
}

// Writes a complete pairing into a temporary folder, which each test then alters. The folder is
// declared first because the settings and key store are created from its path, and members are
// initialised in order of declaration.
class DirectLanAppGroupV3RouteSourceTest : public ::testing::Test {
 protected:
  testing::TemporaryFolder folder;
  UserDefaultsFolders folders{folder / "config", folder / "data"};
  std::shared_ptr<KeyStore> keyStore = std::make_shared<FileKeyStore>(folder / "keys");
  OriginScope scope{"origin-mac", "group.com.norrit.tovrel"};
  std::shared_ptr<UserDefaults> defaults = scope.defaults(folders);

  void SetUp() override {
    defaults->setString(Keys::endpointURL, "https://192.168.1.5:8443");
    defaults->setString(Keys::serverCertificateSHA256Pin, std::string(64, 'a'));
    defaults->setBool(Keys::encryptedTransportEnabled, true);
    defaults->setString(Keys::encryptedSessionID, "session-1");
    defaults->setString(Keys::macDeviceID, "mac-1");
    defaults->setString(Keys::clientDeviceID, "phone-1");
    defaults->setString(Keys::macPublicKey, Base64::encode(P256PrivateKey::generate().publicKey().rawRepresentation()));
    defaults->setString(Keys::macIdentityPublicKey, Base64::encode(P256PrivateKey::generate().publicKey().rawRepresentation()));
    // The private key goes into the key store and not into the settings. Its account name is
    // derived from the same scope that the reader is given in candidates().
    DirectLanPrivateKeyStore(keyStore, std::string(DirectLanPrivateKeyStore::service), scope.keychainAccount("directLanClientPrivateKey"))
        .writePrivateKeyRawRepresentation(P256PrivateKey::generate().rawRepresentation());
  }

  // The reader and source are built anew on each call, so a test can change the settings and call
  // again to see the effect.
  std::vector<V3RouteCandidate> candidates() {
    return DirectLanAppGroupV3RouteSource(DirectLanAppGroupConfigReader::forScope(scope, keyStore, folders)).candidates();
  }
};

TEST_F(DirectLanAppGroupV3RouteSourceTest, LanThenPublicThenRelayOnePerURL) {
  defaults->setData(Keys::endpointCandidates,
                    *DirectPairingEndpoint::encodeList({{Kind::publicInternet, "https://mac.example"},
                                                        {Kind::lan, "https://10.0.0.2"},
                                                        {Kind::publicInternet, "https://10.0.0.2"},
                                                        {Kind::publicInternet, "https://203.0.113.9"}}));
  defaults->setString(RelayKeys::relayBaseURL, "https://relay.example");
  defaults->setString(RelayKeys::tunnelID, "tunnel-1");
  defaults->setString(RelayKeys::legacyAccessToken, "relay-token-1");
  const auto routes = candidates();
  EXPECT_EQ(described(routes), (std::vector<std::string>{"lan https://192.168.1.5:8443", "lan https://10.0.0.2",
                                                         "public https://mac.example", "public https://203.0.113.9",
                                                         "relay https://relay.example"}));
  // Every direct route carries the configured endpoint at its own address; the relay its tunnel.
  EXPECT_EQ(routes[2].config.serverTrustPolicy, routes[0].config.serverTrustPolicy);
  EXPECT_EQ(routes[2].config.encryptedTransport, routes[0].config.encryptedTransport);
  EXPECT_EQ(routes[2].config.baseURL, "https://mac.example");
  // This must stop the test on failure, since the next line dereferences the relay transport.
  ASSERT_TRUE(routes[4].config.relayTransport);
  EXPECT_EQ(routes[4].config.relayTransport->tunnelID, "tunnel-1");
}

TEST_F(DirectLanAppGroupV3RouteSourceTest, UnreadableAddressListLeavesTheConfiguredEndpointAndAMissingPairingFails) {
  // An address list that cannot be decoded costs only the extra addresses; the configured endpoint
  // is still offered.
  defaults->setData(Keys::endpointCandidates, bytesOf("not a list"));
  EXPECT_EQ(described(candidates()), std::vector<std::string>{"lan https://192.168.1.5:8443"});

  // Without the endpoint URL there is no pairing to build on, so the call throws and does not
  // return an empty list.
  defaults->removeObject(Keys::endpointURL);
  EXPECT_THROW(candidates(), DirectLanAppGroupConfigError);
}

}  // namespace v3_route_planner_test
}  // namespace kestrova
