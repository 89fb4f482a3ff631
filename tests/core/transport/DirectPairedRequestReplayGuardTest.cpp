#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "PairedTestSupport.h"
#include "core/transport/DirectPairedRequestReplayGuard.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Base64.h"
#include "platform/encoding/Hex.h"

namespace kestrova {
namespace direct_paired_request_replay_guard_test {

using namespace paired_test;
using Guard = DirectPairedRequestReplayGuard;

constexpr std::int64_t t0 = 1'700'000'000;
const DeviceID phone{"phone-1"};

Bytes digest(std::uint64_t seed) {
  const auto hash = Sha256::hash(std::to_string(seed));
  return Bytes(hash.begin(), hash.end());
}
Date second(std::int64_t seconds) { return dates::fromWholeSeconds(seconds); }

std::string logLine(const std::string& deviceID, std::int64_t timestamp, std::uint64_t sequence, std::uint64_t seed,
                    std::int64_t expiry) {
  return Base64::encode(bytesOf(deviceID)) + " " + std::to_string(timestamp) + " " + std::to_string(sequence) + " " +
         Hex::encode(digest(seed)) + " " + std::to_string(expiry) + "\n";
}

const std::string header = std::string(Guard::logHeader) + "\n";

// Nonce lines only: the guard's own first line is checked where it matters.
std::size_t lineCount(const std::filesystem::path& file) {
  const std::string contents = readFile(file);
  const auto lines = static_cast<std::size_t>(std::count(contents.begin(), contents.end(), '\n'));
  return contents.starts_with(header) ? lines - 1 : lines;
}

TEST(DirectPairedRequestReplayGuard, HoldsANonceForItsWindow) {
  struct Step {
    const char* label;
    std::int64_t timestamp;
    std::uint64_t sequence;
    std::uint64_t digestSeed;
    double window;
    std::int64_t now;
    bool accepted;
  };
  const Step steps[] = {
      {"first use", t0, 7, 1, 300, t0, true},
      {"same nonce again", t0, 7, 1, 300, t0 + 10, false},
      {"same nonce at t + 300: still live", t0, 7, 1, 300, t0 + 300, false},
      {"same timestamp and sequence, another digest", t0, 7, 2, 300, t0 + 1, true},
      {"same nonce at t + 301: expired, new again", t0, 7, 1, 300, t0 + 301, true},
      {"a fractional window", t0 + 500, 8, 3, 0.2, t0 + 500, true},
      {"... rounds up to a whole second", t0 + 500, 8, 3, 0.2, t0 + 501, false},
      {"a negative window counts as none", t0 + 600, 9, 4, -5, t0 + 600, true},
      {"... so the nonce is live for its own second", t0 + 600, 9, 4, -5, t0 + 600, false},
      {"... and expired right after", t0 + 600, 9, 4, -5, t0 + 601, true},
      {"a NaN window counts as none", t0 + 700, 10, 5, std::nan(""), t0 + 700, true},
  };
  Guard guard;
  EXPECT_FALSE(guard.state(phone));
  for (const auto& step : steps) {
    EXPECT_EQ(guard.registerNonce(phone, step.timestamp, step.sequence, digest(step.digestSeed), step.window,
                                  second(step.now) + std::chrono::milliseconds(900)),
              step.accepted)
        << step.label;
  }
  // The greatest pair seen, timestamp first; the count is what the last request left held.
  const auto state = guard.state(phone);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->lastTimestampSeconds, t0 + 700);
  EXPECT_EQ(state->lastSequenceNumber, 10u);
  EXPECT_EQ(state->recentNonceCount, 1);
  EXPECT_FALSE(guard.state(DeviceID("never-seen")));
}

TEST(DirectPairedRequestReplayGuard, CapsLiveNoncesPerDeviceOnly) {
  Guard guard;  // the agent's limit
  const auto limit = static_cast<std::uint64_t>(Guard::defaultMaximumNoncesPerDevice);
  for (std::uint64_t sequence = 0; sequence < limit; ++sequence) {
    // Half expire at t0 + 10, half stay live until t0 + 1000.
    const double window = sequence % 2 == 0 ? 10 : 1000;
    ASSERT_TRUE(guard.registerNonce(phone, t0, sequence, digest(0), window, second(t0)));
  }
  EXPECT_FALSE(guard.registerNonce(phone, t0, limit, digest(0), 1000, second(t0)));
  EXPECT_TRUE(guard.registerNonce(DeviceID("phone-2"), t0, limit, digest(0), 1000, second(t0)));
  // Once some expire, new nonces are accepted again.
  EXPECT_TRUE(guard.registerNonce(phone, t0, limit, digest(0), 1000, second(t0 + 11)));
  EXPECT_EQ(guard.state(phone)->recentNonceCount, static_cast<std::int64_t>(limit / 2 + 1));
}

class DirectPairedRequestReplayGuardLog : public ::testing::Test {
 protected:
  TemporaryFolder folder_;
  std::filesystem::path log_ = folder_ / "state" / "paired-request-nonces.log";
};

TEST_F(DirectPairedRequestReplayGuardLog, AReplayStaysRefusedAcrossARestart) {
  {
    Guard guard(Guard::defaultMaximumNoncesPerDevice, log_, second(t0));
    EXPECT_EQ(permissionsOf(log_), 0600);  // created by the start-up rewrite
    EXPECT_TRUE(guard.registerNonce(phone, t0, 1, digest(1), 300, second(t0)));
    EXPECT_TRUE(guard.registerNonce(phone, t0 - 250, 2, digest(2), 300, second(t0)));
    EXPECT_EQ(readFile(log_),
              header + logLine("phone-1", t0, 1, 1, t0 + 300) + logLine("phone-1", t0 - 250, 2, 2, t0 + 50));
  }
  Guard restarted(Guard::defaultMaximumNoncesPerDevice, log_, second(t0 + 100));
  EXPECT_FALSE(restarted.registerNonce(phone, t0, 1, digest(1), 300, second(t0 + 100)));
  EXPECT_TRUE(restarted.registerNonce(phone, t0 - 250, 2, digest(2), 300, second(t0 + 100)));  // expired, gone
  EXPECT_EQ(restarted.state(phone)->lastTimestampSeconds, t0);
  EXPECT_EQ(restarted.persistedLineCount(), 2);
}

// A claim is held only while its request is on its way: a copy is refused meanwhile, a claim let
// go of leaves the nonce free for the sender's retry, a kept one is held and logged for good.
TEST_F(DirectPairedRequestReplayGuardLog, AClaimRefusesCopiesUntilGivenBackOrKept) {
  Guard guard(2, log_, second(t0));
  {
    auto claim = guard.claimNonce(phone, t0, 1, digest(1), 300, second(t0));
    ASSERT_TRUE(claim);
    EXPECT_TRUE(guard.holds(phone, t0, 1, digest(1), 300, second(t0)));
    EXPECT_FALSE(guard.claimNonce(phone, t0, 1, digest(1), 300, second(t0)));
    EXPECT_FALSE(guard.registerNonce(phone, t0, 1, digest(1), 300, second(t0)));
    EXPECT_EQ(guard.persistedLineCount(), 0);  // nothing ran yet: nothing to keep across a restart
    // Moved to its one owner, it stays claimed.
    Guard::Claim owner = std::move(claim);
    EXPECT_FALSE(claim);
    EXPECT_TRUE(guard.holds(phone, t0, 1, digest(1), 300, second(t0)));
  }
  EXPECT_FALSE(guard.holds(phone, t0, 1, digest(1), 300, second(t0)));

  // Given back, the same nonce may be claimed again; kept, it is spent.
  auto retry = guard.claimNonce(phone, t0, 1, digest(1), 300, second(t0 + 5));
  ASSERT_TRUE(retry);
  retry.keep();
  EXPECT_FALSE(retry);
  EXPECT_EQ(readFile(log_), header + logLine("phone-1", t0, 1, 1, t0 + 300));
  EXPECT_FALSE(guard.claimNonce(phone, t0, 1, digest(1), 300, second(t0 + 6)));
  EXPECT_FALSE(guard.registerNonce(phone, t0, 1, digest(1), 300, second(t0 + 6)));

  // A claim outstanding counts towards the device's limit (here 2) until it is given back.
  {
    auto second_ = guard.claimNonce(phone, t0, 2, digest(2), 300, second(t0 + 7));
    ASSERT_TRUE(second_);
    EXPECT_FALSE(guard.registerNonce(phone, t0, 3, digest(3), 300, second(t0 + 7)));
  }
  EXPECT_TRUE(guard.registerNonce(phone, t0, 3, digest(3), 300, second(t0 + 8)));
  EXPECT_EQ(guard.state(phone)->recentNonceCount, 2);
}

TEST_F(DirectPairedRequestReplayGuardLog, LoadsOnlyWellFormedLiveLines) {
  std::filesystem::create_directories(log_.parent_path());
  const std::string live = logLine("phone-1", t0, 1, 1, t0 + 300);
  std::string text = "\n" + live;
  for (const std::string& bad : {
           Base64::encode(bytesOf("phone-1")) + " " + std::to_string(t0) + " 2 " + Hex::encode(digest(2)) + "\n",
           logLine("phone-1", t0, 3, 3, t0 + 300).insert(0, "x "),
           "%%%% " + std::to_string(t0) + " 4 " + Hex::encode(digest(4)) + " " + std::to_string(t0 + 300) + "\n",
           Base64::encode(Bytes{0xff, 0xfe}) + " " + std::to_string(t0) + " 5 " + Hex::encode(digest(5)) + " " +
               std::to_string(t0 + 300) + "\n",
           Base64::encode(bytesOf("phone-1")) + " " + std::to_string(t0) + " 6 abc " + std::to_string(t0 + 300) + "\n",
           Base64::encode(bytesOf("phone-1")) + " 17OO " + " 7 " + Hex::encode(digest(7)) + " " +
               std::to_string(t0 + 300) + "\n",
           logLine("phone-1", t0 - 400, 8, 8, t0 - 1),  // expired a second ago
       }) {
    text += bad;
  }
  // Runs of spaces are tolerated; a later line for the same nonce wins; the last line has no "\n".
  text += Base64::encode(bytesOf("phone-2")) + "   " + std::to_string(t0) + " 9 " + Hex::encode(digest(9)) + " " +
          std::to_string(t0 + 5) + "\n";
  text += logLine("phone-2", t0, 9, 9, t0);
  text += logLine("phone-2", t0, 10, 10, t0 + 300);
  text.pop_back();
  writeFile(log_, text);

  Guard guard(Guard::defaultMaximumNoncesPerDevice, log_, second(t0));
  EXPECT_EQ(guard.state(phone)->recentNonceCount, 1);
  EXPECT_EQ(guard.state(DeviceID("phone-2"))->recentNonceCount, 2);
  EXPECT_EQ(guard.persistedLineCount(), 3);
  EXPECT_EQ(lineCount(log_), 3u);
  // The expiry equal to now was loaded; one second later it is gone.
  EXPECT_FALSE(guard.registerNonce(DeviceID("phone-2"), t0, 9, digest(9), 0, second(t0)));
  EXPECT_TRUE(guard.registerNonce(DeviceID("phone-2"), t0, 9, digest(9), 0, second(t0 + 1)));
}

TEST_F(DirectPairedRequestReplayGuardLog, StartUpKeepsOnlyLiveNonces) {
  std::filesystem::create_directories(log_.parent_path());
  std::string text;
  for (std::uint64_t index = 0; index < 5000; ++index) {
    text += logLine("phone-1", t0, index, index, index < 100 ? t0 + 300 : t0 - 1);
  }
  writeFile(log_, text);
  Guard guard(Guard::defaultMaximumNoncesPerDevice, log_, second(t0));
  EXPECT_EQ(lineCount(log_), 100u);
  EXPECT_EQ(guard.persistedLineCount(), 100);
  EXPECT_EQ(permissionsOf(log_), 0600);
}

// The log is rewritten once it holds at least 4096 lines and more than twice the nonces held.
TEST_F(DirectPairedRequestReplayGuardLog, RewritesWhenMoreThanHalfIsStale) {
  struct Case {
    const char* label;
    std::uint64_t longLived;   // stay live
    std::uint64_t shortLived;  // expire before the last request
    bool rewritten;
  };
  const Case cases[] = {
      {"4095 lines", 0, 4094, false},
      {"4096 lines, 1 held", 0, 4095, true},
      {"4096 lines, 2047 held", 2046, 2049, true},
      {"4096 lines, 2048 held", 2047, 2048, false},
  };
  for (const auto& testCase : cases) {
    const auto log = folder_ / (std::string(testCase.label) + ".log");
    Guard guard(Guard::defaultMaximumNoncesPerDevice, log, second(t0));
    std::uint64_t sequence = 0;
    for (std::uint64_t index = 0; index < testCase.longLived; ++index) {
      guard.registerNonce(DeviceID("steady"), t0, sequence++, digest(0), 1000, second(t0));
    }
    for (std::uint64_t index = 0; index < testCase.shortLived; ++index) {
      guard.registerNonce(phone, t0, sequence++, digest(0), 0, second(t0));
    }
    // This request drops the expired nonces of its device, then the threshold is checked.
    ASSERT_TRUE(guard.registerNonce(phone, t0 + 1, sequence, digest(0), 300, second(t0 + 1)));
    const std::size_t expectedLines = testCase.rewritten ? testCase.longLived + 1
                                                         : testCase.longLived + testCase.shortLived + 1;
    EXPECT_EQ(lineCount(log), expectedLines) << testCase.label;
    EXPECT_EQ(guard.persistedLineCount(), static_cast<std::int64_t>(expectedLines)) << testCase.label;
  }
}

TEST_F(DirectPairedRequestReplayGuardLog, NeverFollowsALinkToTheLog) {
  std::filesystem::create_directories(log_.parent_path());
  const auto elsewhere = folder_ / "elsewhere.txt";
  writeFile(elsewhere, logLine("phone-1", t0, 1, 1, t0 + 300));
  std::filesystem::create_symlink(elsewhere, log_);

  Guard guard(Guard::defaultMaximumNoncesPerDevice, log_, second(t0));
  EXPECT_TRUE(guard.registerNonce(phone, t0, 1, digest(1), 300, second(t0)));  // the link's target was not read
  EXPECT_EQ(readFile(elsewhere), logLine("phone-1", t0, 1, 1, t0 + 300));      // nor written
  EXPECT_FALSE(std::filesystem::is_symlink(log_));
}

// A log the guard wrote itself, however little it holds, is read back without a word.
TEST_F(DirectPairedRequestReplayGuardLog, SoundLogsAreNotReported) {
  std::vector<std::string> reports;
  const Guard::DamageLog collect = [&](std::string_view message) { reports.emplace_back(message); };
  { Guard first(Guard::defaultMaximumNoncesPerDevice, log_, second(t0), collect); }  // no file yet
  EXPECT_EQ(readFile(log_), header);
  { Guard idle(Guard::defaultMaximumNoncesPerDevice, log_, second(t0 + 1), collect); }  // nothing held
  {
    Guard busy(Guard::defaultMaximumNoncesPerDevice, log_, second(t0 + 2), collect);
    EXPECT_TRUE(busy.registerNonce(phone, t0 + 2, 1, digest(1), 300, second(t0 + 2)));
  }
  Guard restarted(Guard::defaultMaximumNoncesPerDevice, log_, second(t0 + 3), collect);
  EXPECT_TRUE(restarted.registerNonce(phone, t0 + 3, 2, digest(2), 300, second(t0 + 3)));

  // A log of an older agent, without the first line.
  writeFile(log_, logLine("phone-1", t0, 7, 7, t0 + 300));
  Guard upgraded(Guard::defaultMaximumNoncesPerDevice, log_, second(t0 + 4), collect);
  EXPECT_FALSE(upgraded.registerNonce(phone, t0, 7, digest(7), 300, second(t0 + 4)));
  EXPECT_TRUE(upgraded.registerNonce(phone, t0 + 4, 8, digest(8), 300, second(t0 + 4)));
  EXPECT_EQ(reports, std::vector<std::string>{});
}

// Whatever cleared the log took nonces that may still be live: until their window has passed, a
// request signed before the log was found cleared could be one of them.
TEST_F(DirectPairedRequestReplayGuardLog, AClearedLogRefusesWhatItMayHaveHeld) {
  struct Case {
    const char* label;
    std::string contents;
    const char* reason;
  };
  const Case cases[] = {
      {"emptied", "", "is empty"},
      {"cut inside its first line", header.substr(0, 9), "holds no readable line (1 of 1 lines cannot be read, the last one cut short)"},
      {"cut inside the first nonce line, first line lost", logLine("phone-1", t0, 1, 1, t0 + 300).substr(0, 30),
       "holds no readable line (1 of 1 lines cannot be read, the last one cut short)"},
      {"binary junk", std::string("\0\0\0\0\xff\xd8\xff\xe0\n\x7f" "ELF\x02\x01", 15), "holds no readable line (2 of 2"},
      {"blank lines", "\n\n\n", "holds only blank lines"},
      {"first line kept, every nonce line junk", header + "garbage\n%%%\n", "holds no readable line (2 of 2"},
  };
  std::filesystem::create_directories(log_.parent_path());
  const std::int64_t foundAt = t0 + 1000;
  for (const auto& testCase : cases) {
    writeFile(log_, testCase.contents);
    std::vector<std::string> reports;
    Guard guard(Guard::defaultMaximumNoncesPerDevice, log_, second(foundAt),
                [&](std::string_view message) { reports.emplace_back(message); });
    ASSERT_EQ(reports.size(), 1u) << testCase.label;
    EXPECT_TRUE(reports[0].starts_with("nonce log " + log_.string() + " ")) << reports[0];
    EXPECT_NE(reports[0].find(testCase.reason), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("signed at or before 2023-11-14T22:30:00Z"), std::string::npos) << reports[0];

    // Signed up to foundAt + window: possibly one of the lost nonces. After that: new.
    EXPECT_FALSE(guard.registerNonce(phone, foundAt - 200, 1, digest(1), 300, second(foundAt))) << testCase.label;
    EXPECT_FALSE(guard.registerNonce(phone, foundAt + 300, 2, digest(2), 300, second(foundAt + 10))) << testCase.label;
    EXPECT_TRUE(guard.registerNonce(phone, foundAt + 301, 3, digest(3), 300, second(foundAt + 301))) << testCase.label;
    EXPECT_TRUE(readFile(log_).starts_with(header)) << testCase.label;
  }
}

// The log's modification time bounds when its lost nonces were accepted: a log emptied long
// before the start cost nothing that is still live.
TEST_F(DirectPairedRequestReplayGuardLog, AClearedLogIsRefusedOnlyUntilItsLastChangeHasAged) {
  std::filesystem::create_directories(log_.parent_path());
  writeFile(log_, "");
  const std::int64_t emptiedAt = t0 - 3600;
  const timespec times[2] = {{emptiedAt, 0}, {emptiedAt, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, log_.c_str(), times, 0), 0);
  std::vector<std::string> reports;
  Guard guard(Guard::defaultMaximumNoncesPerDevice, log_, second(t0),
              [&](std::string_view message) { reports.emplace_back(message); });
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("signed at or before 2023-11-14T21:13:20Z"), std::string::npos) << reports[0];
  EXPECT_FALSE(guard.registerNonce(phone, emptiedAt + 300, 1, digest(1), 300, second(emptiedAt + 300)));
  EXPECT_TRUE(guard.registerNonce(phone, t0, 2, digest(2), 300, second(t0)));
}

// Lines lost among readable ones cost only their own nonces, as a failed append does.
TEST_F(DirectPairedRequestReplayGuardLog, UnreadableLinesAreReportedButChangeNoAnswer) {
  std::filesystem::create_directories(log_.parent_path());
  writeFile(log_, header + logLine("phone-1", t0, 1, 1, t0 + 300) + "junk\n" +
                      logLine("phone-1", t0, 2, 2, t0 + 300) + logLine("phone-1", t0, 3, 3, t0 + 300).substr(0, 20));
  std::vector<std::string> reports;
  Guard guard(Guard::defaultMaximumNoncesPerDevice, log_, second(t0),
              [&](std::string_view message) { reports.emplace_back(message); });
  EXPECT_EQ(reports, std::vector<std::string>{"nonce log " + log_.string() +
                                              " 2 of 4 lines cannot be read, the last one cut short; the nonces they "
                                              "held are forgotten"});
  EXPECT_FALSE(guard.registerNonce(phone, t0, 2, digest(2), 300, second(t0)));
  EXPECT_TRUE(guard.registerNonce(phone, t0, 4, digest(4), 300, second(t0)));
  EXPECT_EQ(lineCount(log_), 3u);

  // A log that is there but cannot be opened starts the guard empty, as before, and says why.
  reports.clear();
  const auto linked = folder_ / "linked.log";
  std::filesystem::create_symlink(log_, linked);
  Guard throughLink(Guard::defaultMaximumNoncesPerDevice, linked, second(t0),
                    [&](std::string_view message) { reports.emplace_back(message); });
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].starts_with("nonce log " + linked.string() + " cannot be opened: ")) << reports[0];
  EXPECT_TRUE(throughLink.registerNonce(phone, t0, 2, digest(2), 300, second(t0)));
}

}  // namespace direct_paired_request_replay_guard_test
}  // namespace kestrova
