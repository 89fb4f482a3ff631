// Another account's folder (mode 0700, owned by "nobody") served beside the user's own folders, by
// an agent that runs without the power to read past permissions, as a user's agent does: that
// folder cannot be watched, and it must stay that folder's trouble alone. The user's files written
// in their own folder must reach a paired phone, whether the folder was unreadable from the start
// or turned so while the agent ran and was then met again as the agent followed another folder's
// return. The heartbeat and the periodic scan are an hour away and the daily verification far off,
// so nothing but the agent's file events can list those files: each listing is waited for, with a
// ceiling only a hang reaches. status.json names the unreadable folder, and that one alone, as not
// watched; once it can be read, its own new files are listed too.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "PhoneTreeListing.h"
#include "support/Eventually.h"
#include "support/RunningAgent.h"

namespace kestrova {
namespace index_unwatchable_root_with_agent_test {

namespace fs = std::filesystem;
using indextest::PhoneTreeListing;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* setprivProgram = "/usr/bin/setpriv";
constexpr uid_t otherAccount = 65534;

// Only a hang reaches it: a file event lists a change well within a second.
constexpr std::chrono::seconds eventCeiling{20};

// `folder` and everything in it made the other account's; the folder itself of `mode`.
void giveToTheOtherAccount(const fs::path& folder, mode_t mode) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), otherAccount, otherAccount), 0) << entry.path();
  }
  ASSERT_EQ(::chown(folder.c_str(), otherAccount, otherAccount), 0) << folder;
  ASSERT_EQ(::chmod(folder.c_str(), mode), 0) << folder;
}

class IndexUnwatchableRootWithAgentTest : public ::testing::Test {
 protected:
  // Starts the agent over "Served" (the user's own), "Theirs" (the other account's, of mode
  // `theirsMode`) and "Beside" (the user's too), and pairs the phone.
  void startAgent(mode_t theirsMode) {
    // Only the superuser can hand a folder to another account; the agent it starts then runs
    // without the capabilities that pass permissions.
    if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another account needs root";
    if (!fs::exists(setprivProgram)) GTEST_SKIP() << "running as root without setpriv to start the agent unprivileged";
    agent_ = std::make_unique<testing::RunningAgent>(
        [&](const testing::TemporaryFolder& home) {
          home.write("Served/docs/a.txt", "a");
          home.write("Theirs/private/p.txt", "p");
          home.write("Beside/b.txt", "b");
          giveToTheOtherAccount(home / "Theirs", theirsMode);
          return std::vector<std::string>{"--heartbeat-interval", "3600", "--scan-interval", "3600",
                                          "--root", (home / "Theirs").string(), "--root", (home / "Beside").string()};
        },
        std::vector<std::string>{setprivProgram, "--inh-caps=-dac_override,-dac_read_search",
                                 "--bounding-set=-dac_override,-dac_read_search", "--"});
    ASSERT_TRUE(agent_->ready()) << agent_->problem();
    phone_ = std::make_unique<PhoneTreeListing>(*agent_);
    ASSERT_TRUE(phone_->paired()) << phone_->problem();
    ASSERT_TRUE(phone_->listingOfTheDisk(served(), SteadyClock::now()));
    ASSERT_TRUE(phone_->listingOfTheDisk(beside(), SteadyClock::now()));
  }

  fs::path served() const { return agent_->home() / "Served"; }
  fs::path theirs() const { return agent_->home() / "Theirs"; }
  fs::path beside() const { return agent_->home() / "Beside"; }

  // Writes each file below the served folder `root` in turn, as a user saving files does, and waits
  // for the phone to list that folder as the disk holds it before the next.
  void writeEachAndWaitForTheListing(const fs::path& root, const std::vector<std::string>& files) {
    for (const auto& relative : files) {
      SCOPED_TRACE("written later: " + relative);
      agent_->home().write(root.filename() / relative, relative);
      ASSERT_TRUE(phone_->listingOfTheDisk(root, SteadyClock::now(), eventCeiling));
    }
  }

  // The agent answers the phone's hello with its served folders, none of them named `name`.
  bool servesNoRootNamed(const std::string& name) const {
    try {
      const auto hello = phone_->client().hello();
      return std::none_of(hello.roots.begin(), hello.roots.end(), [&](const V3Root& root) { return root.displayName == name; });
    } catch (const std::exception&) {
      return false;
    }
  }

  // status.json's file events as the agent last wrote them; null before, or caught mid-replace.
  nlohmann::json fileEventsStatus() const {
    try {
      const auto status = nlohmann::json::parse(testing::readFile(agent_->stateFolder() / "status.json"));
      return status.contains("fileEvents") ? status["fileEvents"] : nlohmann::json();
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  // The agent's own watch runs, and its status and both watches' log lines name the other
  // account's folder alone as unwatched.
  void expectTheLogAndStatusToNameThatFolderAlone() {
    // Each watch tells of it as it starts; the index's may start after the listings above, when
    // a new index takes over from the one that served them.
    for (const std::string watch : {"file events", "index"}) {
      const std::string line = watch + ": cannot watch " + theirs().string() + ": ";
      EXPECT_TRUE(testing::eventually([&] { return agent_->log().find(line) != std::string::npos; }))
          << line << "\n" << agent_->log();
    }
    const std::string log = agent_->log();
    for (const auto& followed : {served(), beside()}) {
      EXPECT_EQ(log.find("cannot watch " + followed.string()), std::string::npos) << log;
    }

    nlohmann::json status;
    EXPECT_TRUE(testing::eventually([&] {
      status = fileEventsStatus();
      return status.is_object() && status.value("enabled", false) && status.contains("lastError") &&
             status["lastError"].is_string();
    })) << status.dump() << agent_->log();
    if (!status.is_object() || !status.contains("lastError") || !status["lastError"].is_string()) return;
    const std::string told = status["lastError"];
    EXPECT_NE(told.find("cannot watch " + theirs().string() + ": "), std::string::npos) << told;
    EXPECT_EQ(told.find(served().string()), std::string::npos) << told;
    EXPECT_EQ(told.find(beside().string()), std::string::npos) << told;
  }

  // Once the other account lets everyone read the folder, what it holds is listed, and so is a file
  // written in it afterwards, by its events alone.
  void expectThatFolderFollowedOnceReadable() {
    ASSERT_EQ(::chmod(theirs().c_str(), 0755), 0);
    ASSERT_TRUE(phone_->listingOfTheDisk(theirs(), SteadyClock::now()));
    agent_->home().write("Theirs/private/later.txt", "later");
    EXPECT_TRUE(phone_->listingOfTheDisk(theirs(), SteadyClock::now(), eventCeiling));
  }

  std::unique_ptr<testing::RunningAgent> agent_;
  std::unique_ptr<PhoneTreeListing> phone_;
};

TEST_F(IndexUnwatchableRootWithAgentTest, UnreadableFromTheStartLeavesTheUsersOwnFoldersFollowed) {
  startAgent(0700);
  if (HasFatalFailure() || IsSkipped()) return;
  // Without this the test proves nothing: an agent that reads past permissions never meets the fault.
  ASSERT_FALSE(phone_->listedRecords("Theirs")) << "the agent read another account's folder of mode 0700";

  writeEachAndWaitForTheListing(served(), {"first.txt", "docs/second.txt", "new-folder/third.txt"});
  writeEachAndWaitForTheListing(beside(), {"beside-later.txt"});
  expectTheLogAndStatusToNameThatFolderAlone();
  expectThatFolderFollowedOnceReadable();
}

TEST_F(IndexUnwatchableRootWithAgentTest, TurnedUnreadableWhileRunningThenAnotherFolderAwayAndBack) {
  startAgent(0755);
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_TRUE(phone_->listingOfTheDisk(theirs(), SteadyClock::now()));

  ASSERT_EQ(::chmod(theirs().c_str(), 0700), 0);
  // Another folder leaves and comes back: the agent watches the folders afresh, and meets the
  // unreadable one then.
  const fs::path away = agent_->home() / "Beside-away";
  fs::rename(beside(), away);
  ASSERT_TRUE(testing::eventually([&] { return servesNoRootNamed("Beside"); })) << agent_->log();
  fs::rename(away, beside());
  ASSERT_TRUE(phone_->listingOfTheDisk(beside(), SteadyClock::now()));

  writeEachAndWaitForTheListing(served(), {"first.txt", "docs/second.txt", "new-folder/third.txt"});
  writeEachAndWaitForTheListing(beside(), {"beside-later.txt"});
  expectTheLogAndStatusToNameThatFolderAlone();
  expectThatFolderFollowedOnceReadable();
}

}  // namespace index_unwatchable_root_with_agent_test
}  // namespace kestrova
