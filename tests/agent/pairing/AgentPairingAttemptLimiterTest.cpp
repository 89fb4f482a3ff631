/*
 * Pins down how failed pairing attempts are counted per address, with times passed in by the test
 * and not read from a clock. Failures go in through recordFailure, which returns the running
 * count; isLimited and failures read the state back, and addressCount shows when entries leave the
 * table. Each test builds its own limiter, so no counts carry over.
 */
#include <gtest/gtest.h>

#include "agent/pairing/AgentPairingAttemptLimiter.h"

namespace kestrova {
namespace agent_pairing_attempt_limiter_test {

using namespace std::chrono_literals;

const Date start = dates::fromWholeSeconds(1'700'000'000);

std::string addressNumber(std::size_t index) { return "10.0." + std::to_string(index / 256) + "." + std::to_string(index % 256); }

TEST(AgentPairingAttemptLimiter, AFullTableDropsFinishedWindowsFirstThenTheOldest) {
  AgentPairingAttemptLimiter limiter;
  // Half the table failed long ago, the other half recently.
  for (std::size_t index = 0; index < 512; ++index) limiter.recordFailure(addressNumber(index), start);
  for (std::size_t index = 512; index < 1024; ++index) {
    // These windows begin one second apart, from 700 s to 1211 s, so the later eviction has a
    // single oldest entry to pick.
    limiter.recordFailure(addressNumber(index), start + 700s + std::chrono::seconds(index - 512));
  }
  ASSERT_EQ(limiter.addressCount(), 1024u);
  // A known address does not prune.
  limiter.recordFailure(addressNumber(1000), start + 1300s);
  EXPECT_EQ(limiter.addressCount(), 1024u);

  // At 1299 s the 512 windows begun at 0 s are over, while the one begun at 700 s has a second
  // left. So 512 entries stay and the newcomer makes 513.
  EXPECT_EQ(limiter.recordFailure("192.168.9.9", start + 1299s), 1);
  EXPECT_EQ(limiter.addressCount(), 513u);
  EXPECT_FALSE(limiter.failures(addressNumber(0)));
  EXPECT_EQ(limiter.failures(addressNumber(1000)), 2);

  // Live windows only: the earliest start goes, one for each newcomer; never more than 1024.
  for (std::size_t index = 2000; index < 2511; ++index) limiter.recordFailure(addressNumber(index), start + 1299s);
  ASSERT_EQ(limiter.addressCount(), 1024u);
  limiter.recordFailure("192.168.9.10", start + 1299s);
  EXPECT_EQ(limiter.addressCount(), 1024u);
  EXPECT_FALSE(limiter.failures(addressNumber(512)));
  EXPECT_TRUE(limiter.failures(addressNumber(513)));
}

TEST(AgentPairingAttemptLimiter, TheWindowIsFixedAtTheFirstFailure) {
  AgentPairingAttemptLimiter limiter;
  const std::string address = "192.168.1.50";
  for (int second = 0; second < 5; ++second) {
    EXPECT_FALSE(limiter.isLimited(address, start + std::chrono::seconds(second * 100)));
    EXPECT_EQ(limiter.recordFailure(address, start + std::chrono::seconds(second * 100)), second + 1);
  }
  EXPECT_TRUE(limiter.isLimited(address, start + 599s));
  // The last failure came at 400 s, yet the window ends 600 s after the first. The query itself
  // drops the finished entry, hence the count of 0 below.
  EXPECT_FALSE(limiter.isLimited(address, start + 600s));
  EXPECT_EQ(limiter.addressCount(), 0u);
}

TEST(AgentPairingAttemptLimiter, AClockSetBackEndsTheWindow) {
  AgentPairingAttemptLimiter limiter;
  for (int attempt = 0; attempt < 5; ++attempt) limiter.recordFailure("192.168.1.50", start);
  EXPECT_TRUE(limiter.isLimited("192.168.1.50", start));
  EXPECT_FALSE(limiter.isLimited("192.168.1.50", start - 24h));
  EXPECT_EQ(limiter.recordFailure("192.168.1.50", start - 24h), 1);
}

}  // namespace agent_pairing_attempt_limiter_test
}  // namespace kestrova
