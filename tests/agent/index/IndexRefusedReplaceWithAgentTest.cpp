// A phone's replace of a served file held in its final rename, as a hung disk holds it (a shim
// preloaded into the agent), while the other served folder goes away and comes back: the index is
// replaced meanwhile. The phone is told "try again" at the agent's patience; once the disk lets the
// rename go the replace's record is refused, with the new bytes already in the file. The phone's retry of the same commit is its own write, not a
// conflict with it: done, the bytes in the file once, listed and served with them.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "HeldChangeWithAgent.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "support/Eventually.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace index_refused_replace_with_agent_test {

namespace fs = std::filesystem;
using indextest::HeldChangeOutcome;
using SteadyClock = std::chrono::steady_clock;

const std::string oldBytes = "the bytes before the replace";
const std::string newBytes = "the phone's new bytes, written once";

std::string sha256Hex(std::string_view text) {
  const auto digest = Sha256::hash(text);
  return Hex::encode(ByteView(digest.data(), digest.size()));
}

class IndexRefusedReplaceWithAgentTest : public indextest::HeldChangeWithAgent {
 protected:
  void SetUp() override {
    startAgent(
        [](const testing::TemporaryFolder& home) {
          home.write("Served/docs/held-slow.txt", oldBytes);
          home.write("Other/b.txt", "b");
        },
        "phone-replacing");
  }

  fs::path slow() const { return served() / "docs" / "held-slow.txt"; }

  HeldChangeOutcome commitOnce(const std::string& uploadID) {
    return indextest::heldChangeOutcomeOf([&] { changer_->client().uploadCommit(uploadID, sha256Hex(newBytes)); });
  }
};

TEST_F(IndexRefusedReplaceWithAgentTest, AReplaceRefusedAfterItsRenameIsDoneWhenThePhoneSendsItAgain) {
  const auto listed = changer_->listingOfTheDisk(served(), SteadyClock::now());
  ASSERT_TRUE(listed);
  const V3ItemRecord slowRecord = listed->first.at("docs/held-slow.txt");
  ASSERT_TRUE(lister_->listingOfTheDisk(other(), SteadyClock::now()));

  // The phone replaces the file it knows, on the hash of the bytes it knows.
  const auto started = changer_->client().uploadStart(V3UploadStartRequest{
      slowRecord.parentID.value_or(slowRecord.itemID), slowRecord.name, static_cast<std::int64_t>(newBytes.size()),
      slowRecord.itemID, sha256Hex(oldBytes)});
  ASSERT_EQ(changer_->client().uploadChunk(started.uploadID, 0, bytesOf(newBytes), false).status,
            V3UploadChunkStatus::accepted);
  const std::string uploadID = started.uploadID;
  ASSERT_TRUE(startHeld([this, uploadID] { return commitOnce(uploadID); }))
      << "the commit never reached its rename\n" << agent_->log();

  // The other folder away and back, listed again with a file written in it once back: the index
  // that took the held commit has been replaced by then.
  ASSERT_TRUE(otherFolderAwayAndBack());
  ASSERT_TRUE(answeredUnavailableWhileHeld()) << agent_->log();
  EXPECT_EQ(heldOutcome().refusal, V3ErrorCode::rootUnavailable) << heldOutcome().problem;

  // Let go, its rename puts the new bytes in place and its record is refused.
  const HeldChangeOutcome refused = release();
  EXPECT_TRUE(testing::eventually([&] { return testing::readFile(slow()) == newBytes; })) << "the rename was let go";
  ASSERT_FALSE(refused.done) << "answered done by the index that was replaced: nothing left to send again\n"
                             << agent_->log();

  // Sent again: the phone's own write, done, never a conflict with itself.
  const HeldChangeOutcome retried = untilAnswered([&] { return commitOnce(uploadID); });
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
