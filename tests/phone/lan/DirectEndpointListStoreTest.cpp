// The phone's copy of a Mac's address list: the rules a list must pass, what a newer list changes
// in the shared defaults, and the refresher that keeps refreshes of one origin apart.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "phone/lan/DirectEndpointListError.h"
#include "phone/lan/DirectEndpointListRefresher.h"
#include "phone/lan/DirectEndpointListRules.h"
#include "phone/lan/DirectEndpointListStore.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace direct_endpoint_list_store_test {

using Keys = DirectEndpointListStore::Keys;
using Kind = DirectPairingEndpointKind;
using Outcome = DirectEndpointListRefreshOutcome;

DirectPairingEndpoint lan(std::string url) { return {Kind::lan, std::move(url)}; }
DirectPairingEndpoint wide(std::string url) { return {Kind::publicInternet, std::move(url)}; }

std::vector<DirectPairingEndpoint> numbered(std::size_t count) {
  std::vector<DirectPairingEndpoint> endpoints;
  for (std::size_t index = 0; index < count; ++index) endpoints.push_back(lan("https://10.0.0." + std::to_string(index + 1) + ":8443"));
  return endpoints;
}

// "https://" + host + ":8443" with the host padded so that the whole text has `bytes` bytes.
std::string urlOfLength(std::size_t bytes) {
  // The frame takes 21 bytes, so urlOfLength(200) pads with 179 letters. The argument must be at
  // least 21, because the unsigned subtraction would wrap below that.
  const std::string frame = "https://.example:8443";
  return "https://" + std::string(bytes - frame.size(), 'h') + ".example:8443";
}

// Returns the reason a list was refused, or nothing when it passed. It also checks the error case
// and the full message on the way, so each row of the table below covers those too. An exception
// of another type is not caught and fails the test.
std::optional<std::string> refusal(const DirectEndpointList& list) {
  try {
    DirectEndpointListRules::validate(list);
    return std::nullopt;
  } catch (const DirectEndpointListError& error) {
    EXPECT_EQ(error.errorCase(), DirectEndpointListError::Case::invalidList);
    EXPECT_EQ(std::string(error.what()), "The computer returned an invalid address list: " + error.reason());
    return error.reason();
  }
}

// Each list is written as its endpoints followed by its generation time. The pairs of rows around
// a limit, 16 and 17 endpoints or 200 and 201 bytes, fix the last value allowed. The "empty" row
// also has a generation time of 0 and is still refused as empty, so the endpoint count is judged
// before the time. Where a good endpoint precedes a bad one, the reason must name the bad one.
TEST(DirectEndpointListRules, RefusesTheFirstBrokenRule) {
  struct Case {
    const char* name;
    DirectEndpointList list;
    std::optional<std::string> reason;
  };
  const std::string longest = urlOfLength(200);
  const std::string tooLong = urlOfLength(201);
  const Case cases[] = {
      {"sixteen", {numbered(16), 1}, std::nullopt},
      {"seventeen", {numbered(17), 1}, "too many endpoints (17)"},
      {"empty", {{}, 0}, "empty"},
      {"never generated", {numbered(1), 0}, "generatedAt"},
      {"scheme in capitals", {{wide("HTTPS://mac.example")}, 5}, std::nullopt},
      {"plain http", {{lan("https://10.0.0.1"), lan("http://10.0.0.2:8080")}, 5}, "endpoint http://10.0.0.2:8080"},
      {"no host", {{lan("https:/path-only")}, 5}, "endpoint https:/path-only"},
      {"empty host", {{lan("https://:8443")}, 5}, "endpoint https://:8443"},
      {"200 bytes", {{lan(longest)}, 5}, std::nullopt},
      {"201 bytes", {{lan(longest), lan(tooLong)}, 5}, "endpoint " + tooLong},
  };
  // Guards the helper: if its arithmetic drifted, the two length rows would no longer sit on
  // either side of the limit.
  ASSERT_EQ(longest.size(), 200u);
  for (const auto& c : cases) EXPECT_EQ(refusal(c.list), c.reason) << c.name;
}

TEST(DirectEndpointListError, PairedTransportMessage) {
  EXPECT_STREQ(DirectEndpointListError::pairedTransportRequired().what(), "Computer addresses need a paired computer connection");
}

TEST(DirectEndpointListRefreshOutcome, Summaries) {
  // The second argument of updated() tells whether the stored list changed. It only picks the
  // wording, and the count appears in both texts.
  const std::pair<Outcome, std::string> cases[] = {
      {Outcome::updated(3, true), "Updated 3 computer addresses"},
      {Outcome::updated(3, false), "Computer addresses unchanged (3)"},
      {Outcome::failed("offline"), "Address update failed: offline"},
      {Outcome::stale(), "Computer addresses unchanged (older list ignored)"},
      {Outcome::notSupported(), "The computer does not report its addresses (update the agent on the computer)"},
      {Outcome::skipped(), "Skipped"},
  };
  for (const auto& [outcome, summary] : cases) EXPECT_EQ(outcome.summary(), summary);
}

// The suite itself, counting the writes of each key.
class CountingDefaults : public UserDefaults {
 public:
  explicit CountingDefaults(const UserDefaults& suite) : UserDefaults(suite) {}
  // Counts the write and then passes it on, so the value still reaches the suite. Removing the key
  // through this method, with no value, counts as a write too.
  void set(std::string_view key, std::optional<DefaultsValue> value) override {
    if (key == Keys::lastResult) ++lastResultWrites;
    UserDefaults::set(key, std::move(value));
  }
  // Atomic because the store over these defaults is used from several threads at once.
  std::atomic<int> lastResultWrites = 0;
};

// Each test gets its own folder, so nothing stored by one test is seen by another. The members are
// initialised in the order they are declared and each needs the one before it, so the order must
// stay.
class DirectEndpointListStoreTest : public ::testing::Test {
 protected:
  testing::TemporaryFolder folder;
  UserDefaultsFolders folders{folder / "config", folder / "data"};
  std::shared_ptr<UserDefaults> defaults = UserDefaults::suite("group.com.norrit.tovrel", folders);
  DirectEndpointListStore store{defaults};

  // Writes the candidates past the store, which leaves the generation time unset. A test can so
  // start with known candidates and still have its first list accepted as newer.
  void storeCandidates(const std::vector<DirectPairingEndpoint>& endpoints) {
    defaults->setData(Keys::candidates, *DirectPairingEndpoint::encodeList(endpoints));
  }
};

TEST_F(DirectEndpointListStoreTest, StoresANewerListLanFirstOnePerURL) {
  const auto outcome = store.apply({{wide("https://mac.example"), lan("https://10.0.0.1"), lan("https://mac.example")}, 10});
  EXPECT_EQ(outcome, Outcome::updated(2, true));
  // The lan copy of the repeated URL wins because ordering comes before removing repeats.
  EXPECT_EQ(store.candidates(), (std::vector{lan("https://10.0.0.1"), lan("https://mac.example")}));
  EXPECT_EQ(store.generatedAt(), 10);

  // The newer list holds the same addresses in another order. Lan-first ordering and removing
  // repeats bring it to the same two entries, so it counts as accepted but unchanged. The
  // comparison is therefore made on the cleaned list, not on the list as received.
  EXPECT_EQ(store.apply({{lan("https://10.0.0.1"), wide("https://mac.example"), lan("https://mac.example")}, 11}),
            Outcome::updated(2, false));
  EXPECT_EQ(store.apply({{lan("https://10.0.0.9")}, 12}), Outcome::updated(1, true));
  EXPECT_EQ(store.candidates(), std::vector{lan("https://10.0.0.9")});
}

TEST_F(DirectEndpointListStoreTest, AListNoNewerThanTheStoredOneChangesNothing) {
  defaults->setString(Keys::primaryURL, "https://10.0.0.1");
  storeCandidates({lan("https://10.0.0.1")});
  defaults->setInteger(Keys::generatedAt, 50);
  // With 50 stored, an equal time is as stale as an older one: a list has to be strictly newer to
  // be applied.
  for (const std::int64_t generatedAt : {50, 49}) {
    EXPECT_EQ(store.apply({{lan("https://10.0.0.2")}, generatedAt}), Outcome::stale()) << generatedAt;
  }
  EXPECT_EQ(store.candidates(), std::vector{lan("https://10.0.0.1")});
  EXPECT_EQ(store.generatedAt(), 50);
  EXPECT_EQ(defaults->string(Keys::primaryURL), "https://10.0.0.1");
}

TEST_F(DirectEndpointListStoreTest, ARefusedListWritesNothing) {
  storeCandidates({lan("https://10.0.0.1")});
  EXPECT_THROW(store.apply({{lan("http://10.0.0.2")}, 5}), DirectEndpointListError);
  EXPECT_EQ(store.candidates(), std::vector{lan("https://10.0.0.1")});
  // The refused list's time is not kept either, so it cannot make a later valid list look stale.
  EXPECT_EQ(store.generatedAt(), std::nullopt);
}

TEST_F(DirectEndpointListStoreTest, ThePrimaryFollowsOnlyWhenItWasACandidate) {
  struct Case {
    const char* name;
    std::string primary;
    std::vector<DirectPairingEndpoint> old;
    std::string expected;
  };
  // Each row meets the same new list, whose first address after lan-first ordering is 10.0.0.7.
  // The first row's primary has a space and a newline around it and still matches its candidate,
  // so the comparison ignores surrounding whitespace. A primary that was never a candidate is left
  // alone even though the new list does not contain it.
  const Case cases[] = {
      {"dropped candidate moves to the first new (lan) address", " https://10.0.0.1\n", {lan("https://10.0.0.1")},
       "https://10.0.0.7"},
      {"never a candidate stays", "https://192.168.1.5", {lan("https://10.0.0.1")}, "https://192.168.1.5"},
      {"still listed stays", "https://mac.example", {wide("https://mac.example")}, "https://mac.example"},
  };
  for (const auto& c : cases) {
    // Forgets the time of the previous row's list. Without this the second and third rows would
    // offer time 5 against a stored 5, be stale, and pass without testing anything.
    DirectEndpointListStore::resetHistory(*defaults);
    defaults->setString(Keys::primaryURL, c.primary);
    storeCandidates(c.old);
    store.apply({{wide("https://mac.example"), lan("https://10.0.0.7")}, 5});
    EXPECT_EQ(defaults->string(Keys::primaryURL).value_or(""), c.expected) << c.name;
  }
}

TEST_F(DirectEndpointListStoreTest, ResetHistoryKeepsTheCandidates) {
  store.apply({{lan("https://10.0.0.1")}, 100});
  defaults->setDouble(Keys::lastAttemptAt, 1000.5);
  defaults->setString(Keys::lastResult, "Updated 1 computer addresses");
  EXPECT_EQ(store.lastAttemptAt(), dates::fromSecondsSince1970(1000.5));
  EXPECT_EQ(store.lastResult(), "Updated 1 computer addresses");

  DirectEndpointListStore::resetHistory(*defaults);
  EXPECT_EQ(store.generatedAt(), std::nullopt);
  EXPECT_EQ(store.lastAttemptAt(), std::nullopt);
  EXPECT_EQ(store.lastResult(), std::nullopt);
  EXPECT_EQ(store.candidates(), std::vector{lan("https://10.0.0.1")});
  // Time 1 is accepted although 100 was applied earlier, because the reset removed the time to
  // compare with. The result is "changed" because the candidates survived the reset and differ
  // from the new list.
  EXPECT_EQ(store.apply({{lan("https://10.0.0.2")}, 1}), Outcome::updated(1, true));
}

// Each key holds a value of the wrong type. The numeric text "12" is not parsed into a time and
// the integer 3 is not turned into text, and reading them does not throw.
TEST_F(DirectEndpointListStoreTest, UnreadableValuesReadAsAbsent) {
  defaults->setString(Keys::candidates, "not data");
  defaults->setString(Keys::generatedAt, "12");
  defaults->setString(Keys::lastAttemptAt, "12");
  defaults->setInteger(Keys::lastResult, 3);
  EXPECT_TRUE(store.candidates().empty());
  EXPECT_EQ(store.generatedAt(), std::nullopt);
  EXPECT_EQ(store.lastAttemptAt(), std::nullopt);
  EXPECT_EQ(store.lastResult(), std::nullopt);
}

class DirectEndpointListRefresherTest : public DirectEndpointListStoreTest {
 protected:
  DirectEndpointListRefresher refresher;
  // A fixed time passed in as "now" keeps the interval tests independent of the real clock.
  const Date start = dates::fromWholeSeconds(1'800'000'000);

  // Asks for a refresh with an interval of 60 seconds. The counter goes up only when the refresher
  // really runs the operation, which tells a held-back refresh from one whose operation returned
  // the same outcome.
  Outcome refreshAt(Date now, int& runs, Outcome result = Outcome::updated(1, true)) {
    return refresher.refresh(store, 60, now, [&] {
      ++runs;
      return result;
    });
  }
};

TEST_F(DirectEndpointListRefresherTest, HoldsBackARefreshWithinTheInterval) {
  int runs = 0;
  EXPECT_EQ(refreshAt(start, runs), Outcome::updated(1, true));
  EXPECT_EQ(store.lastAttemptAt(), start);
  EXPECT_EQ(store.lastResult(), "Updated 1 computer addresses");

  // Only 30 of the 60 seconds have passed, so the operation is not run. The earlier result and
  // attempt time both stay, so skipped calls do not push the next allowed refresh further away.
  EXPECT_EQ(refreshAt(start + std::chrono::seconds(30), runs, Outcome::failed("late")), Outcome::skipped());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(store.lastResult(), "Updated 1 computer addresses");
  EXPECT_EQ(store.lastAttemptAt(), start);

  // A clock set back does not hold a refresh back.
  EXPECT_EQ(refreshAt(start - std::chrono::seconds(5), runs, Outcome::failed("offline")), Outcome::failed("offline"));
  EXPECT_EQ(store.lastResult(), "Address update failed: offline");
  // The run at start - 5 became the last attempt, so this call comes exactly 60 seconds after it
  // and may run. Measured from the first attempt it would be only 55 seconds and would be skipped.
  EXPECT_EQ(refreshAt(start + std::chrono::seconds(55), runs), Outcome::updated(1, true));
  EXPECT_EQ(runs, 3);

  DirectEndpointListStore::resetHistory(*defaults);
  // Just one second after the previous run, but the reset removed the attempt time, so there is no
  // interval left to wait for.
  EXPECT_EQ(refreshAt(start + std::chrono::seconds(56), runs), Outcome::updated(1, true));
  EXPECT_EQ(runs, 4);
}

TEST_F(DirectEndpointListRefresherTest, ASkippedOutcomeLeavesTheLastResultAndAThrowIsAFailure) {
  int runs = 0;
  defaults->setString(Keys::lastResult, "earlier");
  // Here the operation itself reports "skipped", unlike a refresh held back by the interval: it
  // did run, so the attempt time is recorded, while the earlier result text is kept.
  EXPECT_EQ(refreshAt(start, runs, Outcome::skipped()), Outcome::skipped());
  EXPECT_EQ(store.lastResult(), "earlier");
  EXPECT_EQ(store.lastAttemptAt(), start);

  // An interval of 0 lets a second refresh run at the very same time. The lambda needs its return
  // type spelled out because its body only throws. The exception's text becomes the reason of the
  // failure and does not reach the caller.
  const auto thrown = refresher.refresh(store, 0, start, []() -> Outcome { throw std::runtime_error("no route"); });
  EXPECT_EQ(thrown, Outcome::failed("no route"));
}

TEST_F(DirectEndpointListRefresherTest, ConcurrentCallersShareOneRunAndOneWrite) {
  const auto counting = std::make_shared<CountingDefaults>(*defaults);
  const DirectEndpointListStore countedStore(counting);
  std::atomic<int> runs = 0;
  std::promise<void> release;
  // A shared future lets more than one thread wait on it, so if the refresher wrongly started
  // several runs, the test would fail on the count and not on the future.
  const auto released = release.get_future().share();
  // Sized before the threads start, so each caller writes its own element without a lock. The
  // elements are read only after every thread has been joined.
  std::vector<Outcome> outcomes(3);
  std::vector<std::thread> callers;
  for (std::size_t index = 0; index < outcomes.size(); ++index) {
    // The index is captured by value because the loop changes it while the threads are running.
    callers.emplace_back([&, index] {
      outcomes[index] = refresher.refresh(countedStore, 60, start, [&] {
        ++runs;
        released.wait();
        return Outcome::updated(4, true);
      });
    });
  }
  while (runs.load() == 0 || refresher.waitingCallers() < outcomes.size() - 1) std::this_thread::yield();
  // Released only once one run has started and the other two callers are waiting. Earlier, a late
  // caller could find the run finished and be held back by the interval instead of sharing its
  // outcome.
  release.set_value();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(runs.load(), 1);
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome, Outcome::updated(4, true));
  EXPECT_EQ(store.lastResult(), "Updated 4 computer addresses");
  // All three callers go through the counting defaults, so one write means the waiting callers
  // took the outcome without storing it again.
  EXPECT_EQ(counting->lastResultWrites.load(), 1);
}

TEST(DirectEndpointListRefresherShared, OnePerScopeUntilRemoved) {
  const OriginScope legacy = OriginScope::legacy();
  const OriginScope other{"origin-a", "group.com.norrit.tovrel"};
  // The same origin in another group. It must get its own refresher, so the origin's name alone
  // does not identify one.
  const OriginScope otherGroup{"origin-a", "group.other"};
  EXPECT_EQ(DirectEndpointListRefresher::shared(legacy), DirectEndpointListRefresher::shared(legacy));
  DirectEndpointListRefresher::removeShared(legacy);
  const auto legacyRefresher = DirectEndpointListRefresher::shared(legacy);
  EXPECT_EQ(DirectEndpointListRefresher::shared(legacy), legacyRefresher);

  const auto first = DirectEndpointListRefresher::shared(other);
  EXPECT_EQ(DirectEndpointListRefresher::shared(other), first);
  EXPECT_NE(DirectEndpointListRefresher::shared(otherGroup), first);
  DirectEndpointListRefresher::removeShared(other);
  EXPECT_NE(DirectEndpointListRefresher::shared(other), first);
  // The shared refreshers outlive a single test, so the ones made here are removed again.
  DirectEndpointListRefresher::removeShared(other);
  DirectEndpointListRefresher::removeShared(otherGroup);
}

}  // namespace direct_endpoint_list_store_test
}  // namespace kestrova
