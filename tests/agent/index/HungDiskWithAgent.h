#pragma once

// What the end-to-end tests of a served disk that stops answering share: the real agent, run with
// the held-reads preload (support/preload/HoldReads.cpp) so that every open, listing, stat and watch
// at or below one path waits while a flag file exists, serving "Served" in its home beside the
// folders a test names, and a phone paired with it. The checks are those of a disk that hangs: the
// other folder's new file is listed and downloaded, the heartbeat keeps its pace, status.json tells
// the folder as not answering, and a stop ends the agent at once.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PhoneTreeListing.h"
#include "agent/common/AgentStatus.h"
#include "support/Eventually.h"
#include "support/HoldReadsLauncher.h"
#include "support/RunningAgent.h"
#include "support/TemporaryFolder.h"

namespace kestrova::indextest {

class HungDiskWithAgent : public ::testing::Test {
 protected:
  using SteadyClock = std::chrono::steady_clock;

  // Far below the hold, which lasts until the test ends it, and far above what the agent needs.
  static constexpr std::chrono::seconds goesOnWithin{20};

  void TearDown() override {
    // Whatever failed, the disk answers again, so that the agent and the phone's requests end.
    release();
    if (changeThread_.joinable()) changeThread_.join();
    phone_.reset();
    agent_.reset();
  }

  // Starts the agent serving "Served" (holding b.txt) and then `roots`, every look at `heldPath` or
  // below held while the flag is up (only the calls named in `heldCalls`, when any are), and pairs
  // the phone. With `heldFromTheStart` the flag is up before the agent starts.
  void startAgentHolding(const std::filesystem::path& heldPath, const std::string& heldCalls,
                         const std::vector<std::filesystem::path>& roots, bool heldFromTheStart) {
    heldPath_ = heldPath;
    if (heldFromTheStart) hold();
    const std::vector<std::string> launcher =
        testing::HeldReads{heldPath_, flag(), reached(), heldCalls, std::nullopt}.launcher();
    startedAt_ = SteadyClock::now();
    agent_ = std::make_unique<testing::RunningAgent>(
        [roots](const testing::TemporaryFolder& home) {
          home.write("Served/b.txt", "b");
          std::vector<std::string> arguments{"--heartbeat-interval", "1", "--scan-interval", "3600"};
          for (const auto& root : roots) arguments.insert(arguments.end(), {"--root", root.string()});
          return arguments;
        },
        launcher);
    ASSERT_TRUE(agent_->ready()) << agent_->problem();
    phone_ = std::make_unique<PhoneTreeListing>(*agent_);
    ASSERT_TRUE(phone_->paired()) << phone_->problem();
  }

  std::filesystem::path served() const { return agent_->home() / "Served"; }
  std::filesystem::path flag() const { return markers_ / "hold"; }
  std::filesystem::path reached() const { return markers_ / "reached"; }

  void hold() {
    std::error_code ignored;
    std::filesystem::remove(reached(), ignored);
    markers_.write("hold", "");
  }
  void release() {
    std::error_code ignored;
    std::filesystem::remove(flag(), ignored);
  }
  bool heldCallReached(std::chrono::seconds limit = std::chrono::seconds(30)) {
    return testing::eventually([&] { return std::filesystem::exists(reached()); }, limit);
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

  // "Served" away and back, as a disk unplugged and plugged in again: every served folder is
  // watched afresh. Back once the phone is told of it again.
  void takeTheServedFolderAwayAndBack() {
    const std::filesystem::path away = agent_->home() / "Served.away";
    std::filesystem::rename(served(), away);
    const bool gone = testing::eventually([&] { return !rootNamed("Served"); }, goesOnWithin);
    std::filesystem::rename(away, served());
    ASSERT_TRUE(gone) << "the agent never told of the folder away\n" << agent_->log();
    ASSERT_TRUE(testing::eventually([&] { return rootNamed("Served").has_value(); }, goesOnWithin))
        << "the agent never told of the folder back; last problem: " << lastProblem_ << "\n" << agent_->log();
  }

  // A file written now in the folder that answers is listed and its bytes downloaded within
  // `limit`, whatever the index's state is while another folder hangs.
  void expectANewFileOfTheOtherFolderServed(const std::string& name, std::chrono::seconds limit = goesOnWithin) {
    const std::string bytes = "written while the other disk hangs: " + name;
    agent_->home().write("Served/" + name, bytes);
    const bool servedInTime = testing::eventually(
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
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return false;
        },
        limit);
    EXPECT_TRUE(servedInTime) << name << " was never listed and served while the other disk hung; last problem: "
                              << lastProblem_ << "\n" << agent_->log();
  }

  // The agent's status.json now; nothing before it is written, or while it is replaced.
  std::optional<AgentStatus> status() const {
    try {
      return AgentStatus::decode(testing::readFile(agent_->stateFolder() / "status.json"));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  // Whether status.json tells the served folder `root` as one that does not answer.
  bool toldNotAnswering(const std::filesystem::path& root) const {
    const auto now = status();
    if (!now) return false;
    for (const auto& access : now->rootAccess.value_or(std::vector<SelectedRootAccessStatus>{})) {
      if (access.path == root.string() && access.error == std::optional<std::string>("not_answering")) return true;
    }
    return false;
  }

  void expectToldNotAnswering(const std::filesystem::path& root) {
    EXPECT_TRUE(testing::eventually([&] { return toldNotAnswering(root); }, goesOnWithin))
        << "status.json never told " << root << " as not answering: "
        << testing::readFile(agent_->stateFolder() / "status.json") << "\n" << agent_->log();
  }

  std::optional<Date> lastHeartbeat() const {
    const auto now = status();
    return now ? std::optional<Date>(now->lastHeartbeatAt) : std::nullopt;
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
    EXPECT_TRUE(ended && took < std::chrono::seconds(2))
        << "the stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
        << " ms with a disk hung\n" << agent_->log();
    release();
    const int status = agent_->stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the agent ended with status " << status;
  }

  testing::TemporaryFolder disk_;
  testing::TemporaryFolder markers_;
  std::filesystem::path heldPath_;
  SteadyClock::time_point startedAt_;  // when the agent was started last
  std::unique_ptr<testing::RunningAgent> agent_;
  std::unique_ptr<PhoneTreeListing> phone_;
  std::thread changeThread_;
  std::string lastProblem_;
};

}  // namespace kestrova::indextest
