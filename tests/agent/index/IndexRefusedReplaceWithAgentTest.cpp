// A phone's replace of a served file held in its final rename, as a hung disk holds it (a shim
// preloaded into the agent), while the other served folder goes away and comes back: the index is
// replaced meanwhile, so once the disk lets the rename go the replace's record is refused, with the
// new bytes already in the file. The phone's retry of the same commit is its own write, not a
// conflict with it: done, the bytes in the file once, listed and served with them.

#include <gtest/gtest.h>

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
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "support/Eventually.h"
#include "support/RunningAgent.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace index_refused_replace_with_agent_test {

namespace fs = std::filesystem;
using indextest::PhoneTreeListing;
using SteadyClock = std::chrono::steady_clock;

const std::string oldBytes = "the bytes before the replace";
const std::string newBytes = "the phone's new bytes, written once";

std::string sha256Hex(std::string_view text) {
  const auto digest = Sha256::hash(text);
  return Hex::encode(ByteView(digest.data(), digest.size()));
}

// What one commit the phone sent came to.
struct CommitOutcome {
  bool answered = false;
  bool done = false;
  std::optional<V3ErrorCode> refusal;
  std::string problem;  // a refusal's code and detail, or a failed request's text
};

CommitOutcome commitOnce(PhoneTreeListing& phone, const std::string& uploadID) {
  CommitOutcome outcome;
  try {
    phone.client().uploadCommit(uploadID, sha256Hex(newBytes));
    outcome.done = true;
  } catch (const V3Error& refusal) {
    outcome.refusal = refusal.code;
    outcome.problem = std::string(refusal.what()) + " " + refusal.detail.value_or("");
  } catch (const std::exception& failure) {
    outcome.problem = failure.what();
  }
  outcome.answered = true;
  return outcome;
}

class IndexRefusedReplaceWithAgentTest : public ::testing::Test {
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
          home.write("Served/docs/held-slow.txt", oldBytes);
          home.write("Other/b.txt", "b");
          return std::vector<std::string>{"--heartbeat-interval", "1", "--scan-interval", "3600", "--root",
                                          (home / "Other").string()};
        },
        launcher);
    ASSERT_TRUE(agent_->ready()) << agent_->problem();
    lister_ = std::make_unique<PhoneTreeListing>(*agent_);
    ASSERT_TRUE(lister_->paired()) << lister_->problem();
    writer_ = std::make_unique<PhoneTreeListing>(*agent_, "phone-replacing");
    ASSERT_TRUE(writer_->paired()) << writer_->problem();
  }

  void TearDown() override {
    // Whatever failed, the held rename goes on, so that the agent and the commit's thread can end.
    std::error_code ignored;
    fs::remove(hold(), ignored);
    if (committing_.joinable()) committing_.join();
    agent_.reset();
  }

  fs::path served() const { return agent_->home() / "Served"; }
  fs::path other() const { return agent_->home() / "Other"; }
  fs::path slow() const { return served() / "docs" / "held-slow.txt"; }
  fs::path hold() const { return markers_ / "hold"; }
  fs::path reached() const { return markers_ / "reached"; }

  bool reportedUnavailable(const fs::path& root) const {
    try {
      const auto unavailable =
          AgentStatus::decode(testing::readFile(agent_->stateFolder() / "status.json")).lastScan.unavailableRoots;
      return std::find(unavailable.begin(), unavailable.end(), root.string()) != unavailable.end();
    } catch (const std::exception&) {
      return false;  // read while it was replaced
    }
  }

  // Starts the phone's commit, held in its final rename until the hold is released; returns once
  // the rename waits.
  bool startHeldCommit(const std::string& uploadID) {
    markers_.write("hold", "");
    fs::remove(reached());
    committing_ = std::thread([this, uploadID] {
      const CommitOutcome outcome = commitOnce(*writer_, uploadID);
      std::lock_guard guard(heldLock_);
      held_ = outcome;
    });
    return testing::eventually([&] { return fs::exists(reached()); });
  }
  CommitOutcome heldOutcome() {
    std::lock_guard guard(heldLock_);
    return held_;
  }

  // The commit sent again until the agent answers it otherwise than "try again" (a root
  // unavailable while the index is replaced or starts, a request that found no agent).
  CommitOutcome commitUntilAnswered(const std::string& uploadID) {
    CommitOutcome outcome;
    testing::eventually(
        [&] {
          outcome = commitOnce(*writer_, uploadID);
          if (outcome.done || (outcome.refusal && *outcome.refusal != V3ErrorCode::rootUnavailable)) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return false;
        },
        std::chrono::seconds(60));
    return outcome;
  }

  testing::TemporaryFolder markers_;
  std::unique_ptr<testing::RunningAgent> agent_;
  std::unique_ptr<PhoneTreeListing> lister_;
  std::unique_ptr<PhoneTreeListing> writer_;
  std::thread committing_;
  std::mutex heldLock_;
  CommitOutcome held_;
};

TEST_F(IndexRefusedReplaceWithAgentTest, AReplaceRefusedAfterItsRenameIsDoneWhenThePhoneSendsItAgain) {
  const auto listed = writer_->listingOfTheDisk(served(), SteadyClock::now());
  ASSERT_TRUE(listed);
  const V3ItemRecord slowRecord = listed->first.at("docs/held-slow.txt");
  ASSERT_TRUE(lister_->listingOfTheDisk(other(), SteadyClock::now()));

  // The phone replaces the file it knows, on the hash of the bytes it knows.
  const auto started = writer_->client().uploadStart(V3UploadStartRequest{
      slowRecord.parentID.value_or(slowRecord.itemID), slowRecord.name, static_cast<std::int64_t>(newBytes.size()),
      slowRecord.itemID, sha256Hex(oldBytes)});
  ASSERT_EQ(writer_->client().uploadChunk(started.uploadID, 0, bytesOf(newBytes), false).status,
            V3UploadChunkStatus::accepted);
  ASSERT_TRUE(startHeldCommit(started.uploadID)) << "the commit never reached its rename\n" << agent_->log();

  // The other folder away and back, listed again with a file written in it once back: the index
  // that took the held commit has been replaced by then.
  const fs::path away = agent_->home() / "Other.away";
  fs::rename(other(), away);
  EXPECT_TRUE(testing::eventually([&] { return reportedUnavailable(other()); }))
      << "the folder away was never reported so\n" << agent_->log();
  fs::rename(away, other());
  agent_->home().write("Other/after.txt", "written once back");
  ASSERT_TRUE(lister_->listingOfTheDisk(other(), SteadyClock::now()))
      << "the folder back was never listed while the commit was held";
  EXPECT_FALSE(heldOutcome().answered) << "the commit was not held throughout: " << heldOutcome().problem;

  // Let go, its rename puts the new bytes in place and its record is refused.
  fs::remove(hold());
  committing_.join();
  const CommitOutcome refused = heldOutcome();
  EXPECT_EQ(testing::readFile(slow()), newBytes) << "the rename was let go";
  ASSERT_FALSE(refused.done) << "answered done by the index that was replaced: nothing left to send again\n"
                             << agent_->log();
  EXPECT_EQ(refused.refusal, V3ErrorCode::rootUnavailable) << refused.problem;

  // Sent again: the phone's own write, done, never a conflict with itself.
  const CommitOutcome retried = commitUntilAnswered(started.uploadID);
  EXPECT_TRUE(retried.done) << retried.problem << "\n" << agent_->log();
  EXPECT_EQ(testing::readFile(slow()), newBytes);

  // One file, listed and served with the new bytes; nothing else in its folder (no copy, no
  // temporary file).
  const auto after = lister_->listingOfTheDisk(served(), SteadyClock::now());
  ASSERT_TRUE(after);
  const V3ItemRecord& record = after->first.at("docs/held-slow.txt");
  EXPECT_EQ(record.itemID, slowRecord.itemID);
  EXPECT_EQ(record.size, static_cast<std::int64_t>(newBytes.size()));
  std::string refusal;
  EXPECT_EQ(lister_->contentOnceServed(record.itemID, refusal), newBytes) << refusal;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(served() / "docs")) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"held-slow.txt"});
}

}  // namespace index_refused_replace_with_agent_test
}  // namespace kestrova
