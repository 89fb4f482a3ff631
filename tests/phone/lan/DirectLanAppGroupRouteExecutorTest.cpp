// The route executor's route list from a stored pairing, and its run over the routes through a
// route manager whose probe answers at once, with operations scripted per address.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include "phone/connectivity/DirectEndpointFallbackError.h"
#include "phone/connectivity/ManualNetworkPathSource.h"
#include "phone/lan/DirectLanAppGroupConfigKeys.h"
#include "phone/lan/DirectLanAppGroupRouteExecutor.h"
#include "phone/lan/DirectLanMutationClientError.h"
#include "phone/lan/DirectLanSnapshotDownloaderError.h"
#include "phone/relay/DirectRelayCredentialsStore.h"
#include "core/transport/DirectLanPrivateKeyStore.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/encoding/Base64.h"
#include "platform/keystore/FileKeyStore.h"
#include "platform/net/URLError.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace direct_lan_app_group_route_executor_test {

using Keys = DirectLanAppGroupConfigKeys;
using RelayKeys = DirectRelayCredentialsStore::Keys;
using Kind = DirectPairingEndpointKind;

// The file key store, where another process's renewal of the relay credentials can be made to land
// just after the next read of the relay token: between two reads of whoever read it.
class KeyStoreWithRenewalAfterTokenRead final : public KeyStore {
 public:
  explicit KeyStoreWithRenewalAfterTokenRead(std::filesystem::path folder) : files_(std::move(folder)) {}

  // Arms one renewal for one token read. Arming again before that read replaces the earlier
  // renewal.
  void renewAfterNextTokenRead(std::function<void()> renewal) {
    std::lock_guard guard(lock_);
    renewal_ = std::move(renewal);
  }

  std::optional<Bytes> read(const KeyStoreItem& item) override {
    // Read before the renewal runs, so the caller is handed the old token although the store
    // already holds the new one when it returns.
    auto bytes = files_.read(item);
    // Matched as a substring, so an account name that carries more than the token account's own
    // text still counts as a token read.
    if (item.account.find(DirectRelayCredentialsStore::tokenAccount) != std::string::npos) {
      std::function<void()> renewal;
      {
        // The renewal is swapped out under the lock and run after it is released. The renewal
        // works on this same store, and a token read inside it would otherwise lock a
        // non-recursive mutex twice. Since the member is already empty by then, such a nested read
        // cannot start the renewal again.
        std::lock_guard guard(lock_);
        renewal.swap(renewal_);
      }
      if (renewal) renewal();
    }
    return bytes;
  }
  void write(const KeyStoreItem& item, ByteView bytes) override { files_.write(item, bytes); }
  void remove(const KeyStoreItem& item) override { files_.remove(item); }

 private:
  FileKeyStore files_;
  std::mutex lock_;
  std::function<void()> renewal_;
};

class DirectLanAppGroupRouteExecutorTest : public ::testing::Test {
 protected:
  // The order of the members matters: folders and keyStore are built from folder, defaults from
  // scope and folders, and manager from pathSource, so each has to stand after what it uses.
  testing::TemporaryFolder folder;
  UserDefaultsFolders folders{folder / "config", folder / "data"};
  std::shared_ptr<KeyStoreWithRenewalAfterTokenRead> keyStore =
      std::make_shared<KeyStoreWithRenewalAfterTokenRead>(folder / "keys");
  OriginScope scope{"origin-mac", "group.com.norrit.tovrel"};
  std::shared_ptr<UserDefaults> defaults = scope.defaults(folders);
  ManualNetworkPathSource pathSource;
  std::shared_ptr<DirectEndpointListRefresher> listRefresher = std::make_shared<DirectEndpointListRefresher>();
  std::shared_ptr<DirectRelayCredentialsRefresher> credentialsRefresher = std::make_shared<DirectRelayCredentialsRefresher>();
  // Raised before each fetched list is built, so the first list carries generation 2 and each
  // later one a higher number than the last.
  std::atomic<std::int64_t> generation = 1;
  std::shared_ptr<OriginRouteManager> manager = freshManager();

  // Every address answers its probe at once; nothing is remembered from an earlier case.
  std::shared_ptr<OriginRouteManager> freshManager() {
    // A new cache comes with each manager, so a case cannot start on a route that an earlier case
    // found to work. Cases in a loop therefore replace manager before they run.
    return std::make_shared<OriginRouteManager>(std::make_shared<OriginRouteCache>(), pathSource,
                                                [](const std::string&, double, std::stop_token) { return true; });
  }

  void SetUp() override {
    pathSource.set(true, "wifi-1", false, false);
    defaults->setString(Keys::endpointURL, "https://192.168.1.5:8443");
    // 64 characters, the length of a SHA-256 digest written in hex. No connection is made in these
    // tests, so no certificate has to match it.
    defaults->setString(Keys::serverCertificateSHA256Pin, std::string(64, 'a'));
    // A sealed pairing: the relay is used only with it.
    defaults->setBool(Keys::encryptedTransportEnabled, true);
    defaults->setString(Keys::encryptedSessionID, "session-1");
    defaults->setString(Keys::macDeviceID, "mac-1");
    defaults->setString(Keys::clientDeviceID, "phone-1");
    defaults->setString(Keys::macPublicKey, Base64::encode(P256PrivateKey::generate().publicKey().rawRepresentation()));
    defaults->setString(Keys::macIdentityPublicKey, Base64::encode(P256PrivateKey::generate().publicKey().rawRepresentation()));
    // Written through the same key store object that executor() hands to the config reader, under
    // the account name derived from the same scope. With another scope or store the reader would
    // look for the key elsewhere.
    DirectLanPrivateKeyStore(keyStore, std::string(DirectLanPrivateKeyStore::service), scope.keychainAccount("directLanClientPrivateKey"))
        .writePrivateKeyRawRepresentation(P256PrivateKey::generate().rawRepresentation());
  }

  void storeCandidates(const std::vector<DirectPairingEndpoint>& endpoints) {
    defaults->setData(Keys::endpointCandidates, *DirectPairingEndpoint::encodeList(endpoints));
  }
  void configureRelay(const std::string& base = "https://relay.example") {
    defaults->setString(RelayKeys::relayBaseURL, base);
    defaults->setString(RelayKeys::tunnelID, "tunnel-1");
    // This token goes into the user defaults, not the key store. Tests that replace the token or
    // compare it afterwards go through the credentials store, by setRelayAccessToken.
    defaults->setString(RelayKeys::legacyAccessToken, "relay-token-1");
  }
  // The background refreshes run here, and the fetchers answer without a Mac.
  std::shared_ptr<DirectRouteBackgroundQueue> background = std::make_shared<DirectRouteBackgroundQueue>();
  // The counters are atomic because the fetchers may run on the background queue while the test's
  // own thread reads the counts.
  std::atomic<int> listFetches = 0;
  std::atomic<int> credentialFetches = 0;
  std::atomic<int> credentialFetchesOverRelay = 0;
  // Empty means that the fetch answers but finds no credentials, which is not the same as a fetch
  // that throws.
  std::optional<DirectRelayCredentials> fetchedCredentials;
  std::function<void(const DirectLanEndpointConfig&)> beforeCredentialFetch;  // may throw as the route would

  // Queued refreshes call fetchers that hold a pointer to this fixture, so they have to finish
  // before its members are destroyed.
  void TearDown() override { background->drain(); }

  // Builds a new executor on each call from the fixture's members as they are at that moment.
  // Replacing manager or credentialsRefresher thus takes effect with the next call, while what the
  // refreshers, the defaults and the key store remember carries over from one executor to the
  // next.
  DirectLanAppGroupRouteExecutor executor() {
    DirectLanAppGroupRouteExecutor::Options options;
    options.manager = manager;
    options.background = background;
    options.endpointListRefresher = listRefresher;
    options.credentialsRefresher = credentialsRefresher;
    options.endpointListFetcher = [this](const DirectLanEndpointConfig&) {
      ++listFetches;
      return std::optional(DirectEndpointList{{{Kind::lan, "https://10.0.0.3"}}, ++generation});
    };
    options.credentialsFetcher = [this](const DirectLanEndpointConfig& config) {
      ++credentialFetches;
      // Counted before the hook below gets its chance to throw, so a fetch that the relay refuses
      // is counted too.
      if (config.relayTransport) ++credentialFetchesOverRelay;
      if (beforeCredentialFetch) beforeCredentialFetch(config);
      return fetchedCredentials;
    };
    return DirectLanAppGroupRouteExecutor(DirectLanAppGroupConfigReader::forScope(scope, keyStore, folders), options);
  }
};

// One line per route: kind, the route's own URL, the base URL of its config, and "relay" if the
// config has a relay transport. Comparing lines checks the order and the pairing of route and
// config at once.
std::vector<std::string> described(const std::vector<DirectLanAppGroupRouteExecutor::Route>& routes) {
  std::vector<std::string> lines;
  for (const auto& route : routes) {
    lines.push_back(std::string(textOf(route.route.kind)) + " " + route.route.url + " " + route.config.baseURL +
                    (route.config.relayTransport ? " relay" : ""));
  }
  return lines;
}

TEST_F(DirectLanAppGroupRouteExecutorTest, RouteListPutsLanFirstOnePerURLAndTheRelayLast) {
  // With no candidates stored, the endpoint URL of the pairing is the one route, and asking for
  // the relay adds nothing while none is configured.
  EXPECT_EQ(described(executor().routes(true)),
            std::vector<std::string>{"lan https://192.168.1.5:8443 https://192.168.1.5:8443"});

  storeCandidates({{Kind::publicInternet, "https://mac.example"}, {Kind::lan, "https://10.0.0.2"},
                   {Kind::lan, "https://mac.example"}});
  configureRelay();
  EXPECT_EQ(described(executor().routes(true)), (std::vector<std::string>{
                                                    "lan https://192.168.1.5:8443 https://192.168.1.5:8443",
                                                    "lan https://10.0.0.2 https://10.0.0.2",
                                                    "lan https://mac.example https://mac.example",
                                                    "relay https://relay.example https://192.168.1.5:8443 relay",
                                                }));
  // The same list without its relay line: the pairing's address and the two distinct candidates.
  EXPECT_EQ(executor().routes(false).size(), 3u);

  // A broken relay configuration fails the whole list, but only when the relay is asked for.
  defaults->setString(RelayKeys::relayBaseURL, "ftp://relay.example");
  EXPECT_THROW(executor().routes(true), DirectLanAppGroupConfigError);
  EXPECT_EQ(executor().routes(false).size(), 3u);
}

// The route tried first fails, whichever of the two addresses answered its probe first: the race
// starts the second 50 ms after the first, and a busy core may let either answer first.
TEST_F(DirectLanAppGroupRouteExecutorTest, FallsBackOnTransportFailuresOnly) {
  // Together with the pairing's own address this gives two direct routes, enough to see whether a
  // second one is tried.
  storeCandidates({{Kind::lan, "https://10.0.0.2"}});
  struct Case {
    const char* name;
    std::function<void()> firstRouteFails;
    std::optional<int> caught;  // the status the caller caught; nothing: the other route carried the call
  };
  const Case cases[] = {
      {"503", [] { throw DirectLanMutationClientError::invalidHTTPStatus(503, "items"); }, std::nullopt},
      {"load error", [] { throw URLError(URLErrorCode::timedOut, "slow"); }, std::nullopt},
      {"refused", [] { throw std::system_error(ECONNREFUSED, std::generic_category()); }, std::nullopt},
      {"409", [] { throw DirectLanMutationClientError::invalidHTTPStatus(409, "items"); }, 409},
      {"401", [] { throw DirectLanSnapshotDownloaderError::invalidHTTPStatus(401, "snapshot"); }, 401},
  };
  for (const auto& c : cases) {
    manager = freshManager();
    std::vector<std::string> tried;
    std::optional<std::string> answered;
    std::optional<int> caught;
    try {
      // The relay is left out, so what is tried are the two direct addresses.
      answered = executor().performOverRoutes(false, [&](const DirectLanEndpointConfig& config) {
        tried.push_back(config.baseURL);
        // The failure is tied to the order of the runs and not to an address, so the case holds
        // whichever route wins the race. The second run returns its own address, which shows later
        // which route carried the call.
        if (tried.size() == 1) c.firstRouteFails();
        return config.baseURL;
      });
    } catch (const DirectLanMutationClientError& error) {
      // Just the two client errors are turned into a status. A URLError or system_error that got
      // out instead of leading to the other route would escape the loop and fail the test.
      caught = error.statusCode();
    } catch (const DirectLanSnapshotDownloaderError& error) {
      caught = error.statusCode();
    }
    EXPECT_EQ(caught, c.caught) << c.name;
    if (c.caught) {
      EXPECT_EQ(tried.size(), 1u) << c.name << ": no other route after a refusal of the request";
      continue;
    }
    ASSERT_EQ(tried.size(), 2u) << c.name;
    // The second run has to be on the other address; a repeat on the failed one would also give
    // two runs.
    EXPECT_NE(tried[0], tried[1]) << c.name;
    EXPECT_EQ(answered, tried[1]) << c.name;
  }
}

TEST_F(DirectLanAppGroupRouteExecutorTest, ARelayRefusalIsRelayRejectedWithTheTokenUsed) {
  configureRelay();
  for (const int status : {404, 429}) {
    manager = freshManager();
    try {
      executor().performOverRoutes(true, [&](const DirectLanEndpointConfig& config) -> int {
        // The direct route fails with a transport failure, which lets the run move on to the
        // relay. A refusal by status here would end the run before the relay's turn.
        if (!config.relayTransport) throw URLError(URLErrorCode::cannotConnectToHost, "no");
        throw DirectLanMutationClientError::invalidHTTPStatus(status, "items");
      });
      ADD_FAILURE() << "nothing thrown";
    } catch (const DirectLanRelayRejected& rejected) {
      // The token comes from configureRelay(). The rejection carries it so that whoever handles it
      // can compare the refused token with the one stored by then.
      EXPECT_EQ(rejected.relayAccessToken(), "relay-token-1");
      try {
        // The original error is kept inside the rejection and has to come out with its type and
        // status. An error of another type would not be caught here and would fail the test.
        std::rethrow_exception(rejected.underlying());
      } catch (const DirectLanMutationClientError& error) {
        EXPECT_EQ(error.statusCode(), status);
      }
    }
  }

  // A broken connection on the relay is an ordinary route failure: the last one is passed on.
  manager = freshManager();
  EXPECT_THROW(executor().performOverRoutes(true, [](const DirectLanEndpointConfig&) -> int {
    throw std::system_error(ECONNREFUSED, std::generic_category());
  }),
               std::system_error);
}

TEST_F(DirectLanAppGroupRouteExecutorTest, MapsTheManagersOwnErrors) {
  // The path is offline before the call, so the operation never gets to return its 0. The error
  // comes from the manager and reaches the caller as a URLError.
  pathSource.set(false, "", false, false);
  try {
    executor().performOverRoutes(false, [](const DirectLanEndpointConfig&) { return 0; });
    ADD_FAILURE() << "ran while offline";
  } catch (const URLError& error) {
    EXPECT_EQ(error.code(), URLErrorCode::notConnectedToInternet);
  }
}

// The store is returned as a copy, because the executor is a parameter that ends with this call.
// The relay has to be configured first, since the result of the lookup is dereferenced without a
// check.
DirectRelayCredentialsStore relayStoreOf(DirectLanAppGroupRouteExecutor executor) { return *executor.reader().relayCredentialsStore(); }

// Direct routes are unreachable; the relay answers by `relay`, handed the token the request carries.
std::function<std::string(const DirectLanEndpointConfig&)> onlyRelay(std::function<std::string(const std::string&)> relay,
                                                                     std::vector<std::string>& tokens) {
  // relay is copied into the operation but tokens is held by reference, so the vector has to
  // outlive the operation returned.
  return [relay, &tokens](const DirectLanEndpointConfig& config) -> std::string {
    if (!config.relayTransport) throw URLError(URLErrorCode::cannotConnectToHost, "no direct route");
    // Recorded before the relay answers, so refused runs are listed as well. A request without a
    // token shows up as an empty string.
    tokens.push_back(config.relayTransport->relayAccessToken.value_or(""));
    return relay(tokens.back());
  };
}

TEST_F(DirectLanAppGroupRouteExecutorTest, ARelaySuccessBringsTheAddressListRefreshForward) {
  configureRelay();
  std::vector<std::string> tokens;
  EXPECT_EQ(executor().perform(onlyRelay([](const std::string&) { return "over relay"; }, tokens)), "over relay");
  // perform() returns the result while the list refresh is left to the background queue, so the
  // count is settled once the queue is drained.
  background->drain();
  EXPECT_EQ(listFetches.load(), 1);
  // The fetcher's list has one address, hence the 1.
  EXPECT_EQ(executor().reader().endpointListStore()->lastResult(), "Updated 1 computer addresses");

  // A success over a direct route (either address: the list added one) leaves the refresh alone.
  // The relay, should a busy core let its turn come first, finds no way through.
  manager = freshManager();
  EXPECT_EQ(executor().perform([](const DirectLanEndpointConfig& config) {
    if (config.relayTransport) throw URLError(URLErrorCode::cannotConnectToHost, "relay down");
    return std::string("direct");
  }),
            "direct");
  // Draining first makes the unchanged count meaningful: a refresh still waiting in the queue
  // would go unnoticed.
  background->drain();
  EXPECT_EQ(listFetches.load(), 1);
}

TEST_F(DirectLanAppGroupRouteExecutorTest, ARelay401IsAnsweredByAtMostOneMoreRun) {
  const auto refused = [](const std::string& path) { return DirectLanMutationClientError::invalidHTTPStatus(401, path); };
  struct Case {
    const char* name;
    bool renewedMeanwhile;   // another request stored a new token while this one was refused
    bool expired;            // the stored lifetime has run out
    bool refreshSucceeds;
    std::vector<std::string> tokens;  // the tokens of the relay runs
    int credentialFetches;
    bool succeeds;
    // Another process stores renewed credentials (token first, lifetime after) just as the
    // recovery reads the token: the recovery must not take the refused token with the new lifetime.
    bool renewedElsewhereDuringTheRecovery = false;
  };
  // In the first row the store holds "renewed" when the refusal of relay-token-1 is handled, so
  // the relay runs again with it and nothing is fetched. In the second the stored token is still
  // the refused one but has expired, so one fetch brings "fetched" for the second run. In the
  // fourth the token is the same and no lifetime is stored, so the 401 goes to the caller after
  // one run.
  const Case cases[] = {
      {"token renewed meanwhile", true, false, false, {"relay-token-1", "renewed"}, 0, true},
      {"expired, refresh succeeds", false, true, true, {"relay-token-1", "fetched"}, 1, true},
      {"expired, refresh finds nothing", false, true, false, {"relay-token-1"}, 1, false},
      {"unchanged and not expired", false, false, false, {"relay-token-1"}, 0, false},
      {"expired, renewed elsewhere between the recovery's reads", false, true, true, {"relay-token-1", "fetched"}, 1, true,
       true},
  };
  const std::int64_t nowSeconds = dates::wholeSecondsSince1970(SystemClock::shared().now());
  for (const auto& c : cases) {
    // Each row starts from the same relay settings and token and without a lifetime, whatever the
    // row before has stored.
    configureRelay();
    relayStoreOf(executor()).setRelayAccessToken("relay-token-1");
    defaults->removeObject(RelayKeys::tokenIssuedAt);
    defaults->removeObject(RelayKeys::tokenExpiresAt);
    if (c.expired) {
      // A token issued two hours ago that ran out a minute ago.
      defaults->setInteger(RelayKeys::tokenIssuedAt, nowSeconds - 7200);
      defaults->setInteger(RelayKeys::tokenExpiresAt, nowSeconds - 60);
    }
    fetchedCredentials.reset();
    if (c.refreshSucceeds) fetchedCredentials = DirectRelayCredentials{"https://relay.example", "tunnel-1", "mac-1", 1, "fetched", nowSeconds + 3600};
    // An attempt just now holds back the hook's own refresh (300 s), not the recovery's (0 s).
    credentialsRefresher = std::make_shared<DirectRelayCredentialsRefresher>();
    credentialsRefresher->refresh(0, SystemClock::shared().now(), [] { return DirectRelayCredentialsRefreshOutcome::skipped(); });
    credentialFetches = 0;
    manager = freshManager();

    std::vector<std::string> tokens;
    std::string outcome;
    try {
      outcome = executor().perform(onlyRelay(
          [&](const std::string& token) -> std::string {
            // Just the starting token is refused. Any other token is accepted and named in the
            // result, so the outcome tells which one the second run carried.
            if (token == "relay-token-1") {
              if (c.renewedMeanwhile) relayStoreOf(executor()).setRelayAccessToken("renewed");
              if (c.renewedElsewhereDuringTheRecovery) {
                // Armed right before the refusal is thrown, so that the read it waits for is one
                // made while the refusal is handled. That read still returns relay-token-1,
                // although "elsewhere" and its later expiry are in the store directly after. The
                // row expects the refused token to be treated as expired and fetched anew, not run
                // again.
                keyStore->renewAfterNextTokenRead([&] {
                  relayStoreOf(executor()).save(
                      DirectRelayCredentials{"https://relay.example", "tunnel-1", "mac-1", 1, "elsewhere", nowSeconds + 3600},
                      SystemClock::shared().now());
                });
              }
              throw refused("items");
            }
            return "ran with " + token;
          },
          tokens));
    } catch (const DirectLanMutationClientError& error) {
      outcome = "caught " + std::to_string(error.statusCode());
    }
    EXPECT_EQ(outcome, c.succeeds ? "ran with " + c.tokens.back() : "caught 401") << c.name;
    // The full list of tokens also bounds the number of relay runs: two at most, even in the rows
    // that recover.
    EXPECT_EQ(tokens, c.tokens) << c.name;
    EXPECT_EQ(credentialFetches.load(), c.credentialFetches) << c.name;
    // Work queued by this row has to end before the next one resets the counter and the
    // credentials to be fetched.
    background->drain();
  }
}

TEST_F(DirectLanAppGroupRouteExecutorTest, OtherRelayRefusalsAndADirect401ReachTheCallerAsThemselves) {
  configureRelay();
  for (const int status : {404, 429}) {
    manager = freshManager();
    std::vector<std::string> tokens;
    try {
      executor().perform(onlyRelay([&](const std::string&) -> std::string {
        throw DirectLanMutationClientError::invalidHTTPStatus(status, "items");
      }, tokens));
      ADD_FAILURE() << status;
    } catch (const DirectLanMutationClientError& error) {
      // perform() passes on the client's own error, where performOverRoutes() wraps it in
      // DirectLanRelayRejected.
      EXPECT_EQ(error.statusCode(), status);
    }
    // One relay run: a 404 or 429 does not lead to a second try as a renewed token after a 401
    // does.
    EXPECT_EQ(tokens.size(), 1u) << status;
  }
  manager = freshManager();
  // Each route would answer 401 here. Should the relay be the one to run first, the outcome is the
  // same, since its token is unchanged and has no stored lifetime.
  EXPECT_THROW(executor().perform([](const DirectLanEndpointConfig&) -> int {
    throw DirectLanMutationClientError::invalidHTTPStatus(401, "items");
  }),
               DirectLanMutationClientError);
  background->drain();
  EXPECT_EQ(credentialFetches.load(), 0);
}

// Whatever the order in which the routes answer their probes (a busy core may let the second
// address, or even the relay, answer first), no route runs once the stop is requested.
TEST_F(DirectLanAppGroupRouteExecutorTest, ACallersStopEndsPerformAndIsNoRouteFailure) {
  storeCandidates({{Kind::lan, "https://10.0.0.2"}});
  configureRelay();
  relayStoreOf(executor()).setRelayAccessToken("relay-token-1");
  struct Case {
    const char* name;
    bool stopBefore;
    // Takes the stop source itself, so that a case can request the stop in the middle of a route's
    // run.
    std::function<void(const DirectLanEndpointConfig&, std::stop_source&)> run;  // what each route's run does
    URLErrorCode caught;
  };
  const Case cases[] = {
      {"stopped before the call", true, [](const DirectLanEndpointConfig&, std::stop_source&) {}, URLErrorCode::cancelled},
      // A time-out is a route failure: without the stop the other routes would be tried.
      {"stopped while a route ran",
       false,
       [](const DirectLanEndpointConfig&, std::stop_source& stop) {
         stop.request_stop();
         throw URLError(URLErrorCode::timedOut, "interrupted");
       },
       URLErrorCode::timedOut},
      // The token was renewed meanwhile: without the stop the relay would run once more.
      {"stopped before a relay 401 was recovered",
       false,
       [this](const DirectLanEndpointConfig& config, std::stop_source& stop) {
         if (!config.relayTransport) throw URLError(URLErrorCode::cannotConnectToHost, "no direct route");
         // Stores a token other than the refused one, the condition under which a relay 401 is
         // otherwise answered by another run.
         relayStoreOf(executor()).setRelayAccessToken("renewed");
         stop.request_stop();
         throw DirectLanMutationClientError::invalidHTTPStatus(401, "items");
       },
       URLErrorCode::unknown},
  };
  for (const auto& c : cases) {
    manager = freshManager();
    // Put back for each case, because the last one leaves "renewed" in the store.
    relayStoreOf(executor()).setRelayAccessToken("relay-token-1");
    std::stop_source stop;
    if (c.stopBefore) stop.request_stop();
    int runs = 0;
    int runsAfterTheStop = 0;
    std::optional<URLErrorCode> caught;
    try {
      executor().perform(
          [&](const DirectLanEndpointConfig& config) {
            ++runs;
            // Checked before the case's own code runs, so the run that requests the stop is not
            // counted, just those started after it.
            if (stop.stop_requested()) ++runsAfterTheStop;
            c.run(config, stop);
            return 0;
          },
          stop.get_token());
      ADD_FAILURE() << c.name << ": no error";
    } catch (const URLError& error) {
      caught = error.code();
    } catch (const DirectLanMutationClientError& error) {
      EXPECT_EQ(error.statusCode(), 401) << c.name;
      // The table holds URLError codes, so unknown serves as the mark for a 401 that came as a
      // client error.
      caught = URLErrorCode::unknown;
    }
    EXPECT_EQ(caught, c.caught) << c.name;
    EXPECT_EQ(runsAfterTheStop, 0) << c.name;
    // The number of runs is not fixed, as it depends on which route has its turn first. What holds
    // is that a stop before the call allows none and the other cases have at least one.
    EXPECT_EQ(runs == 0, c.stopBefore) << c.name << ": " << runs << " runs";
  }
}

TEST_F(DirectLanAppGroupRouteExecutorTest, ThePeriodicListRefreshIsDueAfterSixHours) {
  // A fixed time in place of the clock, so that the ages in the table hit the six-hour limit
  // (21600 s) exactly.
  const Date attempt = dates::fromWholeSeconds(1'800'000'000);
  struct Case {
    const char* name;
    std::optional<double> ageSeconds;  // of the last attempt; nothing: never attempted
    int fetches;
  };
  const Case cases[] = {
      {"never attempted", std::nullopt, 0},
      {"21599.9 s", 21599.9, 0},
      {"21600 s", 21600, 1},
      {"attempt in the future", -10, 0},
  };
  for (const auto& c : cases) {
    listFetches = 0;
    // Removes the attempt that the row before has recorded, so that the first case really has none
    // and the others have just their own.
    DirectEndpointListStore::resetHistory(*defaults);
    if (c.ageSeconds) defaults->setDouble(DirectEndpointListStore::Keys::lastAttemptAt, dates::secondsSince1970(attempt));
    // Counted in microseconds to keep the fraction: 21599.9 s becomes 21,599,900,000. Without an
    // attempt the time is moved on by 1e6 s, more than eleven days, so the expected 0 fetches show
    // that a missing attempt does not count as an old one.
    const Date now = attempt + std::chrono::microseconds(static_cast<std::int64_t>(c.ageSeconds.value_or(1e6) * 1e6));
    executor().runMaintenanceHooks(now);
    background->drain();
    EXPECT_EQ(listFetches.load(), c.fetches) << c.name;
  }
}

TEST_F(DirectLanAppGroupRouteExecutorTest, CredentialsOverDirectRoutesOnlyNeverUseTheRelay) {
  configureRelay();
  const std::int64_t nowSeconds = dates::wholeSecondsSince1970(SystemClock::shared().now());
  fetchedCredentials = DirectRelayCredentials{"https://relay.example", "tunnel-1", "mac-1", 1, "fetched", nowSeconds + 3600};
  // The first argument keeps the relay out and the second is the least number of seconds since the
  // last attempt, here none. The outcome carries the expiry of the fetched credentials.
  EXPECT_EQ(executor().refreshRelayCredentials(true, 0), DirectRelayCredentialsRefreshOutcome::refreshed(nowSeconds + 3600));
  EXPECT_EQ(credentialFetchesOverRelay.load(), 0);
  EXPECT_EQ(relayStoreOf(executor()).relayAccessToken(), "fetched");

  fetchedCredentials.reset();
  EXPECT_EQ(executor().refreshRelayCredentials(true, 0), DirectRelayCredentialsRefreshOutcome::notConfigured());
  // The attempt just above is less than 300 s old, so this call returns without a fetch. That
  // leaves two fetches in all: one that found credentials and one that found none.
  EXPECT_EQ(executor().refreshRelayCredentials(true, 300), DirectRelayCredentialsRefreshOutcome::skipped());
  EXPECT_EQ(credentialFetches.load(), 2);
}

// The refresh that follows a refused relay token: when the relay's turn in the race comes before a
// direct route has answered its probe (a busy phone), the relay's 401 fails the relay route only
// and the direct route, once it answers, fetches the credentials.
TEST_F(DirectLanAppGroupRouteExecutorTest, ARelayRefusingTheTokenLeavesTheCredentialsFetchToTheDirectRoutes) {
  configureRelay();
  const std::int64_t nowSeconds = dates::wholeSecondsSince1970(SystemClock::shared().now());
  fetchedCredentials = DirectRelayCredentials{"https://relay.example", "tunnel-1", "mac-1", 1, "fetched", nowSeconds + 3600};
  struct Case {
    const char* name;
    bool directAnswers;  // the direct route's probe, given once the relay has refused
    DirectRelayCredentialsRefreshOutcome::Case outcome;
    std::string token;  // stored afterwards
  };
  const Case cases[] = {
      {"the direct route answers after the refusal", true, DirectRelayCredentialsRefreshOutcome::Case::refreshed, "fetched"},
      {"no direct route answers", false, DirectRelayCredentialsRefreshOutcome::Case::failed, "relay-token-1"},
  };
  for (const auto& c : cases) {
    relayStoreOf(executor()).setRelayAccessToken("relay-token-1");
    // A new refresher knows of no earlier attempt, so the rows do not affect each other.
    credentialsRefresher = std::make_shared<DirectRelayCredentialsRefresher>();
    credentialFetchesOverRelay = 0;
    // One promise per row, since a promise can be fulfilled just once and a second set_value()
    // would throw.
    auto relayRefused = std::make_shared<std::promise<void>>();
    const auto refusalSeen = relayRefused->get_future().share();
    manager = std::make_shared<OriginRouteManager>(
        std::make_shared<OriginRouteCache>(), pathSource, [refusalSeen, &c](const std::string&, double, std::stop_token) {
          // Holds back each direct probe until the relay has refused, which forces the order under
          // test. The wait ends after a minute with a failed probe, so a relay that is never asked
          // makes the test fail and not hang.
          return refusalSeen.wait_for(std::chrono::minutes(1)) == std::future_status::ready && c.directAnswers;
        });
    beforeCredentialFetch = [relayRefused](const DirectLanEndpointConfig& config) {
      if (!config.relayTransport) return;
      // Signalled before the throw, so the direct probe may answer while the relay's failure is
      // still being handled.
      relayRefused->set_value();
      throw DirectLanSnapshotDownloaderError::invalidHTTPStatus(401, "relay-credentials");
    };
    EXPECT_EQ(executor().refreshRelayCredentials(false, 0).outcome, c.outcome) << c.name;
    EXPECT_EQ(credentialFetchesOverRelay.load(), 1) << c.name;
    // When no direct route answers, the refused token stays in the store: a failed refresh does
    // not clear it.
    EXPECT_EQ(relayStoreOf(executor()).relayAccessToken(), c.token) << c.name;
  }
}

TEST_F(DirectLanAppGroupRouteExecutorTest, BackgroundMaintenanceRefreshesDueCredentialsThenTheList) {
  configureRelay();
  relayStoreOf(executor()).setRelayAccessToken("relay-token-1");
  // The counts are checked without draining the queue, so both fetches have to be done when this
  // call returns.
  executor().performBackgroundMaintenance();
  EXPECT_EQ(credentialFetches.load(), 0);  // a token without a stored lifetime is never due
  // No list attempt is recorded yet and the list is fetched all the same, unlike in
  // runMaintenanceHooks(), which leaves a list that was never attempted alone.
  EXPECT_EQ(listFetches.load(), 1);

  const std::int64_t nowSeconds = dates::wholeSecondsSince1970(SystemClock::shared().now());
  // A lifetime of 3600 s of which 600 s are left: not yet expired, but due for renewal.
  defaults->setInteger(RelayKeys::tokenIssuedAt, nowSeconds - 3000);
  defaults->setInteger(RelayKeys::tokenExpiresAt, nowSeconds + 600);
  // Forgets the attempt made by the first call, which would otherwise be seconds old.
  DirectEndpointListStore::resetHistory(*defaults);
  executor().performBackgroundMaintenance();  // the credentials fetch finds nothing; the list still follows
  EXPECT_EQ(credentialFetches.load(), 1);
  EXPECT_EQ(listFetches.load(), 2);
}

TEST(DirectLanAppGroupRouteExecutorUnauthorized, OnlyA401OfEitherClient) {
  EXPECT_TRUE(DirectLanAppGroupRouteExecutor::isUnauthorized(DirectLanMutationClientError::invalidHTTPStatus(401, "items")));
  EXPECT_TRUE(DirectLanAppGroupRouteExecutor::isUnauthorized(DirectLanSnapshotDownloaderError::invalidHTTPStatus(401, "x")));
  EXPECT_FALSE(DirectLanAppGroupRouteExecutor::isUnauthorized(DirectLanMutationClientError::invalidHTTPStatus(403, "items")));
  // The wrapper is judged as it stands, not by the 401 inside it, so a relay's refusal is told
  // apart from a 401 that a client threw directly.
  const DirectLanRelayRejected wrapped(std::make_exception_ptr(DirectLanMutationClientError::invalidHTTPStatus(401, "items")),
                                       std::nullopt);
  EXPECT_FALSE(DirectLanAppGroupRouteExecutor::isUnauthorized(wrapped));
}

}  // namespace direct_lan_app_group_route_executor_test
}  // namespace kestrova
