// Moves, renames and deletions from a paired phone against the real agent process (KestrovaAgent
// --run with the folder index over a served tree), then read back through the V3 change feed as
// the phone's provider would.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/files/DirectLanDeletedItemResult.h"
#include "core/files/DirectLanFileResultFormat.h"
#include "core/files/DirectLanMovedItemResult.h"
#include "core/v3/V3ChangesRequest.h"
#include "core/v3/V3ChangesResponse.h"
#include "platform/json/Json.h"
#include "support/SpawnedAgentTest.h"

namespace kestrova {
namespace item_changes_over_lan_end_to_end_test {

namespace fs = std::filesystem;

// Drives one scenario through a spawned agent: it moves one file, renames another, trashes their
// folder, then checks both the disk and the change feed. SetUp points XDG_DATA_HOME into the
// test's home before the base class's SetUp runs, and TearDown puts the old value back after the
// base class's. Each mutation goes through change(), which seals the request, sends it, opens the
// answer and decodes it into the result type asked for. The feed is read from an anchor taken
// before the first mutation, so the order of the steps matters.
class ItemChangesAgent : public testing::SpawnedAgentTest {
 protected:
  void SetUp() override {
    // The agent inherits this, so its Trash lies in the test's home, never the user's.
    const char* previous = std::getenv("XDG_DATA_HOME");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (previous != nullptr) previousDataHome_ = previous;
    ::setenv("XDG_DATA_HOME", (home_ / "xdg-data").c_str(), 1);
    SpawnedAgentTest::SetUp();
  }
  void TearDown() override {
    SpawnedAgentTest::TearDown();
    // An empty optional means the variable was unset, which differs from set but empty, so that
    // case is restored with unsetenv.
    if (previousDataHome_) {
      ::setenv("XDG_DATA_HOME", previousDataHome_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }
  void prepareServedTree() override {
    home_.write("Served/Docs/a.txt", "alpha");
    home_.write("Served/Docs/b.txt", "beta");
    home_.folder("Served/Archive");
  }

  // A sealed, signed request to a file route; the answer opened as the phone opens it.
  template <class Result>
  Result change(const std::string& method, const ItemID& itemID, const std::string& plaintext) {
    // Each call uses up one sequence number, even when the answer is then refused. An empty
    // plaintext, as DELETE passes, turns the flag after the time to false.
    const auto sent = phone_.send(method, "/kestrova/v1/items/" + itemID.rawValue(), plaintext, nextSequence_++,
                                  SystemClock::shared().now(), !plaintext.empty(), true, "X-Kestrova-Envelope: 2");
    const auto answer = send(sent);
    // Thrown before opening, since the open below expects status 200; the raw body goes into the
    // message so that a failed test shows it.
    if (answer.status != 200) throw std::runtime_error("HTTP " + std::to_string(answer.status) + ": " + answer.body);
    const Bytes opened = phone_.open(sent, bytesOf(answer.body), "application/json", 200,
                                     DirectTransportEnvelopeEncoding::json);
    return Json::decode<Result>(textOf(opened), directLanFileResultFormat());
  }

  std::optional<std::string> previousDataHome_;
};

TEST_F(ItemChangesAgent, MoveRenameAndDeleteReachTheChangeFeed) {
  const auto ready = helloWhenReady();
  ASSERT_TRUE(ready.has_value()) << agentLog();
  const ItemID root = ready->roots[0].rootItemID;
  const auto docs = childNamed(root, "Docs");
  const auto archive = childNamed(root, "Archive");
  ASSERT_TRUE(docs && archive);
  const auto a = childNamed(docs->itemID, "a.txt");
  const auto b = childNamed(docs->itemID, "b.txt");
  ASSERT_TRUE(a && b);
  // Taken after the lookups and before the first change, so all three changes lie after it.
  const V3Anchor before = hello().anchor;

  const auto moved = change<DirectLanMovedItemResult>(
      "PATCH", a->itemID, "{\"parentID\":\"" + archive->itemID.rawValue() + "\",\"name\":\"a.txt\"}");
  EXPECT_EQ(moved.parentID, archive->itemID);
  EXPECT_TRUE(moved.effect.has_value());
  EXPECT_EQ(moved.authorizedDeviceID, phone_.deviceID);
  const auto renamed = change<DirectLanMovedItemResult>(
      "PATCH", b->itemID, "{\"parentID\":\"" + docs->itemID.rawValue() + "\",\"name\":\"B renamed.txt\"}");
  EXPECT_EQ(renamed.name, "B renamed.txt");
  // Deleted last: a.txt has already left for Archive and survives, while b.txt goes to the Trash
  // inside Docs under its new name.
  const auto deleted = change<DirectLanDeletedItemResult>("DELETE", docs->itemID, "");
  EXPECT_EQ(deleted.disposition, "trashed");
  EXPECT_TRUE(deleted.effect.has_value());

  EXPECT_EQ(testing::readFile(home_ / "Served" / "Archive" / "a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(home_ / "Served" / "Docs"));
  EXPECT_EQ(testing::readFile(home_ / "xdg-data" / "Trash" / "files" / "Docs" / "B renamed.txt"), "beta");
  EXPECT_TRUE(fs::exists(home_ / "xdg-data" / "Trash" / "info" / "Docs.trashinfo"));

  const auto feed = call<V3ChangesResponse>(V3Route::changes, V3ChangesRequest{before, 100});
  ASSERT_FALSE(feed.reset);
  bool sawMove = false;
  bool sawRename = false;
  bool sawDelete = false;
  for (const auto& entry : feed.changes) {
    // Assigned rather than latched: with several moved entries for a.txt, the last one's parent
    // decides.
    if (entry.itemID == a->itemID && entry.op == V3ChangeOp::moved) sawMove = entry.parentID == archive->itemID;
    // Matches on the new name whatever the op, and tests that the entry carries an item before
    // reading it.
    if (entry.itemID == b->itemID && entry.item && entry.item->name == "B renamed.txt") sawRename = true;
    if (entry.itemID == docs->itemID && entry.op == V3ChangeOp::deleted) sawDelete = true;
  }
  EXPECT_TRUE(sawMove);
  EXPECT_TRUE(sawRename);
  EXPECT_TRUE(sawDelete);
}

}  // namespace item_changes_over_lan_end_to_end_test
}  // namespace kestrova
