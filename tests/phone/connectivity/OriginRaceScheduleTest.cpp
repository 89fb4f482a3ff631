/*
 * Checks the start delays and timeouts with which route candidates race each other. Each case
 * gives candidates and an optional remembered route to raceSchedule() and compares the ordered
 * entries. Under the standard policy LAN candidates start 0.05 s apart from 0, public ones at 0.25
 * s and relays at 0.5 s, with timeouts of 3, 4 and 6 s. A remembered route that matches starts at
 * 0 and pushes the others back by 0.15 s.
 */
#include <gtest/gtest.h>

#include "phone/connectivity/ManualNetworkPathSource.h"
#include "phone/connectivity/OriginRouteManager.h"

namespace kestrova {
namespace origin_race_schedule_test {

using Entry = OriginRouteManager::ScheduleEntry;

const OriginRouteCandidate A{V3RouteKind::lan, "https://192.168.1.9:8443"};
const OriginRouteCandidate B{V3RouteKind::lan, "https://10.0.0.9:8443"};
const OriginRouteCandidate C{V3RouteKind::publicInternet, "https://203.0.113.5:8443"};
const OriginRouteCandidate D{V3RouteKind::relay, "https://relay.example/t/1"};

// The default date does not stop a record from giving a head start below, so raceSchedule() does
// not judge its age.
OriginRouteRecord recordOf(const OriginRouteCandidate& candidate) { return {candidate.kind, candidate.url, Date{}}; }

class OriginRaceScheduleTest : public ::testing::Test {
 protected:
  std::vector<Entry> schedule(const std::vector<OriginRouteCandidate>& candidates,
                              const std::optional<OriginRouteRecord>& remembered,
                              OriginRacePolicy policy = OriginRacePolicy::standard) {
    // The remembered route is passed in directly, so an empty cache and a path source with nothing
    // published are enough.
    OriginRouteManager manager(std::make_shared<OriginRouteCache>(), path_, [](auto&&...) { return false; }, policy);
    return manager.raceSchedule(candidates, remembered);
  }

  // Delays compared to the microsecond: the policy's sums are not exact in binary.
  static void expectSchedule(const std::vector<Entry>& actual, const std::vector<Entry>& expected) {
    // Stops before the loop would index past the shorter list. ASSERT leaves only this helper, not
    // the calling test.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t index = 0; index < actual.size(); ++index) {
      EXPECT_EQ(actual[index].candidate, expected[index].candidate) << "entry " << index;
      EXPECT_NEAR(actual[index].delay, expected[index].delay, 1e-6) << "entry " << index;
      EXPECT_EQ(actual[index].timeout, expected[index].timeout) << "entry " << index;
    }
  }

  ManualNetworkPathSource path_;
};

TEST_F(OriginRaceScheduleTest, TheWorkedExamples) {
  const std::vector<OriginRouteCandidate> candidates{A, B, C, D};
  expectSchedule(schedule(candidates, std::nullopt), {{A, 0, 3}, {B, 0.05, 3}, {C, 0.25, 4}, {D, 0.5, 6}});
  // With B ahead, A becomes the first LAN candidate at 0.15 + 0, C starts at 0.15 + 0.25 = 0.4 and
  // D at 0.15 + 0.5 = 0.65.
  expectSchedule(schedule(candidates, recordOf(B)), {{B, 0, 3}, {A, 0.15, 3}, {C, 0.4, 4}, {D, 0.65, 6}});
  expectSchedule(schedule(candidates, recordOf(D)), {{D, 0, 6}, {A, 0.15, 3}, {B, 0.2, 3}, {C, 0.4, 4}});
}

TEST_F(OriginRaceScheduleTest, StaggersLanAndSharesPublicAndRelayDelays) {
  const OriginRouteCandidate L3{V3RouteKind::lan, "https://172.16.0.9:8443"};
  const OriginRouteCandidate C2{V3RouteKind::publicInternet, "https://198.51.100.7:8443"};
  // A remembered route never adds an entry of its own; it must be among the candidates.
  EXPECT_TRUE(schedule({}, recordOf(A)).empty());
  expectSchedule(schedule({A, B, L3}, std::nullopt), {{A, 0, 3}, {B, 0.05, 3}, {L3, 0.1, 3}});
  expectSchedule(schedule({A, B, L3, C}, recordOf(C)), {{C, 0, 4}, {A, 0.15, 3}, {B, 0.2, 3}, {L3, 0.25, 3}});
  // Equal delays keep the input order.
  expectSchedule(schedule({C2, D, C}, std::nullopt), {{C2, 0.25, 4}, {C, 0.25, 4}, {D, 0.5, 6}});
  // A record matching nothing gives no head start.
  expectSchedule(schedule({A, C}, OriginRouteRecord{V3RouteKind::lan, "https://elsewhere", Date{}}), {{A, 0, 3}, {C, 0.25, 4}});
  // The sixth LAN candidate ties with the public delay: the earlier in the input goes first.
  std::vector<OriginRouteCandidate> six;
  // At 0.05 s apart the six start at 0 to 0.25, so the last one meets the public delay.
  for (int index = 0; index < 6; ++index) six.push_back({V3RouteKind::lan, "https://10.1.0." + std::to_string(index)});
  // C goes to the front of the input, so it wins the tie and takes place 5 after five LAN entries.
  // The insertion also shifts the sixth LAN candidate to six[6].
  six.insert(six.begin(), C);
  const auto tied = schedule(six, std::nullopt);
  ASSERT_EQ(tied.size(), 7u);
  EXPECT_EQ(tied[5].candidate, C);
  EXPECT_EQ(tied[6].candidate, six[6]);
}

TEST_F(OriginRaceScheduleTest, TheRememberedCandidateMatchesByKindAndUrlOnly) {
  // These two differ only in the third field, which the record does not carry and the match must
  // therefore ignore.
  const OriginRouteCandidate viaProbe{V3RouteKind::lan, A.url, std::string("https://192.168.1.9:9")};
  const OriginRouteCandidate otherProbe{V3RouteKind::lan, A.url, std::string("https://192.168.1.9:10")};
  // The first of two sharing kind and url is the remembered one; the second runs by its kind.
  expectSchedule(schedule({viaProbe, otherProbe, C}, recordOf(A)), {{viaProbe, 0, 3}, {otherProbe, 0.15, 3}, {C, 0.4, 4}});
  // Same url but another kind is not the remembered route.
  expectSchedule(schedule({A, C}, OriginRouteRecord{V3RouteKind::publicInternet, A.url, Date{}}), {{A, 0, 3}, {C, 0.25, 4}});

  OriginRacePolicy noHeadStart;
  noHeadStart.rememberedHeadStart = 0;
  // Both start at 0, yet B comes first although A precedes it in the input: the remembered route
  // leads even without a head start.
  expectSchedule(schedule({A, B}, recordOf(B), noHeadStart), {{B, 0, 3}, {A, 0, 3}});
}

}  // namespace origin_race_schedule_test
}  // namespace kestrova
