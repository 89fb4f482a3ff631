#include "agent/server/LanHandshakeAdmission.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kestrova {
namespace lan_handshake_admission_test {

using namespace std::chrono_literals;
using Outcome = LanHandshakeAdmission::Outcome;

// Admits connections named "<peer><n>" and records, in order, which waiters were started ("+"),
// turned away ("-") or evicted ("!"). By default 3 at once, 2 per peer, 2 waiting per peer and 8 in
// all.
struct Recorder {
  LanHandshakeAdmission admission;
  LanHandshakeAdmission::TimePoint start = std::chrono::steady_clock::time_point{} + 1h;
  std::vector<std::string> events;
  std::map<std::string, LanHandshakeAdmission::Place> places;

  explicit Recorder(std::size_t limit = 3, std::size_t perPeer = 2, std::size_t perPeerWaiting = 2,
                    std::size_t waiting = 8)
      : admission(limit, perPeer, perPeerWaiting, waiting) {}

  Outcome admit(const std::string& name, std::chrono::seconds deadline = 10s) {
    const auto decided = admission.admit(
        name.substr(0, 1), start + deadline, [this, name] { events.push_back("!" + name); },
        [this, name](std::optional<LanHandshakeAdmission::Place> place) {
          events.push_back((place ? "+" : "-") + name);
          if (place) places[name] = *place;
        });
    if (decided.outcome == Outcome::admitted) places[name] = decided.place;
    return decided.outcome;
  }
  void release(const std::string& name, std::chrono::seconds at = 0s) {
    for (auto& turn : admission.release(places.at(name), start + at)) turn.run();
  }
  void run(std::vector<LanHandshakeAdmission::Turn> turns) {
    for (auto& turn : turns) turn.run();
  }
};

TEST(HandshakeAdmission, LetsConnectionsPastTheirPeersBoundWaitAndStartThemInTurn) {
  Recorder r;  // 3 at once, 2 per peer, 2 waiting per peer
  EXPECT_EQ(r.admit("a1"), Outcome::admitted);
  EXPECT_EQ(r.admit("a2"), Outcome::admitted);
  EXPECT_EQ(r.admit("a3"), Outcome::waiting);  // the peer's own bound
  EXPECT_EQ(r.admit("a4"), Outcome::waiting);
  EXPECT_EQ(r.admit("a5"), Outcome::refused);  // too many of its connections wait already
  EXPECT_EQ(r.admit("b1"), Outcome::admitted);  // another peer is not held up by "a"
  EXPECT_EQ(r.admission.inFlight(), 3u);
  EXPECT_EQ(r.admission.inFlight("a"), 2u);
  EXPECT_EQ(r.admission.waiting(), 2u);

  // A place that frees up goes to the waiting peer, its waiters in arrival order.
  r.release("a1");
  EXPECT_EQ(r.events, (std::vector<std::string>{"+a3"}));
  r.release("b1");  // a free place, but "a" is at its own bound
  EXPECT_EQ(r.events.back(), "+a3");
  r.release("a2");
  EXPECT_EQ(r.events.back(), "+a4");
  EXPECT_EQ(r.admission.waiting(), 0u);
  // A newcomer never overtakes its own peer's waiters; once none wait it is admitted at once.
  EXPECT_EQ(r.admit("a6"), Outcome::waiting);
  r.release("a3");
  EXPECT_EQ(r.events.back(), "+a6");
  r.release("a4");
  EXPECT_EQ(r.admit("a7"), Outcome::admitted);
}

TEST(HandshakeAdmission, ANewcomerTakesThePlaceOfAHandshakeInProgressWhenEveryPlaceIsTaken) {
  struct Case {
    const char* why;
    std::vector<std::string> before;  // "^a1" gives a1's place back
    const char* newcomer;
    Outcome outcome;
    const char* evicted;  // "" for none
  };
  // 3 at once, 2 per peer. Every one of them has a whole ClientHello: none has shown more than another.
  const Case cases[] = {
      {"one each from many peers: the one holding its place longest", {"a1", "b1", "c1"}, "d1", Outcome::admitted,
       "!a1"},
      {"the address holding the most gives up its longest held", {"b1", "p1", "p2"}, "c1", Outcome::admitted, "!p1"},
      {"a phone's one handshake stays beside a heavier address", {"p1", "a1", "a2"}, "b1", Outcome::admitted, "!a1"},
      {"an address holding as many as any other waits: no place from a lighter one", {"a1", "b1", "p1"}, "p2",
       Outcome::waiting, ""},
      {"a peer at its own bound waits instead", {"a1", "a2", "b1"}, "a3", Outcome::waiting, ""},
      {"a place given back is free again", {"a1", "b1", "c1", "^b1"}, "d1", Outcome::admitted, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Recorder r;
    for (const auto& step : c.before) {
      if (step.front() == '^') {
        r.release(step.substr(1));
      } else {
        ASSERT_EQ(r.admit(step), Outcome::admitted) << step;
      }
    }
    EXPECT_EQ(r.admit(c.newcomer), c.outcome);
    EXPECT_EQ(r.events.empty() ? "" : r.events.front(), c.evicted);
    EXPECT_LE(r.admission.inFlight(), 3u);
  }
  // The evicted handshake's own release gives nothing back twice.
  Recorder r;
  for (const char* name : {"a1", "b1", "c1"}) r.admit(name);
  r.admit("d1");
  r.release("a1");
  EXPECT_EQ(r.admission.inFlight(), 3u);
}

TEST(HandshakeAdmission, KeepsItsWaitersWithinTheRoomItHasInAll) {
  Recorder r(4, 1, 2, 3);  // 4 at once, 1 per peer, 2 waiting per peer, 3 waiting in all
  EXPECT_EQ(r.admit("a1"), Outcome::admitted);
  EXPECT_EQ(r.admit("a2"), Outcome::waiting);
  EXPECT_EQ(r.admit("a3"), Outcome::waiting);
  EXPECT_EQ(r.admit("b1"), Outcome::admitted);
  EXPECT_EQ(r.admit("b2"), Outcome::waiting);
  EXPECT_EQ(r.admit("b3"), Outcome::refused) << "the room for waiting is full";
  EXPECT_EQ(r.admit("c1"), Outcome::admitted) << "a place is not a wait";
  EXPECT_EQ(r.admission.waiting(), 3u);
  r.release("a1");  // a2 takes the place: there is room to wait again
  EXPECT_EQ(r.events, (std::vector<std::string>{"+a2"}));
  EXPECT_EQ(r.admit("c2"), Outcome::waiting);
  r.run(r.admission.drain());
  EXPECT_EQ(r.admission.waiting(), 0u);
  EXPECT_EQ(r.admit("b4"), Outcome::waiting) << "drained waiters leave their room";
}

TEST(HandshakeAdmission, TurnsAwayWaitersWhoseDeadlinePassedAndDrainsTheRest) {
  Recorder r;
  for (const char* name : {"a1", "a2"}) r.admit(name);
  r.admit("a3", 1s);
  r.admit("a4", 5s);
  r.admit("b1");
  r.run(r.admission.sweep(r.start + 1s));  // a deadline at `now` has passed
  EXPECT_EQ(r.events, (std::vector<std::string>{"-a3"}));
  // The place given back at 6 s finds "a4" expired too.
  r.release("a1", 6s);
  EXPECT_EQ(r.events, (std::vector<std::string>{"-a3", "-a4"}));
  r.admit("b2");
  r.admit("b3");
  r.run(r.admission.drain());
  EXPECT_EQ(r.events.back(), "-b3");
  EXPECT_EQ(r.admission.waiting(), 0u);
  EXPECT_EQ(r.admission.inFlight(), 3u);
}

}  // namespace lan_handshake_admission_test
}  // namespace kestrova
