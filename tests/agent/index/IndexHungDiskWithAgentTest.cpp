// One served folder's disk stops answering, as a network mount whose server went away does (a shim
// preloaded into the agent holds every open, listing, stat and watch below one folder of it while a
// flag file exists), at each moment the agent looks at that disk: at its start, at another folder's
// return, in its own crawl, in the snapshot scan and in a phone's change after its rename. Each
// time the other served folder's new file is listed and downloaded at once, the heartbeat keeps its
// pace, the folder whose disk hangs answers rootUnavailable, a stop ends at once, and once the
// disk answers again everything is listed as the disk holds it.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PhoneTreeListing.h"
#include "agent/common/AgentStatus.h"
#include "core/v3/V3Error.h"
#include "support/Eventually.h"
#include "support/HoldReadsLauncher.h"
#include "support/RunningAgent.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace index_hung_disk_with_agent_test {

namespace fs = std::filesystem;
using indextest::PhoneTreeListing;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Far below the hold, which lasts until the test ends it, and far above what the agent needs.
constexpr auto goesOnWithin = 20s;

// Where the disk hangs: a folder inside the served folder "Hanging"; or the file a phone places in
// it, on every look or only on the look that examines it once in place (statx, after its rename).
// Or the served folder itself, as where it is a mount of its own.
enum class HeldPlace { folder, newFile, newFileOncePlaced, servedFolder };

class IndexHungDiskWithAgentTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Whatever failed, the disk answers again, so that the agent and the phone's requests end.
    release();
    if (changeThread_.joinable()) changeThread_.join();
    phone_.reset();
    agent_.reset();
  }

  // Starts the agent serving "Served" and "Hanging" (whose folder "Stuck" holds a file), holding
  // every look at `place` while the flag is up; with `heldFromTheStart` the flag is up before it.
  void startAgent(HeldPlace place, bool heldFromTheStart = false) {
    disk_.write("Hanging/top.txt", "top");
    disk_.write("Hanging/Stuck/inside.txt", "inside");
    heldPath_ = place == HeldPlace::folder         ? hanging() / "Stuck"
                : place == HeldPlace::servedFolder ? hanging()
                                                   : hanging() / "placed.txt";
    const std::string heldCalls = place == HeldPlace::newFileOncePlaced ? "statx" : "";
    if (heldFromTheStart) hold();
    const std::vector<std::string> launcher =
        testing::HeldReads{heldPath_, flag(), reached(), heldCalls, std::nullopt}.launcher();
    const fs::path hangingRoot = hanging();
    agent_ = std::make_unique<testing::RunningAgent>(
        [hangingRoot](const testing::TemporaryFolder& home) {
          home.write("Served/b.txt", "b");
          return std::vector<std::string>{"--heartbeat-interval", "1", "--scan-interval", "3600", "--root",
                                          hangingRoot.string()};
        },
        launcher);
    ASSERT_TRUE(agent_->ready()) << agent_->problem();
    phone_ = std::make_unique<PhoneTreeListing>(*agent_);
    ASSERT_TRUE(phone_->paired()) << phone_->problem();
  }

  fs::path hanging() const { return disk_ / "Hanging"; }
  fs::path served() const { return agent_->home() / "Served"; }
  fs::path flag() const { return markers_ / "hold"; }
  fs::path reached() const { return markers_ / "reached"; }

  void hold() {
    std::error_code ignored;
    fs::remove(reached(), ignored);
    markers_.write("hold", "");
  }
  void release() {
    std::error_code ignored;
    fs::remove(flag(), ignored);
  }
  bool heldCallReached(std::chrono::seconds limit = 30s) {
    return testing::eventually([&] { return fs::exists(reached()); }, limit);
  }

  // Both folders listed as the disk holds them.
  void expectBothListedAsTheDiskHoldsThem() {
    EXPECT_TRUE(phone_->listingOfTheDisk(served(), SteadyClock::now()));
    EXPECT_TRUE(phone_->listingOfTheDisk(hanging(), SteadyClock::now()));
  }

  // The served root of that name as the agent's hello names it; nothing while it does not answer.
  std::optional<V3Root> rootNamed(const std::string& name) {
    try {
      for (const auto& root : phone_->client().hello().roots) {
        if (root.displayName == name) return root;
      }
    } catch (const std::exception& error) {
      lastProblem_ = error.what();
    }
    return std::nullopt;
  }

  // A file written now in the folder that answers is listed and its bytes downloaded soon, whatever
  // the index's state is while the other folder hangs.
  void expectANewFileOfTheOtherFolderServed(const std::string& name) {
    const std::string bytes = "written while the other disk hangs: " + name;
    agent_->home().write("Served/" + name, bytes);
    const bool served = testing::eventually(
        [&] {
          try {
            const auto root = rootNamed("Served");
            if (!root) return false;
            for (const auto& child : phone_->client().list(root->rootItemID, std::nullopt, 1000).items) {
              if (child.name == name) return phone_->content(child.itemID) == bytes;
            }
          } catch (const std::exception& error) {
            lastProblem_ = error.what();
          }
          std::this_thread::sleep_for(100ms);
          return false;
        },
        goesOnWithin);
    EXPECT_TRUE(served) << name << " was never listed and served while the other disk hung; last problem: "
                        << lastProblem_ << "\n" << agent_->log();
  }

  // Whether status.json tells the folder as one that does not answer.
  bool toldNotAnswering() const {
    try {
      const auto status = AgentStatus::decode(testing::readFile(agent_->stateFolder() / "status.json"));
      for (const auto& root : status.rootAccess.value_or(std::vector<SelectedRootAccessStatus>{})) {
        if (root.path == hanging().string() && root.error == std::optional<std::string>("not_answering")) return true;
      }
    } catch (const std::exception&) {
    }
    return false;
  }

  // The folder whose disk hangs is named, and answers rootUnavailable, rather than a 404 or a 500
  // or nothing at all.
  void expectTheHangingFolderUnavailable() {
    std::optional<V3ErrorCode> refusal;
    const bool refused = testing::eventually(
        [&] {
          const auto root = rootNamed("Hanging");
          if (!root) return false;
          try {
            phone_->client().list(root->rootItemID, std::nullopt, 1000);
            lastProblem_ = "listed";
          } catch (const V3Error& error) {
            refusal = error.code;
            if (error.code == V3ErrorCode::rootUnavailable) return true;
            lastProblem_ = error.what();
          } catch (const std::exception& error) {
            lastProblem_ = error.what();
          }
          std::this_thread::sleep_for(200ms);
          return false;
        },
        goesOnWithin);
    EXPECT_TRUE(refused) << "the folder whose disk hangs was not answered as unavailable; last: " << lastProblem_
                         << "\n" << agent_->log();
  }

  std::optional<Date> lastHeartbeat() const {
    try {
      return AgentStatus::decode(testing::readFile(agent_->stateFolder() / "status.json")).lastHeartbeatAt;
    } catch (const std::exception&) {
      return std::nullopt;  // not written yet, or read while it was replaced
    }
  }

  // With a one-second heartbeat, two more beats come well within the bound.
  void expectTheHeartbeatOnTime() {
    const auto first = lastHeartbeat();
    std::optional<Date> second;
    const bool beating = testing::eventually(
        [&] {
          const auto now = lastHeartbeat();
          if (!now || (first && *now <= *first)) return false;
          if (!second) second = now;
          return *now > *second;
        },
        goesOnWithin);
    EXPECT_TRUE(beating) << "the heartbeat stopped while a disk hung\n" << agent_->log();
  }

  // SIGTERM ends the agent within 2 s, with status 0, while a call waits on the disk.
  void expectAStopAtOnce() {
    const pid_t agentProcess = agent_->pid();
    ASSERT_GT(agentProcess, 0);
    const auto stopAt = SteadyClock::now();
    ::kill(agentProcess, SIGTERM);
    const bool ended = testing::eventually([&] { return !agent_->running(); }, goesOnWithin);
    const auto took = SteadyClock::now() - stopAt;
    EXPECT_TRUE(ended && took < 2s) << "the stop took "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                    << " ms with a disk hung\n" << agent_->log();
    release();
    const int status = agent_->stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the agent ended with status " << status;
  }

  // The whole round for one moment: the disk hangs as `provoke` reaches it, the rest goes on, the
  // disk answers and all is listed right; then it hangs again at the same moment and a stop ends
  // at once.
  void expectNothingElseStalled(const std::function<void()>& provoke, bool mustReachTheDisk = true) {
    hold();
    provoke();
    if (mustReachTheDisk) {
      ASSERT_TRUE(heldCallReached()) << "the disk was never reached\n" << agent_->log();
    }
    expectANewFileOfTheOtherFolderServed("while-held.txt");
    expectTheHeartbeatOnTime();
    expectTheHangingFolderUnavailable();
    release();
    expectBothListedAsTheDiskHoldsThem();
    hold();
    provoke();
    if (mustReachTheDisk) {
      ASSERT_TRUE(heldCallReached()) << "the disk was never reached again\n" << agent_->log();
    }
    expectAStopAtOnce();
  }

  testing::TemporaryFolder disk_;
  testing::TemporaryFolder markers_;
  fs::path heldPath_;
  std::unique_ptr<testing::RunningAgent> agent_;
  std::unique_ptr<PhoneTreeListing> phone_;
  std::thread changeThread_;
  std::string lastProblem_;
};

TEST_F(IndexHungDiskWithAgentTest, HeldFromTheStart) {
  startAgent(HeldPlace::folder, true);
  ASSERT_TRUE(heldCallReached()) << agent_->log();
  // Never answered as an agent too old for the phone while the start waits on the disk.
  EXPECT_TRUE(testing::eventually([&] { return rootNamed("Served").has_value(); }, goesOnWithin))
      << lastProblem_ << "\n" << agent_->log();
  expectANewFileOfTheOtherFolderServed("while-held.txt");
  expectTheHeartbeatOnTime();
  expectTheHangingFolderUnavailable();
  release();
  expectBothListedAsTheDiskHoldsThem();
  // Once more from the start, and stopped while the start waits.
  hold();
  ASSERT_TRUE(agent_->restart()) << agent_->problem();
  ASSERT_TRUE(heldCallReached()) << agent_->log();
  expectAStopAtOnce();
}

TEST_F(IndexHungDiskWithAgentTest, TheServedFolderItselfHeldFromTheStart) {
  startAgent(HeldPlace::servedFolder, true);
  ASSERT_TRUE(heldCallReached()) << agent_->log();
  EXPECT_TRUE(testing::eventually([&] { return rootNamed("Served").has_value(); }, goesOnWithin))
      << lastProblem_ << "\n" << agent_->log();
  expectANewFileOfTheOtherFolderServed("while-held.txt");
  expectTheHeartbeatOnTime();
  EXPECT_TRUE(testing::eventually([&] { return toldNotAnswering(); }, goesOnWithin))
      << "status.json never told the folder as not answering: "
      << testing::readFile(agent_->stateFolder() / "status.json") << "\n" << agent_->log();
  release();
  expectBothListedAsTheDiskHoldsThem();
  hold();
  ASSERT_TRUE(agent_->restart()) << agent_->problem();
  ASSERT_TRUE(heldCallReached()) << agent_->log();
  expectAStopAtOnce();
}

TEST_F(IndexHungDiskWithAgentTest, HeldAtAnotherFoldersReturn) {
  startAgent(HeldPlace::folder);
  expectBothListedAsTheDiskHoldsThem();
  // The other folder away and back: every served folder is watched and verified afresh.
  expectNothingElseStalled(
      [&] {
        const fs::path away = agent_->home() / "Served.away";
        fs::rename(served(), away);
        ASSERT_TRUE(testing::eventually([&] { return !rootNamed("Served"); })) << agent_->log();
        fs::rename(away, served());
      },
      false);
}

TEST_F(IndexHungDiskWithAgentTest, HeldInItsOwnCrawl) {
  startAgent(HeldPlace::folder);
  expectBothListedAsTheDiskHoldsThem();
  // The folder away and back: its own verification crawl lists it from the disk.
  expectNothingElseStalled([&] {
    const fs::path away = disk_ / "Hanging.away";
    fs::rename(hanging(), away);
    ASSERT_TRUE(testing::eventually([&] { return !rootNamed("Hanging"); })) << agent_->log();
    fs::rename(away, hanging());
  });
}

TEST_F(IndexHungDiskWithAgentTest, HeldInTheScanOfAChange) {
  startAgent(HeldPlace::folder);
  expectBothListedAsTheDiskHoldsThem();
  // A file written in the folder whose disk hangs (by someone the disk still answers): its event
  // has the index and the snapshot scan list that folder.
  int written = 0;
  expectNothingElseStalled([&] { disk_.write("Hanging/Stuck/written-" + std::to_string(++written) + ".txt", "w"); });
}

class IndexHungDiskInAChangeWithAgentTest : public IndexHungDiskWithAgentTest,
                                            public ::testing::WithParamInterface<HeldPlace> {};

TEST_P(IndexHungDiskInAChangeWithAgentTest, HeldInAPhonesChange) {
  startAgent(GetParam());
  expectBothListedAsTheDiskHoldsThem();
  const auto root = rootNamed("Hanging");
  ASSERT_TRUE(root) << lastProblem_;
  // Each round's create is answered once the disk answers, or cut by the stop; its own phone.
  auto changer = std::make_shared<PhoneTreeListing>(*agent_, "phone-changing");
  ASSERT_TRUE(changer->paired()) << changer->problem();
  int round = 0;
  expectNothingElseStalled([&] {
    if (changeThread_.joinable()) changeThread_.join();
    if (++round == 2) std::filesystem::remove(hanging() / "placed.txt");
    changeThread_ = std::thread([changer, rootID = root->rootItemID] {
      try {
        changer->client().create(rootID, "placed.txt", V3ItemKind::file, bytesOf("placed by the phone"));
      } catch (const std::exception& refusal) {
        // Refused or cut: the listing once the disk answers tells what the disk holds.
        std::fprintf(stderr, "the phone's create: %s\n", refusal.what());
      }
    });
  });
}

// Every look at the new file held (the writer's own check that the name is free comes first), and
// only its examination once in place, after the rename.
INSTANTIATE_TEST_SUITE_P(EveryLookOrOncePlaced, IndexHungDiskInAChangeWithAgentTest,
                         ::testing::Values(HeldPlace::newFile, HeldPlace::newFileOncePlaced));

}  // namespace index_hung_disk_with_agent_test
}  // namespace kestrova
