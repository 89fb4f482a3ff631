/*
 * Covers two pieces of the agent's CloudKit runtime: the support functions that read the root
 * content key and choose a record store, and the race that puts a time limit on a drain or a
 * snapshot upload. The support tests write small files into a temporary folder and pass a parsed
 * configuration to the function under test. The race tests hand over an operation that takes a
 * stop token, and those that expect a time-out use a fake clock, so long limits pass without real
 * waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "agent/runtime/AgentCloudKitSupport.h"
#include "agent/runtime/AgentConfiguration.h"
#include "platform/cloud/PostgreSQLRecordStore.h"
#include "platform/cloud/SQLiteRecordStore.h"
#include "agent/runtime/AgentTimeoutRace.h"
#include "agent/runtime/RuntimeTestSupport.h"
#include "platform/encoding/Hex.h"

namespace kestrova {
namespace agent_cloud_kit_support_test {

using namespace std::chrono_literals;
using testing::TemporaryFolder;

TEST(AgentCloudKitSupport, ReadsHexadecimalOrRawRootContentKeys) {
  TemporaryFolder folder;
  // These are 64 digits in mixed case, which decode to 32 bytes. The file wraps them in a blank
  // and a line break, so surrounding white space must not make the key count as raw.
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  EXPECT_EQ(Hex::encode(AgentCloudKitSupport::readRootContentKey(folder.write("hex", " " + hex + "\n"))),
            "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");

  // The explicit length 28 carries the text past its embedded zero byte, where a plain C string
  // would end; with "-two" that gives 32. The leading line break must survive, because raw keys
  // are compared byte for byte.
  const std::string raw = std::string("\n\0 key bytes that are thirty", 28) + "-two";
  ASSERT_EQ(raw.size(), 32u);
  EXPECT_EQ(textOf(AgentCloudKitSupport::readRootContentKey(folder.write("raw", raw))), raw);

  // 63 digits are not a hexadecimal key: the raw bytes come back for the key type to refuse.
  EXPECT_EQ(AgentCloudKitSupport::readRootContentKey(folder.write("short", hex.substr(1))).size(), 63u);
  EXPECT_THROW(AgentCloudKitSupport::readRootContentKey(folder / "missing"), std::system_error);
}

TEST(AgentCloudKitSupport, OpensTheRecordStoreTheSettingNames) {
  TemporaryFolder folder;
  // The state folder is the temporary one, so relative and default store files land there and not
  // under /support.
  auto configuration = AgentConfiguration::parse({"--state-dir", folder.path().string()}, {"/support", DeviceID("m")});

  EXPECT_NE(dynamic_cast<SQLiteRecordStore*>(AgentCloudKitSupport::openRecordStore(configuration).get()), nullptr);
  EXPECT_TRUE(std::filesystem::exists(folder / "cloudkit-records.sqlite"));

  // A relative SQLite path resolves against the state folder, not the current folder. Opening
  // creates the file, as the next check shows.
  configuration.cloudKitRecordStore = "sqlite:elsewhere.sqlite";
  EXPECT_NE(dynamic_cast<SQLiteRecordStore*>(AgentCloudKitSupport::openRecordStore(configuration).get()), nullptr);
  EXPECT_TRUE(std::filesystem::exists(folder / "elsewhere.sqlite"));

  // A server store contacts nothing until it is used.
  configuration.cloudKitRecordStore = "postgresql://agent:pw@127.0.0.1:1/records";
  EXPECT_NE(dynamic_cast<PostgreSQLRecordStore*>(AgentCloudKitSupport::openRecordStore(configuration).get()), nullptr);
}

TEST(AgentCloudKitSupport, HexDecodingRefusesOddOrForeignDigits) {
  EXPECT_TRUE(AgentCloudKitSupport::hexEncoded("").empty());
  EXPECT_EQ(AgentCloudKitSupport::hexEncoded("0aFf"), (Bytes{0x0a, 0xff}));
  // One text of odd length, one with a letter beyond f, and one with a sign, which general number
  // parsers would accept.
  for (const char* text : {"abc", "0g", "+1"}) {
    try {
      AgentCloudKitSupport::hexEncoded(text);
      ADD_FAILURE() << text;
    } catch (const AgentError& failure) {
      EXPECT_EQ(failure.message(), std::string("Invalid value for --cloudkit-root-content-key-file: ") + text);
    }
  }
}

TEST(AgentCloudKitSupport, TheEntitlementIsARecordStoreThatCanBeNamed) {
  TemporaryFolder folder;
  folder.write("records.sqlite", "");
  std::filesystem::create_directory(folder / "a-folder.sqlite");
  struct Case {
    std::optional<std::string> store;
    bool entitled;
  };
  // A named SQLite store must already exist as a file, so a missing path and a folder are both
  // refused. The default store passes although its file is absent here.
  const Case cases[] = {
      {std::nullopt, true},  // the default store is made on first use
      {"sqlite:records.sqlite", true},
      {"sqlite:" + (folder / "records.sqlite").string(), true},
      {"sqlite:missing.sqlite", false},
      {"sqlite:a-folder.sqlite", false},
      {"postgresql://agent@127.0.0.1:1/records", true},  // a server is only asked on first use
  };
  for (const auto& c : cases) {
    auto configuration = AgentConfiguration::parse({"--state-dir", folder.path().string()}, {"/support", DeviceID("m")});
    configuration.cloudKitRecordStore = c.store;
    EXPECT_EQ(AgentCloudKitSupport::hasCloudKitContainerEntitlement(configuration), c.entitled)
        << c.store.value_or("default");
  }
}

TEST(AgentTimeoutRace, TheFirstToFinishDecides) {
  // A quick value under a long time-out comes back at once.
  EXPECT_EQ(AgentTimeoutRace::withCloudKitDrainTimeout<int>(
                30, [](std::stop_token) { return 7; }, SystemClock::shared()),
            7);
  // A quick failure is passed on, not turned into a time-out.
  EXPECT_THROW(AgentTimeoutRace::withCloudKitSnapshotUploadTimeout<int>(
                   30, [](std::stop_token) -> int { throw std::invalid_argument("quota"); }, SystemClock::shared()),
               std::invalid_argument);
}

TEST(AgentTimeoutRace, ATimeOutWaitsForTheOperationToEnd) {
  FakeClock clock(FakeClock::Waits::advanceTheClock);
  const Date start = clock.now();
  std::atomic<bool> operationEnded = false;
  // The predicate is constantly false, so the wait ends when a stop is requested and not before.
  const auto slowOperation = [&](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock guard(mutex);
    stopped.wait(guard, stop, [] { return false; });
    std::this_thread::sleep_for(2ms);  // finishes its work regardless, then returns a late value
    operationEnded = true;
    return 1;
  };
  try {
    AgentTimeoutRace::withCloudKitSnapshotUploadTimeout<int>(0.5, slowOperation, clock);
    ADD_FAILURE() << "no time-out";
  } catch (const AgentError& failure) {
    // The lambda refers to locals of this test, so the exception may leave the race after the
    // operation has returned, not earlier.
    EXPECT_TRUE(operationEnded);
    EXPECT_EQ(failure.errorCase(), AgentError::Case::cloudKitSnapshotUploadTimedOut);
    // The message drops the fraction: 0.5 seconds reads as 0, while the clock check below still
    // finds the full 500 ms.
    EXPECT_EQ(failure.message(), "CloudKit snapshot upload timed out after 0 seconds");
  }
  EXPECT_EQ(clock.now() - start, 500ms);
}

TEST(AgentTimeoutRace, TimeOutsThatCannotBeTimedAreClampedOrFireAtOnce) {
  FakeClock clock(FakeClock::Waits::advanceTheClock);
  const auto waitForStop = [](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock guard(mutex);
    stopped.wait(guard, stop, [] { return false; });
    return 0;
  };
  // Taken once for the four cases, so their waits add up: 0 for NaN, 0 for -1, and 1e9 seconds
  // each for infinity and 1e300.
  const Date start = clock.now();
  const std::pair<double, const char*> cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "CloudKit drain timed out after nan seconds"},
      {-1, "CloudKit drain timed out after -1 seconds"},
      {std::numeric_limits<double>::infinity(), "CloudKit drain timed out after inf seconds"},
      {1e300, nullptr},
  };
  for (const auto& [seconds, message] : cases) {
    try {
      AgentTimeoutRace::withCloudKitDrainTimeout<int>(seconds, waitForStop, clock);
      ADD_FAILURE() << seconds;
    } catch (const AgentError& failure) {
      EXPECT_EQ(failure.errorCase(), AgentError::Case::cloudKitDrainTimedOut);
      if (message) {
        EXPECT_EQ(failure.message(), message);
      }
    }
  }
  // The two unbounded time-outs waited the cap of about 31 years each, the others not at all.
  EXPECT_EQ(clock.now() - start, 2 * durationOfSeconds(1e9));
}

}  // namespace agent_cloud_kit_support_test
}  // namespace kestrova
