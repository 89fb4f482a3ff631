// A phone's create in one served folder held in its final rename, as a hung disk holds it (a shim
// preloaded into the agent), while the running agent goes on: the other served folder goes away and
// comes back, and is listed and served again with what was written in it; the heartbeat goes on; the
// phone is told "try again" at the agent's patience; a stop ends at once. The held change is never
// lost: once the disk lets it go it is finished or taken back, and the phone's retry, in the same
// run or after the stop, ends with the file in place.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "HeldChangeWithAgent.h"
#include "support/Eventually.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace index_held_change_with_agent_test {

namespace fs = std::filesystem;
using indextest::HeldChangeOutcome;
using SteadyClock = std::chrono::steady_clock;

class IndexHeldChangeWithAgentTest : public indextest::HeldChangeWithAgent {
 protected:
  void SetUp() override {
    startAgent(
        [](const testing::TemporaryFolder& home) {
          home.write("Served/a.txt", "a");
          home.write("Other/b.txt", "b");
        },
        "phone-holding");
  }

  // The served folder's root once the phone lists it as the disk holds it.
  ItemID settledRoot() {
    EXPECT_TRUE(changer_->listingOfTheDisk(served(), SteadyClock::now()));
    return changer_->rootItemID();
  }

  HeldChangeOutcome createOnce(const ItemID& folder, const std::string& name) {
    return indextest::heldChangeOutcomeOf(
        [&] { changer_->client().create(folder, name, V3ItemKind::file, bytesOf("made as " + name)); });
  }
  // Starts the phone's create of `name` in the served folder, held in its rename until released.
  bool startHeldCreate(const ItemID& folder, const std::string& name) {
    return startHeld([this, folder, name] { return createOnce(folder, name); });
  }
  HeldChangeOutcome createUntilAnswered(const ItemID& folder, const std::string& name) {
    return untilAnswered([&] { return createOnce(folder, name); });
  }

  // The held file once the phone's create is over: in place with the phone's bytes, listed by the
  // phone with them too.
  void expectInPlaceAndListed(const std::string& name) {
    EXPECT_EQ(testing::readFile(served() / name), "made as " + name) << agent_->log();
    const auto listed = lister_->listingOfTheDisk(served(), SteadyClock::now());
    ASSERT_TRUE(listed);
    ASSERT_TRUE(listed->first.contains(name)) << "never listed: " << name;
    EXPECT_EQ(lister_->content(listed->first.at(name).itemID), "made as " + name);
  }
};

TEST_F(IndexHeldChangeWithAgentTest, AnotherFolderAndTheHeartbeatGoOnWhileAChangeIsHeldAndItEndsOnceLetGo) {
  const ItemID servedRoot = settledRoot();
  ASSERT_TRUE(lister_->listingOfTheDisk(other(), SteadyClock::now()));
  ASSERT_TRUE(startHeldCreate(servedRoot, "held-1.txt")) << "the create never reached its rename\n" << agent_->log();

  // The other folder away and back, with a file written in it once back.
  if (const auto listed = otherFolderAwayAndBack()) {
    EXPECT_EQ(lister_->content(listed->at("after.txt").itemID), "written once back");
  }

  const auto heartbeat = lastHeartbeat();
  EXPECT_TRUE(testing::eventually(
      [&] {
        const auto now = lastHeartbeat();
        return now && heartbeat && *now > *heartbeat;
      },
      std::chrono::seconds(30)))
      << "the heartbeat stopped while the change was held\n" << agent_->log();
  ASSERT_TRUE(answeredUnavailableWhileHeld()) << agent_->log();
  EXPECT_EQ(heldOutcome().refusal, V3ErrorCode::rootUnavailable) << heldOutcome().problem;

  // Let go, the create left on its worker is finished or taken back; the phone's retry, answered
  // once that has ended, is done, or finds the file the first one made.
  release();
  const HeldChangeOutcome retried = createUntilAnswered(servedRoot, "held-1.txt");
  EXPECT_TRUE(retried.done || retried.refusal == V3ErrorCode::nameExists) << retried.problem << "\n" << agent_->log();
  expectInPlaceAndListed("held-1.txt");
}

TEST_F(IndexHeldChangeWithAgentTest, AStopEndsAtOnceWithAChangeHeldAndThePhonesRetryFinishesItAfterARestart) {
  const ItemID servedRoot = settledRoot();
  ASSERT_TRUE(startHeldCreate(servedRoot, "held-2.txt")) << "the create never reached its rename\n" << agent_->log();
  const pid_t agentProcess = agent_->pid();
  ASSERT_GT(agentProcess, 0);
  const auto stopAt = SteadyClock::now();
  ::kill(agentProcess, SIGTERM);
  // Far beyond the bound, and far below the hold, which lasts until the test ends it.
  const bool ended = testing::eventually([&] { return !agent_->running(); }, std::chrono::seconds(20));
  const auto took = SteadyClock::now() - stopAt;
  EXPECT_TRUE(ended && took < std::chrono::seconds(2))
      << "the stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms with a change held\n" << agent_->log();
  const HeldChangeOutcome cut = release();
  const int status = agent_->stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the agent ended with status " << status;
  if (ended) {
    EXPECT_FALSE(cut.done) << "answered as done by an agent that stopped before its rename";
  }

  ASSERT_TRUE(agent_->restart()) << agent_->problem();
  if (!cut.done) {
    const HeldChangeOutcome retried = createUntilAnswered(servedRoot, "held-2.txt");
    EXPECT_TRUE(retried.done) << retried.problem << "\n" << agent_->log();
  }
  expectInPlaceAndListed("held-2.txt");
}

}  // namespace index_held_change_with_agent_test
}  // namespace kestrova
