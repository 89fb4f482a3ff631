// A folder inside a served folder made unreadable for a while, as a user's chmod, a restore or a
// sync tool does it, while folders are made in it; and one that could not be read when the agent
// started. Once they can be read again a paired phone must list what they hold, and every write made
// inside them afterwards, with no restart and with neither a heartbeat nor a periodic scan falling
// due (both are an hour away): only the agent's own events can bring those writes. The agent runs
// without the power to read past permissions, as a user's agent does. The gaps are the test's
// input, not a timing it judges: each step waits for the listing.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PhoneTreeListing.h"
#include "core/v3/V3Error.h"
#include "support/Eventually.h"
#include "support/RunningAgent.h"

namespace kestrova {
namespace index_unreadable_folder_with_agent_test {

namespace fs = std::filesystem;
using indextest::PhoneTreeListing;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* setpriv = "/usr/bin/setpriv";

// How long the folder stays unreadable after the folders are made in it, round by round: from
// within one event batch to well past one.
const std::chrono::milliseconds gaps[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(300),
                                          std::chrono::milliseconds(1500)};

void setMode(const fs::path& folder, mode_t mode) { ASSERT_EQ(::chmod(folder.c_str(), mode), 0) << folder; }

class IndexUnreadableFolderWithAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the superuser can make folders inside a folder nobody may read; the agent it starts
    // then runs without the capabilities that pass permissions.
    if (::geteuid() != 0) GTEST_SKIP() << "making folders inside an unreadable folder needs root";
    if (!fs::exists(setpriv)) GTEST_SKIP() << "running as root without setpriv to start the agent unprivileged";
    agent_ = std::make_unique<testing::RunningAgent>(
        [&](const testing::TemporaryFolder& home) {
          home.write("Served/sub/a.txt", "a");
          // In a served folder of its own, so that the other's listing can match the disk meanwhile.
          home.write("Second/locked/inner/secret.txt", "secret");
          setMode(home / "Second/locked", 0);
          return std::vector<std::string>{"--heartbeat-interval", "3600", "--scan-interval", "3600", "--root",
                                          (home / "Second").string()};
        },
        std::vector<std::string>{setpriv, "--inh-caps=-dac_override,-dac_read_search",
                                 "--bounding-set=-dac_override,-dac_read_search", "--"});
    ASSERT_TRUE(agent_->ready()) << agent_->problem();
    phone_ = std::make_unique<PhoneTreeListing>(*agent_);
    ASSERT_TRUE(phone_->paired()) << phone_->problem();
  }

  fs::path served() const { return agent_->home() / "Served"; }
  fs::path second() const { return agent_->home() / "Second"; }

  // Writes `files` (below the served folder `root`) and waits until the phone lists that folder as
  // the disk holds it.
  void writeAndWaitForTheListing(const fs::path& root, const std::vector<std::string>& files) {
    for (const auto& relative : files) agent_->home().write(root.filename() / relative, relative);
    EXPECT_TRUE(phone_->listingOfTheDisk(root, SteadyClock::now())) << "written later: " << files.front();
  }

  std::unique_ptr<testing::RunningAgent> agent_;
  std::unique_ptr<PhoneTreeListing> phone_;
};

TEST_F(IndexUnreadableFolderWithAgentTest, FoldersMadeWhileUnreadableAreListedAndFollowedOnceReadable) {
  // Without this the test proves nothing: an agent that reads past permissions never meets the fault.
  // A folder never read is refused as unavailable, never served as holding nothing.
  std::string lockedAnswer;
  ASSERT_TRUE(testing::eventually([&] {
    try {
      for (const auto& root : phone_->client().hello().roots) {
        if (root.displayName != "Second") continue;
        for (const auto& child : phone_->client().list(root.rootItemID, std::nullopt, 1000).items) {
          if (child.name != "locked") continue;
          lockedAnswer = std::to_string(phone_->client().list(child.itemID, std::nullopt, 1000).items.size()) +
                         " entries listed";
          return true;
        }
      }
    } catch (const V3Error& error) {
      lockedAnswer = error.what();
      return error.code == V3ErrorCode::rootUnavailable;
    } catch (const std::exception&) {
      // The index not ready yet.
    }
    return false;
  })) << agent_->log();
  ASSERT_EQ(lockedAnswer, std::string(V3Error(V3ErrorCode::rootUnavailable).what()))
      << "the agent listed a folder of mode 000";

  for (std::size_t round = 0; round < std::size(gaps); ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", unreadable for " + std::to_string(gaps[round].count()) +
                 " ms after the folders were made");
    const std::string made = "sub/new-" + std::to_string(round);
    const auto before = phone_->listingOfTheDisk(served(), SteadyClock::now());
    ASSERT_TRUE(before);
    const V3Anchor since = phone_->client().hello().anchor;

    setMode(served() / "sub", 0);
    fs::create_directories(served() / made / "deeper");
    agent_->home().write("Served/" + made + "/early.txt", "early");
    std::this_thread::sleep_for(gaps[round]);
    setMode(served() / "sub", 0755);

    const auto after = phone_->listingOfTheDisk(served(), SteadyClock::now());
    ASSERT_TRUE(after);
    EXPECT_EQ(phone_->replayedFeed(before->first, since), indextest::identifiersOf(after->first))
        << "the replayed feed and a fresh listing differ";
    writeAndWaitForTheListing(served(), {made + "/later.txt", made + "/deeper/later.txt"});
  }

  // Unreadable when the agent started: nothing below it was ever watched.
  setMode(second() / "locked", 0755);
  ASSERT_TRUE(phone_->listingOfTheDisk(second(), SteadyClock::now()));
  writeAndWaitForTheListing(second(), {"locked/inner/later.txt", "locked/later.txt"});
}

}  // namespace index_unreadable_folder_with_agent_test
}  // namespace kestrova
