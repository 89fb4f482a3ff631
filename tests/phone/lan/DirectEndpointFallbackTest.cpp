// Falling back over a computer's addresses with a scripted probe and operation, the remembered
// address and its two minutes, and which failures another address could cure.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <system_error>

#include "phone/lan/DirectEndpointFallback.h"
#include "phone/lan/DirectLanMutationClientError.h"
#include "phone/lan/DirectLanRouteFallbackPolicy.h"
#include "phone/lan/DirectLanSnapshotDownloaderError.h"
#include "platform/net/URLError.h"

namespace kestrova {
namespace direct_endpoint_fallback_test {

using Kind = DirectPairingEndpointKind;
using Candidate = DirectEndpointFallback::Candidate;
using namespace std::chrono_literals;

DirectPairingEndpoint lan(std::string url) { return {Kind::lan, std::move(url)}; }
DirectPairingEndpoint wide(std::string url) { return {Kind::publicInternet, std::move(url)}; }

// Tells perform which failures may be followed by the next address; any other failure ends the
// call.
const auto transportFailure = [](const std::exception& error) { return DirectEndpointFallback::isTransportFailure(error); };

// Answers each probe from `reachable` and fails the operation at the URLs of `failing`; records
// every step as "probe <url> <timeout>" or "run <url>".
struct Script {
  // A URL that is not listed counts as reachable, so a case names only the silent ones.
  std::map<std::string, bool> reachable;
  // The functions stored here throw; a URL without an entry succeeds.
  std::map<std::string, std::function<void()>> failing;
  std::vector<std::string> steps;

  // The closure keeps a pointer to this Script, so it must not outlive it.
  DirectEndpointFallback::Probe probe() {
    return [this](const std::string& url, double timeout) {
      // std::to_string(1.5) gives "1.500000" and the first three characters are "1.5"; 4 seconds
      // become "4.0". The cut suits timeouts below 10 seconds.
      steps.push_back("probe " + url + " " + std::to_string(timeout).substr(0, 3));
      const auto found = reachable.find(url);
      return found == reachable.end() || found->second;
    };
  }

  // Runs the fallback with this script and returns the URL that worked. Without a preference
  // nothing is remembered between calls.
  std::string perform(const std::vector<DirectPairingEndpoint>& endpoints, DirectEndpointPreference* preference = nullptr,
                      Date now = Date()) {
    return DirectEndpointFallback::perform(endpoints, probe(), preference, now, transportFailure,
                                           [this](const DirectPairingEndpoint& endpoint) {
                                             // Recorded before the failure is raised, so
                                             // operations that fail show up in `steps` as well.
                                             steps.push_back("run " + endpoint.url);
                                             if (const auto found = failing.find(endpoint.url); found != failing.end()) found->second();
                                             return endpoint.url;
                                           });
  }
};

// One failure that another address may cure and, below it, one that it cannot: a 409 is an answer
// from the computer itself, and asking elsewhere would not change it.
const auto unreachableLoad = [] { throw URLError(URLErrorCode::cannotConnectToHost, "refused"); };
const auto conflict = [] { throw DirectLanMutationClientError::invalidHTTPStatus(409, "items"); };

TEST(DirectEndpointFallback, AttemptOrderPutsLanFirstDropsRepeatsAndLeadsWithThePreferred) {
  // The address mac.example is listed twice, first as public and later as lan. LAN entries are
  // sorted to the front before repeats are dropped, so the lan entry survives and the public one
  // goes.
  const std::vector endpoints{wide("https://mac.example"), lan("https://10.0.0.1"), lan("https://mac.example"),
                              lan("https://10.0.0.2")};
  EXPECT_EQ(DirectEndpointFallback::attemptOrder(endpoints, std::nullopt),
            (std::vector<Candidate>{{lan("https://10.0.0.1"), false}, {lan("https://mac.example"), false}, {lan("https://10.0.0.2"), false}}));
  // The preferred address moves to the front and is flagged true; the others keep their order
  // behind it.
  EXPECT_EQ(DirectEndpointFallback::attemptOrder(endpoints, "https://10.0.0.2"),
            (std::vector<Candidate>{{lan("https://10.0.0.2"), true}, {lan("https://10.0.0.1"), false}, {lan("https://mac.example"), false}}));
  // A preferred URL that is not in the list changes nothing and is not added.
  EXPECT_EQ(DirectEndpointFallback::attemptOrder(endpoints, "https://10.0.0.9").front(), (Candidate{lan("https://10.0.0.1"), false}));
  EXPECT_TRUE(DirectEndpointFallback::attemptOrder({}, std::nullopt).empty());
}

TEST(DirectEndpointFallback, ProbesEveryCandidateButTheLastAndStopsAtARefusedFailure) {
  struct Case {
    const char* name;
    std::vector<DirectPairingEndpoint> endpoints;
    std::map<std::string, bool> reachable;
    std::map<std::string, std::function<void()>> failing;
    std::vector<std::string> steps;
    std::string result;  // the URL that answered, or "throws"
  };
  // The first case marks its only address as unreachable and still succeeds, because the last
  // candidate is run without a probe. With a, b and c, a cured failure at a leads to a probe of b;
  // c is not touched once b has answered. The probe timeout is 1.5 s for lan and 4 s for public
  // addresses.
  const Case cases[] = {
      {"one endpoint runs without a probe", {lan("https://a")}, {{"https://a", false}}, {}, {"run https://a"}, "https://a"},
      {"silent lan, then public unprobed",
       {wide("https://b"), lan("https://a")},
       {{"https://a", false}},
       {},
       {"probe https://a 1.5", "run https://b"},
       "https://b"},
      {"the last failure reaches the caller",
       {wide("https://b"), lan("https://a")},
       {{"https://a", false}},
       {{"https://b", unreachableLoad}},
       {"probe https://a 1.5", "run https://b"},
       "throws"},
      {"a cured failure probes the next (public: 4 s)",
       {lan("https://a"), wide("https://b"), wide("https://c")},
       {},
       {{"https://a", unreachableLoad}},
       {"probe https://a 1.5", "run https://a", "probe https://b 4.0", "run https://b"},
       "https://b"},
      {"a refused failure ends the call",
       {lan("https://a"), wide("https://b"), wide("https://c")},
       {},
       {{"https://a", conflict}},
       {"probe https://a 1.5", "run https://a"},
       "throws"},
  };
  for (const auto& c : cases) {
    Script script{c.reachable, c.failing, {}};
    std::string result;
    try {
      result = script.perform(c.endpoints);
    } catch (const std::exception&) {
      result = "throws";
    }
    EXPECT_EQ(result, c.result) << c.name;
    // The steps matter as much as the result: they show that no address was probed or run beyond
    // the expected ones.
    EXPECT_EQ(script.steps, c.steps) << c.name;
  }

  Script empty;
  // An empty list is an error of its own, thrown before any probe.
  EXPECT_THROW(empty.perform({}), DirectEndpointFallbackError);
  EXPECT_TRUE(empty.steps.empty());
}

TEST(DirectEndpointFallback, TheCallerGetsTheFailureOfTheLastOperationThatRan) {
  // Both operations fail: a in a way that allows the next address, b with a 409. The caller must
  // get b's error and not the URLError from a.
  Script script{{}, {{"https://a", unreachableLoad}, {"https://b", conflict}}, {}};
  try {
    script.perform({lan("https://a"), wide("https://b")});
    ADD_FAILURE() << "nothing thrown";
  } catch (const DirectLanMutationClientError& error) {
    EXPECT_EQ(error.statusCode(), 409);
  }
}

TEST(DirectEndpointFallback, RemembersTheWorkingEndpointForTwoMinutes) {
  DirectEndpointPreference preference;
  const std::vector endpoints{lan("https://a"), wide("https://b")};
  // A fixed time passed to every call, so the ages below do not depend on the clock.
  const Date start = dates::fromWholeSeconds(1'800'000'000);

  // The silent LAN address makes the public one win, and that success is what gets remembered.
  Script first{{{"https://a", false}}, {}, {}};
  EXPECT_EQ(first.perform(endpoints, &preference, start), "https://b");

  Script again;
  EXPECT_EQ(again.perform(endpoints, &preference, start + 119s), "https://b");
  EXPECT_EQ(again.steps, std::vector<std::string>{"run https://b"});

  // Each success renews the entry; exactly 120 s after the last one it has expired.
  Script renewed;
  // 238 s is past the first success by more than two minutes, but only 119 s past the renewal at
  // 119 s.
  EXPECT_EQ(renewed.perform(endpoints, &preference, start + 238s), "https://b");
  EXPECT_EQ(renewed.steps, std::vector<std::string>{"run https://b"});
  Script expired;
  EXPECT_EQ(expired.perform(endpoints, &preference, start + 358s), "https://a");
  EXPECT_EQ(expired.steps, (std::vector<std::string>{"probe https://a 1.5", "run https://a"}));

  // Another order is another list.
  EXPECT_EQ(preference.preferred({wide("https://b"), lan("https://a")}, start + 358s), std::nullopt);
}

TEST(DirectEndpointFallback, AFailingRememberedEndpointIsForgottenOrReplaced) {
  DirectEndpointPreference preference;
  const std::vector endpoints{lan("https://a"), wide("https://b")};
  const Date now = dates::fromWholeSeconds(1'800'000'000);

  preference.remember("https://b", endpoints, now);
  Script replaced{{}, {{"https://b", unreachableLoad}}, {}};
  EXPECT_EQ(replaced.perform(endpoints, &preference, now), "https://a");
  // Neither address is probed: the remembered one is trusted to run directly, and the other is
  // then the last candidate.
  EXPECT_EQ(replaced.steps, (std::vector<std::string>{"run https://b", "run https://a"}));
  EXPECT_EQ(preference.preferred(endpoints, now), "https://a");

  Script failing{{}, {{"https://a", unreachableLoad}, {"https://b", unreachableLoad}}, {}};
  EXPECT_THROW(failing.perform(endpoints, &preference, now), URLError);
  EXPECT_EQ(preference.preferred(endpoints, now), std::nullopt);
}

TEST(DirectEndpointPreference, ForgetsByURLAndEntriesFromTheFutureAreYoung) {
  DirectEndpointPreference preference;
  const Date now = dates::fromWholeSeconds(1'800'000'000);
  const std::vector first{lan("https://a"), wide("https://b")};
  const std::vector second{lan("https://c")};
  // Stored an hour ahead of the time it is read at, as after a clock was set back. Its age is
  // -3600 s, which is below 120 s, so the entry still counts.
  preference.remember("https://a", first, now + 3600s);
  preference.remember("https://c", second, now);
  EXPECT_EQ(preference.preferred(first, now), "https://a");

  // An empty list of URLs forgets nothing; clearing everything is left to reset().
  preference.forget(std::vector<std::string>{});
  EXPECT_EQ(preference.preferred(second, now), "https://c");
  preference.forget(std::vector<std::string>{"https://b"});  // in the key, though not remembered
  EXPECT_EQ(preference.preferred(first, now), std::nullopt);
  EXPECT_EQ(preference.preferred(second, now), "https://c");
  preference.reset();
  EXPECT_EQ(preference.preferred(second, now), std::nullopt);
}

TEST(DirectLanRouteFallbackPolicy, FallsBackOnlyWhereAnotherAddressCouldHelp) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    bool fallback;
  };
  // The limit for HTTP statuses lies at 500: 499 stays with the caller, 500 moves on. For failures
  // below HTTP, such as a reset connection or a cancelled load, another address is tried, while an
  // error of an unrelated type is not retried.
  const Case cases[] = {
      {"download 500", [] { throw DirectLanSnapshotDownloaderError::invalidHTTPStatus(500, "snapshot"); }, true},
      {"download 499", [] { throw DirectLanSnapshotDownloaderError::invalidHTTPStatus(499, "snapshot"); }, false},
      {"mutation 503", [] { throw DirectLanMutationClientError::invalidHTTPStatus(503, "items"); }, true},
      {"mutation 409", conflict, false},
      {"mutation 401", [] { throw DirectLanMutationClientError::invalidHTTPStatus(401, "items"); }, false},
      {"cancelled load", [] { throw URLError(URLErrorCode::cancelled, "cancelled"); }, true},
      {"connection reset", [] { throw std::system_error(ECONNRESET, std::generic_category()); }, true},
      {"another kind of error", [] { throw std::runtime_error("disk full"); }, false},
      {"no address answered", [] { throw DirectEndpointFallbackError::unreachable("https://a"); }, true},
  };
  for (const auto& c : cases) {
    try {
      // Each case has to throw something derived from std::exception, since the comparison sits in
      // the handler. Catching by reference keeps the real type, which the decision depends on.
      c.raise();
    } catch (const std::exception& error) {
      EXPECT_EQ(DirectEndpointFallback::isTransportFailure(error), c.fallback) << c.name;
    }
  }
  // With no endpoints at all there is no other address to turn to, unlike the unreachable case in
  // the table.
  EXPECT_FALSE(DirectLanRouteFallbackPolicy::shouldFallback(DirectEndpointFallbackError::noEndpoints()));
}

}  // namespace direct_endpoint_fallback_test
}  // namespace kestrova
