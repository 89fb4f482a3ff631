#include "agent/server/LanHandshakeAdmission.h"

#include <gtest/gtest.h>

namespace kestrova {
namespace lan_handshake_admission_test {

TEST(HandshakeAdmission, BoundsEachPeerAndAllPeersTogether) {
  LanHandshakeAdmission admission(5, 2);
  enum class Op { admit, release };
  struct Step {
    Op op;
    const char* peer;
    bool admitted;     // for admit steps
    std::size_t total;  // in flight after the step
  };
  const Step steps[] = {
      {Op::admit, "10.0.0.1", true, 1},
      {Op::admit, "10.0.0.1", true, 2},
      {Op::admit, "10.0.0.1", false, 2},  // that peer's cap
      {Op::admit, "10.0.0.2", true, 3},
      {Op::admit, "", true, 4},           // an unknown peer counts like any other
      {Op::admit, "", true, 5},
      {Op::admit, "10.0.0.3", false, 5},  // everyone's cap, though this peer has none in flight
      {Op::release, "10.0.0.9", false, 5},  // never admitted: nothing changes
      {Op::release, "10.0.0.1", false, 4},
      {Op::admit, "10.0.0.3", true, 5},
      {Op::admit, "10.0.0.1", false, 5},
      {Op::release, "10.0.0.1", false, 4},
      {Op::release, "10.0.0.1", false, 4},  // released more often than admitted
      {Op::admit, "10.0.0.1", true, 5},
  };
  int index = 0;
  for (const auto& step : steps) {
    if (step.op == Op::admit) {
      EXPECT_EQ(admission.tryAdmit(step.peer), step.admitted) << "step " << index;
    } else {
      admission.release(step.peer);
    }
    EXPECT_EQ(admission.inFlight(), step.total) << "step " << index;
    ++index;
  }
  EXPECT_EQ(admission.inFlight("10.0.0.1"), 1u);
  EXPECT_EQ(admission.inFlight(""), 2u);
  EXPECT_EQ(admission.inFlight("10.0.0.9"), 0u);
}

}  // namespace lan_handshake_admission_test
}  // namespace kestrova
