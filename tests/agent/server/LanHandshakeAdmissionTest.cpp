#include "agent/server/LanHandshakeAdmission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova {
namespace lan_handshake_admission_test {

using namespace std::chrono_literals;
using Admission = LanHandshakeAdmission::Admission;

// Admits connections named "<peer>#<n>" and records, in order, which waiters were started ("+")
// or turned away ("-").
struct Recorder {
  LanHandshakeAdmission admission{3, 2, 2};
  LanHandshakeAdmission::TimePoint start = std::chrono::steady_clock::time_point{} + 1h;
  std::vector<std::string> events;

  Admission admit(const std::string& peer, const std::string& name, std::chrono::seconds deadline = 10s) {
    return admission.admit(peer, start + deadline,
                           [this, name](bool admitted) { events.push_back((admitted ? "+" : "-") + name); });
  }
  void run(std::vector<LanHandshakeAdmission::Turn> turns) {
    for (auto& turn : turns) turn.run();
  }
};

TEST(HandshakeAdmission, LetsConnectionsPastEitherBoundWaitAndStartThemInTurn) {
  Recorder r;  // 3 at once, 2 per peer, 2 waiting per peer
  EXPECT_EQ(r.admit("a", "a1"), Admission::admitted);
  EXPECT_EQ(r.admit("a", "a2"), Admission::admitted);
  EXPECT_EQ(r.admit("a", "a3"), Admission::waiting);  // the peer's own bound
  EXPECT_EQ(r.admit("a", "a4"), Admission::waiting);
  EXPECT_EQ(r.admit("a", "a5"), Admission::refused);  // too many of its connections wait already
  EXPECT_EQ(r.admit("b", "b1"), Admission::admitted);  // another peer is not held up by "a"
  EXPECT_EQ(r.admit("c", "c1"), Admission::waiting);   // everyone's bound, though "c" runs nothing
  EXPECT_EQ(r.admission.inFlight(), 3u);
  EXPECT_EQ(r.admission.inFlight("a"), 2u);
  EXPECT_EQ(r.admission.waiting(), 3u);

  // Places that free up go round the waiting peers, each peer's waiters in arrival order.
  r.run(r.admission.release("a", r.start));
  r.run(r.admission.release("b", r.start));
  r.run(r.admission.release("c", r.start));  // a free place, but "a" is at its own bound
  EXPECT_EQ(r.events, (std::vector<std::string>{"+a3", "+c1"}));
  r.run(r.admission.release("a", r.start));
  EXPECT_EQ(r.events.back(), "+a4");
  EXPECT_EQ(r.admission.waiting(), 0u);
  // A newcomer never overtakes its own peer's waiters; once none wait it is admitted at once.
  EXPECT_EQ(r.admission.inFlight("a"), 2u);
  EXPECT_EQ(r.admit("a", "a6"), Admission::waiting);
  r.run(r.admission.release("c", r.start));  // "c" runs nothing now: nothing is given back
  EXPECT_EQ(r.events.back(), "+a4");
  r.run(r.admission.release("a", r.start));
  EXPECT_EQ(r.events.back(), "+a6");
}

TEST(HandshakeAdmission, TurnsAwayWaitersWhoseDeadlinePassedAndDrainsTheRest) {
  Recorder r;
  for (const char* name : {"a1", "a2"}) r.admit("a", name);
  r.admit("a", "a3", 1s);
  r.admit("a", "a4", 5s);
  r.admit("b", "b1");
  r.admit("c", "c1", 2s);
  r.run(r.admission.sweep(r.start + 1s));  // a deadline at `now` has passed
  EXPECT_EQ(r.events, (std::vector<std::string>{"-a3"}));
  // The place given back at 3 s skips the expired "c1" and goes to "a4".
  r.run(r.admission.release("a", r.start + 3s));
  EXPECT_EQ(r.events, (std::vector<std::string>{"-a3", "-c1", "+a4"}));
  r.admit("d", "d1");
  r.run(r.admission.drain());
  EXPECT_EQ(r.events.back(), "-d1");
  EXPECT_EQ(r.admission.waiting(), 0u);
  EXPECT_EQ(r.admission.inFlight(), 3u);
  // Giving back more than was taken changes nothing.
  r.run(r.admission.release("zz", r.start));
  EXPECT_EQ(r.admission.inFlight(), 3u);
}

}  // namespace lan_handshake_admission_test
}  // namespace kestrova
