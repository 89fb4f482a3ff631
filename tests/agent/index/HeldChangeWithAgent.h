#pragma once

// What the end-to-end tests of a phone's change held in its final rename share: the running agent
// with the hold-rename shim preloaded (support/preload/HoldRename.cpp: a rename to a name that
// begins "held-" waits while the hold marker exists, as a hung disk holds it), two served folders
// ("Served" and "Other"), a phone that lists them and one that makes the change, the change run on a
// thread of its own until the disk lets it go, and the other folder sent away and back meanwhile,
// which replaces the index that took the held change.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PhoneTreeListing.h"
#include "agent/common/AgentStatus.h"
#include "core/v3/V3Error.h"
#include "phone/lan/DirectLanMutationClientError.h"
#include "support/Eventually.h"
#include "support/RunningAgent.h"
#include "support/TemporaryFolder.h"

namespace kestrova::indextest {

// What one change the phone asked for came to: nothing yet, done, or refused.
struct HeldChangeOutcome {
  bool answered = false;
  bool done = false;
  // Refused as "try again": a root unavailable (V3), a 5xx (the file routes), or no agent answered.
  bool askAgain = false;
  std::optional<V3ErrorCode> refusal;  // a V3 refusal's code
  int status = 0;                      // a file route's refusal status
  std::string problem;                 // a refusal's text and detail, or a failed request's text
};

// Runs the phone's request `change` and tells what it came to.
template <class Change>
HeldChangeOutcome heldChangeOutcomeOf(Change&& change) {
  HeldChangeOutcome outcome;
  try {
    change();
    outcome.done = true;
  } catch (const V3Error& refusal) {
    outcome.refusal = refusal.code;
    outcome.askAgain = refusal.code == V3ErrorCode::rootUnavailable;
    outcome.problem = std::string(refusal.what()) + " " + refusal.detail.value_or("");
  } catch (const DirectLanMutationClientError& refusal) {
    outcome.status = refusal.statusCode();
    outcome.askAgain = refusal.statusCode() >= 500;
    outcome.problem = refusal.what();
  } catch (const std::exception& failure) {
    outcome.askAgain = true;
    outcome.problem = failure.what();
  }
  outcome.answered = true;
  return outcome;
}

class HeldChangeWithAgent : public ::testing::Test {
 protected:
  // Starts the agent over the tree `writeHome` makes ("Served/..." and "Other/..."), pairs the
  // lister and the changer (`changerDeviceID`). `holdsAgain`: how many held renames hold the next
  // one in turn once let go (see releaseIntoTheNextHold). Call from SetUp.
  void startAgent(const std::function<void(const testing::TemporaryFolder& home)>& writeHome,
                  const std::string& changerDeviceID, int holdsAgain = 0) {
    std::string sanitizerOptions = "verify_asan_link_order=0";
    if (const char* options = std::getenv("ASAN_OPTIONS"); options != nullptr && *options != '\0') {
      sanitizerOptions = std::string(options) + ":" + sanitizerOptions;
    }
    const std::vector<std::string> launcher{"/usr/bin/env",
                                            std::string("LD_PRELOAD=") + KESTROVA_HOLD_RENAME_PRELOAD,
                                            "ASAN_OPTIONS=" + sanitizerOptions,
                                            "KESTROVA_HOLD_RENAME_NAME=held-",
                                            "KESTROVA_HOLD_RENAME_WHILE=" + hold().string(),
                                            "KESTROVA_HOLD_RENAME_REACHED=" + reached().string(),
                                            "KESTROVA_HOLD_RENAME_AGAIN=" + std::to_string(holdsAgain)};
    agent_ = std::make_unique<testing::RunningAgent>(
        [writeHome](const testing::TemporaryFolder& home) {
          writeHome(home);
          return std::vector<std::string>{"--heartbeat-interval", "1", "--scan-interval", "3600", "--root",
                                          (home / "Other").string()};
        },
        launcher);
    ASSERT_TRUE(agent_->ready()) << agent_->problem();
    lister_ = std::make_unique<PhoneTreeListing>(*agent_);
    ASSERT_TRUE(lister_->paired()) << lister_->problem();
    changer_ = std::make_unique<PhoneTreeListing>(*agent_, changerDeviceID);
    ASSERT_TRUE(changer_->paired()) << changer_->problem();
  }

  void TearDown() override {
    // Whatever failed, the held rename goes on, so that the agent and the change's thread can end.
    std::error_code ignored;
    std::filesystem::remove(hold(), ignored);
    if (holding_.joinable()) holding_.join();
    agent_.reset();
  }

  std::filesystem::path served() const { return agent_->home() / "Served"; }
  std::filesystem::path other() const { return agent_->home() / "Other"; }
  std::filesystem::path hold() const { return markers_ / "hold"; }
  std::filesystem::path reached() const { return markers_ / "reached"; }

  // Starts `change` (a phone's request whose rename goes to a "held-" name) on a thread of its own,
  // held in that rename until release(); true once the rename waits.
  bool startHeld(std::function<HeldChangeOutcome()> change) {
    markers_.write("hold", "");
    std::filesystem::remove(reached());
    {
      std::lock_guard guard(heldLock_);
      held_ = HeldChangeOutcome{};
    }
    holding_ = std::thread([this, change = std::move(change)] {
      const HeldChangeOutcome outcome = change();
      std::lock_guard guard(heldLock_);
      held_ = outcome;
    });
    return testing::eventually([&] { return std::filesystem::exists(reached()); });
  }
  HeldChangeOutcome heldOutcome() {
    std::lock_guard guard(heldLock_);
    return held_;
  }
  // Lets the held rename go, which makes the hold again (startAgent's `holdsAgain`): true once the
  // next rename to a "held-" name waits in turn, the change still unanswered.
  bool releaseIntoTheNextHold() {
    std::filesystem::remove(reached());
    std::filesystem::remove(hold());
    return testing::eventually([&] { return std::filesystem::exists(reached()); });
  }
  // Whether the held change was answered "try again" (the folder's disk not answering) while its
  // rename stays held: a request that waits on a disk call standing still is let go at the agent's
  // patience, so that it frees its place, and its call ends on a worker once the disk lets it go.
  bool answeredUnavailableWhileHeld() {
    const bool answered = testing::eventually([&] { return heldOutcome().answered; }, std::chrono::seconds(15));
    const HeldChangeOutcome outcome = heldOutcome();
    EXPECT_TRUE(answered) << "the change was still unanswered 15 s after its rename was held";
    EXPECT_FALSE(outcome.done) << "answered done while its rename was held";
    EXPECT_TRUE(!answered || outcome.askAgain) << outcome.problem;
    EXPECT_TRUE(std::filesystem::exists(reached())) << "the held rename was let go";
    return answered && !outcome.done && outcome.askAgain;
  }
  // Lets the held rename go and waits for the change's answer (which a held change has already had:
  // see answeredUnavailableWhileHeld). The worker left on the rename goes on after it.
  HeldChangeOutcome release() {
    std::filesystem::remove(hold());
    holding_.join();
    return heldOutcome();
  }

  // Asks `change` until the agent answers it otherwise than "try again"; the last outcome.
  static HeldChangeOutcome untilAnswered(const std::function<HeldChangeOutcome()>& change) {
    HeldChangeOutcome outcome;
    testing::eventually(
        [&] {
          outcome = change();
          if (!outcome.askAgain) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return false;
        },
        std::chrono::seconds(60));
    return outcome;
  }

  bool reportedUnavailable(const std::filesystem::path& root) const {
    try {
      const auto unavailable =
          AgentStatus::decode(testing::readFile(agent_->stateFolder() / "status.json")).lastScan.unavailableRoots;
      return std::find(unavailable.begin(), unavailable.end(), root.string()) != unavailable.end();
    } catch (const std::exception&) {
      return false;  // read while it was replaced
    }
  }
  std::optional<Date> lastHeartbeat() const {
    try {
      return AgentStatus::decode(testing::readFile(agent_->stateFolder() / "status.json")).lastHeartbeatAt;
    } catch (const std::exception&) {
      return std::nullopt;  // read while it was replaced
    }
  }

  // The other folder away and back, with a file written in it once back; its listing by the lister
  // once that holds the file (the index that took the held change has been replaced by then), with
  // a failure added when it never does.
  std::optional<ListedRecords> otherFolderAwayAndBack() {
    const std::filesystem::path away = agent_->home() / "Other.away";
    std::filesystem::rename(other(), away);
    EXPECT_TRUE(testing::eventually([&] { return reportedUnavailable(other()); }))
        << "the folder away was never reported so\n" << agent_->log();
    std::filesystem::rename(away, other());
    agent_->home().write("Other/after.txt", "written once back");
    auto listed = lister_->listingOfTheDisk(other(), std::chrono::steady_clock::now());
    if (!listed) {
      ADD_FAILURE() << "the folder back was never listed while the change was held";
      return std::nullopt;
    }
    return std::move(listed->first);
  }

  testing::TemporaryFolder markers_;
  std::unique_ptr<testing::RunningAgent> agent_;
  std::unique_ptr<PhoneTreeListing> lister_;
  std::unique_ptr<PhoneTreeListing> changer_;

 private:
  std::thread holding_;
  std::mutex heldLock_;
  HeldChangeOutcome held_;
};

}  // namespace kestrova::indextest
