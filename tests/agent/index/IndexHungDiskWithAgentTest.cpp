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

#include "HungDiskWithAgent.h"
#include "PhoneTreeListing.h"
#include "core/v3/V3Error.h"
#include "support/Eventually.h"

namespace kestrova {
namespace index_hung_disk_with_agent_test {

namespace fs = std::filesystem;
using indextest::PhoneTreeListing;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Where the disk hangs: a folder inside the served folder "Hanging"; or the file a phone places in
// it, on every look or only on the look that examines it once in place (statx, after its rename).
// Or the served folder itself, as where it is a mount of its own.
enum class HeldPlace { folder, newFile, newFileOncePlaced, servedFolder };

class IndexHungDiskWithAgentTest : public indextest::HungDiskWithAgent {
 protected:
  // Starts the agent serving "Served" and "Hanging" (whose folder "Stuck" holds a file), holding
  // every look at `place` while the flag is up; with `heldFromTheStart` the flag is up before it.
  void startAgent(HeldPlace place, bool heldFromTheStart = false) {
    disk_.write("Hanging/top.txt", "top");
    disk_.write("Hanging/Stuck/inside.txt", "inside");
    const fs::path heldPath = place == HeldPlace::folder         ? hanging() / "Stuck"
                              : place == HeldPlace::servedFolder ? hanging()
                                                                 : hanging() / "placed.txt";
    const std::string heldCalls = place == HeldPlace::newFileOncePlaced ? "statx" : "";
    startAgentHolding(heldPath, heldCalls, {hanging()}, heldFromTheStart);
  }

  fs::path hanging() const { return disk_ / "Hanging"; }

  // Both folders listed as the disk holds them.
  void expectBothListedAsTheDiskHoldsThem() {
    EXPECT_TRUE(phone_->listingOfTheDisk(served(), SteadyClock::now()));
    EXPECT_TRUE(phone_->listingOfTheDisk(hanging(), SteadyClock::now()));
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
  EXPECT_TRUE(testing::eventually([&] { return toldNotAnswering(hanging()); }, goesOnWithin))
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
