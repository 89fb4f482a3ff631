// A phone's create in one served folder held in its final rename, as a hung disk holds it (a shim
// preloaded into the agent), while the running agent goes on: the other served folder goes away and
// comes back, and is listed and served again with what was written in it; the heartbeat goes on; a
// stop ends at once. The held change is never lost: once the disk lets it go it is finished or
// refused, and the phone's retry, in the same run or after the stop, ends with the file in place.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PhoneTreeListing.h"
#include "agent/common/AgentStatus.h"
#include "core/v3/V3Error.h"
#include "support/Eventually.h"
#include "support/RunningAgent.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace index_held_change_with_agent_test {

namespace fs = std::filesystem;
using indextest::PhoneTreeListing;
using SteadyClock = std::chrono::steady_clock;

// What a create the phone asked for came to: nothing yet, the agent's answer, or a refusal.
struct CreateOutcome {
  bool answered = false;
  bool created = false;
  std::optional<V3ErrorCode> refusal;
  std::string problem;  // a refusal's or a failed request's text
};

CreateOutcome createOnce(PhoneTreeListing& phone, const ItemID& folder, const std::string& name) {
  CreateOutcome outcome;
  try {
    phone.client().create(folder, name, V3ItemKind::file, bytesOf("made as " + name));
    outcome.created = true;
  } catch (const V3Error& refusal) {
    outcome.refusal = refusal.code;
    outcome.problem = refusal.what();
  } catch (const std::exception& failure) {
    outcome.problem = failure.what();
  }
  outcome.answered = true;
  return outcome;
}

class IndexHeldChangeWithAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string sanitizerOptions = "verify_asan_link_order=0";
    if (const char* options = std::getenv("ASAN_OPTIONS"); options != nullptr && *options != '\0') {
      sanitizerOptions = std::string(options) + ":" + sanitizerOptions;
    }
    const std::vector<std::string> launcher{"/usr/bin/env",
                                            std::string("LD_PRELOAD=") + KESTROVA_HOLD_RENAME_PRELOAD,
                                            "ASAN_OPTIONS=" + sanitizerOptions,
                                            "KESTROVA_HOLD_RENAME_NAME=held-",
                                            "KESTROVA_HOLD_RENAME_WHILE=" + hold().string(),
                                            "KESTROVA_HOLD_RENAME_REACHED=" + reached().string()};
    agent_ = std::make_unique<testing::RunningAgent>(
        [](const testing::TemporaryFolder& home) {
          home.write("Served/a.txt", "a");
          home.write("Other/b.txt", "b");
          return std::vector<std::string>{"--heartbeat-interval", "1", "--scan-interval", "3600", "--root",
                                          (home / "Other").string()};
        },
        launcher);
    ASSERT_TRUE(agent_->ready()) << agent_->problem();
    lister_ = std::make_unique<PhoneTreeListing>(*agent_);
    ASSERT_TRUE(lister_->paired()) << lister_->problem();
    holder_ = std::make_unique<PhoneTreeListing>(*agent_, "phone-holding");
    ASSERT_TRUE(holder_->paired()) << holder_->problem();
  }

  void TearDown() override {
    // Whatever failed, the held rename goes on, so that the agent and the create's thread can end.
    std::error_code ignored;
    fs::remove(hold(), ignored);
    if (holding_.joinable()) holding_.join();
    agent_.reset();
  }

  // The served folder's root once the phone lists it as the disk holds it.
  ItemID settledRoot() {
    EXPECT_TRUE(holder_->listingOfTheDisk(served(), SteadyClock::now()));
    return holder_->rootItemID();
  }

  fs::path served() const { return agent_->home() / "Served"; }
  fs::path other() const { return agent_->home() / "Other"; }
  fs::path hold() const { return markers_ / "hold"; }
  fs::path reached() const { return markers_ / "reached"; }

  // Starts the phone's create of `name` in the served folder, held in its rename until the hold is
  // released; returns once the rename waits.
  bool startHeldCreate(const ItemID& folder, const std::string& name) {
    markers_.write("hold", "");
    fs::remove(reached());
    held_ = CreateOutcome{};
    holding_ = std::thread([this, folder, name] {
      const CreateOutcome outcome = createOnce(*holder_, folder, name);
      std::lock_guard guard(heldLock_);
      held_ = outcome;
    });
    return testing::eventually([&] { return fs::exists(reached()); });
  }
  CreateOutcome heldOutcome() {
    std::lock_guard guard(heldLock_);
    return held_;
  }
  void release() {
    fs::remove(hold());
    holding_.join();
  }

  // Asks for the create until the agent answers it otherwise than "try again" (a root unavailable
  // while the index is replaced or starts, or a request that found no agent); the last outcome.
  CreateOutcome createUntilAnswered(const ItemID& folder, const std::string& name) {
    CreateOutcome outcome;
    testing::eventually(
        [&] {
          outcome = createOnce(*holder_, folder, name);
          if (outcome.created || (outcome.refusal && *outcome.refusal != V3ErrorCode::rootUnavailable)) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return false;
        },
        std::chrono::seconds(60));
    return outcome;
  }

  std::optional<Date> lastHeartbeat() const {
    try {
      return AgentStatus::decode(testing::readFile(agent_->stateFolder() / "status.json")).lastHeartbeatAt;
    } catch (const std::exception&) {
      return std::nullopt;  // read while it was replaced
    }
  }
  bool reportedUnavailable(const fs::path& root) const {
    try {
      const auto unavailable =
          AgentStatus::decode(testing::readFile(agent_->stateFolder() / "status.json")).lastScan.unavailableRoots;
      return std::find(unavailable.begin(), unavailable.end(), root.string()) != unavailable.end();
    } catch (const std::exception&) {
      return false;
    }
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

  testing::TemporaryFolder markers_;
  std::unique_ptr<testing::RunningAgent> agent_;
  std::unique_ptr<PhoneTreeListing> lister_;
  std::unique_ptr<PhoneTreeListing> holder_;
  std::thread holding_;
  std::mutex heldLock_;
  CreateOutcome held_;
};

TEST_F(IndexHeldChangeWithAgentTest, AnotherFolderAndTheHeartbeatGoOnWhileAChangeIsHeldAndItEndsOnceLetGo) {
  const ItemID servedRoot = settledRoot();
  ASSERT_TRUE(lister_->listingOfTheDisk(other(), SteadyClock::now()));
  ASSERT_TRUE(startHeldCreate(servedRoot, "held-1.txt")) << "the create never reached its rename\n" << agent_->log();

  // The other folder away and back, with a file written in it once back.
  const fs::path away = agent_->home() / "Other.away";
  fs::rename(other(), away);
  EXPECT_TRUE(testing::eventually([&] { return reportedUnavailable(other()); }))
      << "the folder away was never reported so\n" << agent_->log();
  fs::rename(away, other());
  agent_->home().write("Other/after.txt", "written once back");
  const auto listed = lister_->listingOfTheDisk(other(), SteadyClock::now());
  EXPECT_TRUE(listed) << "the folder back was never listed while the change was held";
  if (listed) {
    EXPECT_EQ(lister_->content(listed->first.at("after.txt").itemID), "written once back");
  }

  const auto heartbeat = lastHeartbeat();
  EXPECT_TRUE(testing::eventually(
      [&] {
        const auto now = lastHeartbeat();
        return now && heartbeat && *now > *heartbeat;
      },
      std::chrono::seconds(30)))
      << "the heartbeat stopped while the change was held\n" << agent_->log();
  EXPECT_FALSE(heldOutcome().answered) << "the change was not held throughout: " << heldOutcome().problem;

  // Finished, or refused with nothing of it on the disk and finished by the phone's retry.
  release();
  const CreateOutcome resumed = heldOutcome();
  if (!resumed.created) {
    EXPECT_EQ(resumed.refusal, V3ErrorCode::rootUnavailable) << resumed.problem;
    EXPECT_FALSE(fs::exists(served() / "held-1.txt")) << "refused, yet in place";
    const CreateOutcome retried = createUntilAnswered(servedRoot, "held-1.txt");
    EXPECT_TRUE(retried.created) << retried.problem << "\n" << agent_->log();
  }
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
  release();
  const int status = agent_->stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the agent ended with status " << status;
  const CreateOutcome cut = heldOutcome();
  if (ended) {
    EXPECT_FALSE(cut.created) << "answered as done by an agent that stopped before its rename";
  }

  ASSERT_TRUE(agent_->restart()) << agent_->problem();
  if (!cut.created) {
    const CreateOutcome retried = createUntilAnswered(servedRoot, "held-2.txt");
    EXPECT_TRUE(retried.created) << retried.problem << "\n" << agent_->log();
  }
  expectInPlaceAndListed("held-2.txt");
}

}  // namespace index_held_change_with_agent_test
}  // namespace kestrova
