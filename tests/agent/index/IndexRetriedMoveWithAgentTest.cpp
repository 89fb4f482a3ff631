// A phone's move of a served file (PATCH on the file route) held in its rename, as a hung disk holds
// it (a shim preloaded into the agent), while the other served folder goes away and comes back: the
// phone is told "try again" at the agent's patience, and so is the same move sent again while the
// disk holds it, both without a word on where the file is. The index that took the move is
// replaced meanwhile, so once the disk lets the rename go the move's record is refused and the
// file is moved back, that rename held in turn until the index now serving the folder lists the
// file where the first one put it. The phone sends the same move again the moment the file is
// back, while that index may not have seen it go back yet: every answer given once the disk
// answers tells the disk as it is (done only with the file at its destination), and the move,
// asked until done, ends with the file there, listed there under its own identifier.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "HeldChangeWithAgent.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "phone/lan/DirectLanMutationClient.h"
#include "support/Eventually.h"
#include "support/PairedPhone.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace index_retried_move_with_agent_test {

namespace fs = std::filesystem;
using indextest::HeldChangeOutcome;
using SteadyClock = std::chrono::steady_clock;

class IndexRetriedMoveWithAgentTest : public indextest::HeldChangeWithAgent {
 protected:
  void SetUp() override {
    startAgent(
        [](const testing::TemporaryFolder& home) {
          home.write("Served/docs/held-slow.txt", "moved by the phone");
          home.folder("Served/dest");
          home.write("Other/b.txt", "b");
        },
        "phone-listing-too", 1);
    if (HasFatalFailure()) return;
    mover_ = std::make_unique<testing::PairedPhone>(*agent_, "phone-moving");
    ASSERT_TRUE(mover_->paired()) << mover_->problem();
    client_ = std::make_unique<DirectLanMutationClient>(mover_->endpointConfig(), std::nullopt,
                                                        std::make_shared<DirectPairedRequestInMemorySequence>());
  }

  fs::path source() const { return served() / "docs" / "held-slow.txt"; }
  fs::path destination() const { return served() / "dest" / "held-slow.txt"; }

  // One PATCH of the item to dest/ under its own name; the answer's result when it was done.
  HeldChangeOutcome moveOnce(const ItemID& itemID, const ItemID& destinationID,
                             std::optional<DirectLanMovedItemResult>* result = nullptr) {
    return indextest::heldChangeOutcomeOf([&] {
      const auto moved = client_->moveItem(itemID, destinationID, "held-slow.txt");
      if (result != nullptr) *result = moved;
    });
  }

  // What the phone was told agrees with the disk: done with the file at its destination (and not
  // at its source), under the name and parent asked for; refused with the file still at its source.
  void expectTheAnswerIsTheDisk(const char* which, const HeldChangeOutcome& outcome,
                                const std::optional<DirectLanMovedItemResult>& result, const ItemID& destinationID) {
    SCOPED_TRACE(which);
    ASSERT_TRUE(outcome.answered);
    if (outcome.done) {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->parentID, destinationID);
      EXPECT_EQ(result->name, "held-slow.txt");
      EXPECT_TRUE(fs::exists(destination())) << "told moved, yet dest/ holds nothing\n" << agent_->log();
      EXPECT_FALSE(fs::exists(source())) << "told moved, yet the file is still in docs/\n" << agent_->log();
    } else {
      EXPECT_TRUE(outcome.askAgain) << outcome.problem;
      EXPECT_TRUE(fs::exists(source())) << "refused, yet not at its source: " << outcome.problem;
      EXPECT_FALSE(fs::exists(destination())) << "refused, yet at its destination: " << outcome.problem;
    }
  }

  std::unique_ptr<testing::PairedPhone> mover_;
  std::unique_ptr<DirectLanMutationClient> client_;
};

TEST_F(IndexRetriedMoveWithAgentTest, AMoveRefusedAfterItsRenameAndSentAgainAtOnceIsToldAsTheDiskHoldsIt) {
  const auto listed = lister_->listingOfTheDisk(served(), SteadyClock::now());
  ASSERT_TRUE(listed);
  const ItemID itemID = listed->first.at("docs/held-slow.txt").itemID;
  const ItemID destinationID = listed->first.at("dest").itemID;
  ASSERT_TRUE(lister_->listingOfTheDisk(other(), SteadyClock::now()));

  ASSERT_TRUE(startHeld([this, itemID, destinationID] { return moveOnce(itemID, destinationID); }))
      << "the move never reached its rename\n" << agent_->log();
  ASSERT_TRUE(otherFolderAwayAndBack());
  ASSERT_TRUE(answeredUnavailableWhileHeld()) << agent_->log();
  EXPECT_EQ(heldOutcome().status, 503) << heldOutcome().problem;
  const HeldChangeOutcome whileHeld = moveOnce(itemID, destinationID);
  EXPECT_FALSE(whileHeld.done) << "the same move done while the first one's rename is held";
  EXPECT_TRUE(whileHeld.askAgain) << whileHeld.problem;

  // Let go: the rename reaches the disk and the replaced index refuses its record; the rename that
  // takes the file back is held until the index now serving the folder lists it in dest/.
  ASSERT_TRUE(releaseIntoTheNextHold()) << "the move was never taken back\n" << agent_->log();
  const auto seenThere = lister_->listingOfTheDisk(served(), SteadyClock::now());
  ASSERT_TRUE(seenThere);
  ASSERT_TRUE(seenThere->first.contains("dest/held-slow.txt"));

  // Let go again, the file goes back to docs/.
  const HeldChangeOutcome refused = release();
  ASSERT_FALSE(refused.done) << "answered done by the index that was replaced\n" << agent_->log();
  EXPECT_TRUE(testing::eventually([&] { return fs::exists(source()) && !fs::exists(destination()); }))
      << "the refused move was never taken back\n" << agent_->log();

  // Sent again at once, while the index now serving the folder may not have seen it go back yet.
  std::optional<DirectLanMovedItemResult> result;
  const HeldChangeOutcome again = moveOnce(itemID, destinationID, &result);
  expectTheAnswerIsTheDisk("sent again at once", again, result, destinationID);
  EXPECT_TRUE(lister_->listingOfTheDisk(served(), SteadyClock::now())) << "the listing never matched the disk";

  // Asked until done: moved, at its destination, listed there under its own identifier.
  result.reset();
  const HeldChangeOutcome done =
      again.done ? again : untilAnswered([&] { return moveOnce(itemID, destinationID, &result); });
  ASSERT_TRUE(done.done) << done.problem << "\n" << agent_->log();
  if (!again.done) expectTheAnswerIsTheDisk("asked until done", done, result, destinationID);
  const auto after = lister_->listingOfTheDisk(served(), SteadyClock::now());
  ASSERT_TRUE(after);
  ASSERT_TRUE(after->first.contains("dest/held-slow.txt"));
  EXPECT_EQ(after->first.at("dest/held-slow.txt").itemID, itemID);
  EXPECT_EQ(testing::readFile(destination()), "moved by the phone");
}

}  // namespace index_retried_move_with_agent_test
}  // namespace kestrova
