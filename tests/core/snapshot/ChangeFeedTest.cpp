/*
 * Checks how a client's since position is turned into a change feed body: either the journal lines
 * after that position or a bootstrap listing the items of the snapshot.
 * ProviderSnapshotChangeFeed::payload() takes the document, an optional journal queue, the since
 * text and the current time, and the tests compare mode, reset flags, anchor and items. A position
 * the journal cannot continue from gets a bootstrap with the reset flags set, while text that is
 * no position at all throws. The body tests then pin the JSON itself, and require the plan() and
 * write() route to give the same bytes as encoding the payload.
 */
#include <gtest/gtest.h>

#include "JournalTestSupport.h"
#include "SnapshotTestSupport.h"
#include "core/snapshot/ProviderSnapshotChangeFeed.h"
#include "platform/json/Json.h"
#include "platform/json/JsonError.h"
#include "platform/json/JsonStreamWriter.h"

namespace kestrova {
namespace change_feed_test {

using journal_test::at;
using journal_test::operation;
using journal_test::operations;
using snapshot_test::TemporaryFolder;
using snapshot_test::writeFile;

// One live item and one tombstone. The bootstrap tests rely on the pair: only "a" may be listed,
// and "b" must show up neither as an update nor as a deleted ID.
ProviderSnapshot document() {
  ProviderSnapshot snapshot;
  snapshot.generatedAt = at(1'772'352'000);
  snapshot.roots = {ProviderRootSnapshot{RootID("root-1"), ItemID("root-item"), "Docs"}};
  // The 999 ms are there to be dropped: the encoded modifiedAt is expected as 08:00:00Z, cut to
  // the whole second and not rounded up to 08:00:01Z.
  auto live = ProviderItemSnapshot{ItemID("a"),   ItemID("root-item"), RootID("root-1"), "a.txt", ItemKind::file, 3,
                                   at(1'772'352'000) + std::chrono::milliseconds(999), std::nullopt, std::nullopt,
                                   SyncGeneration(2), std::nullopt, SyncState::pendingUpload};
  auto gone = live;
  gone.itemID = ItemID("b");
  gone.deletedAt = at(1);
  snapshot.items = {live, gone};
  return snapshot;
}

// A journal whose sidecar says floor 100, holding lines 101..250.
ProviderSnapshotOperationQueue journalWithFloor100(const TemporaryFolder& folder) {
  ProviderSnapshotOperationQueue queue(folder / "sync-operations.jsonl");
  writeFile(queue.metadataURL(), R"({"createdAt":"2026-03-01T00:00:00Z","epoch":4,"floorSequence":100,"lineage":"00ff00ff00ff00ff","version":1})");
  queue.appendOperations(operations(101, 250));
  return queue;
}

TEST(ChangeFeed, DecidesBetweenJournalAndBootstrap) {
  TemporaryFolder folder;
  const auto queue = journalWithFloor100(folder);
  // since_ is the number expected back in the body. It is echoed even when the position is
  // refused, so "99" gives 99 together with a reset.
  struct Case { std::optional<std::string> since; std::string_view mode; std::int64_t since_; bool reset; };
  const Case cases[] = {
      {std::nullopt, "snapshot-bootstrap", 0, false},
      {"", "snapshot-bootstrap", 0, false},
      {"100", "journal", 100, false},
      {"250", "journal", 250, false},
      {"00249", "journal", 249, false},
      {"99", "snapshot-bootstrap", 99, true},
      {"251", "snapshot-bootstrap", 251, true},
      {"4-00ff00ff00ff00ff:200", "journal", 200, false},
      {"3-00ff00ff00ff00ff:200", "snapshot-bootstrap", 200, true},
      {"4-00ff00ff00ff00ff:99", "snapshot-bootstrap", 99, true},
  };
  for (const auto& c : cases) {
    const auto body = ProviderSnapshotChangeFeed::payload(document(), queue, c.since, at(0));
    const std::string label = c.since.value_or("(absent)");
    EXPECT_EQ(body.mode, c.mode) << label;
    EXPECT_EQ(body.since, c.since_) << label;
    EXPECT_EQ(body.resetRequired, c.reset) << label;
    EXPECT_EQ(body.reset, c.reset) << label;
    EXPECT_TRUE(body.journalBacked);
    EXPECT_EQ(body.currentSequence, 250) << label;
    EXPECT_EQ(body.anchor, "4-00ff00ff00ff00ff:250") << label;
    if (c.mode == "journal") {
      // Sequences run without gaps, so a client at 100 gets 250 - 100 = 150 items and a client at
      // 250 gets none.
      EXPECT_EQ(body.updatedItems.size(), static_cast<std::size_t>(250 - c.since_)) << label;
    }
  }
}

TEST(ChangeFeed, RefusesUnreadableSinceWithTheTextAsSent) {
  TemporaryFolder folder;
  const auto queue = journalWithFloor100(folder);
  // A sign, a leading space, a fraction, letters, a number beyond 64 bits and an epoch with no
  // sequence. The empty text is not among them because it counts as absent.
  for (const std::string text : {"-1", " 7", "7.0", "abc", "99999999999999999999", "e:"}) {
    try {
      ProviderSnapshotChangeFeed::payload(document(), queue, text, at(0));
      ADD_FAILURE() << text;
    } catch (const ProviderSnapshotChangeFeedError& error) {
      EXPECT_EQ(error.errorCase(), ProviderSnapshotChangeFeedError::Case::invalidAnchor);
      EXPECT_EQ(std::string(error.what()), "invalid since anchor: " + text);
      EXPECT_EQ(error.httpStatus(), 400);
    }
  }
}

TEST(ChangeFeed, WithoutAJournalAndOnAFreshOrEmptiedOne) {
  // Without a journal the current sequence is 0, so position 5 lies ahead of it and needs a reset.
  // The anchor still has the epoch:sequence form.
  const auto unjournaled = ProviderSnapshotChangeFeed::payload(document(), std::nullopt, "5", at(0));
  EXPECT_FALSE(unjournaled.journalBacked);
  EXPECT_EQ(unjournaled.since, 5);
  EXPECT_EQ(unjournaled.currentSequence, 0);
  EXPECT_TRUE(unjournaled.resetRequired);
  EXPECT_EQ(unjournaled.anchor, "0-unjournaled:0");
  EXPECT_EQ(unjournaled.journalEpoch, "0-unjournaled");

  TemporaryFolder folder;
  ProviderSnapshotOperationQueue fresh(folder / "sync-operations.jsonl");
  // Position 0 on a journal that has no lines yet equals the current sequence 0, so it is up to
  // date and no bootstrap is needed.
  const auto first = ProviderSnapshotChangeFeed::payload(document(), fresh, "0", at(0));
  EXPECT_EQ(first.mode, "journal");
  EXPECT_TRUE(first.updatedItems.empty());
  EXPECT_EQ(first.currentSequence, 0);

  fresh.appendOperations(operations(1, 300));
  // Compacting with no retention point removes all 300 lines and leaves the floor at 300. A client
  // already at 300 missed nothing, so it must stay in journal mode.
  fresh.compact(std::nullopt, at(1));
  const auto emptied = ProviderSnapshotChangeFeed::payload(document(), fresh, "300", at(0));
  EXPECT_EQ(emptied.mode, "journal");
  EXPECT_EQ(emptied.currentSequence, 300);
  EXPECT_TRUE(emptied.updatedItems.empty() && emptied.deletedItemIDs.empty());
}

TEST(ChangeFeed, CollapsesTheJournalToTheLastLinePerItem) {
  TemporaryFolder folder;
  ProviderSnapshotOperationQueue queue(folder / "sync-operations.jsonl");
  using T = OperationType;
  queue.appendOperations({operation(1, "old"), operation(2, "born", T::create), operation(3, "edited", T::modify, 2),
                          operation(4, "born", T::delete_), operation(5, "edited", T::modify, 3),
                          operation(6, "back", T::delete_), operation(7, "back", T::create),
                          operation(8, "edited", T::modify, 4)});
  const auto body = ProviderSnapshotChangeFeed::payload(document(), queue, "1", at(0));
  EXPECT_EQ(body.deletedItemIDs, std::vector<std::string>{"born"});
  ASSERT_EQ(body.updatedItems.size(), 2u);
  // "edited" at 8 stands before "back" at 7, so the list is not in ascending order of sequence.
  EXPECT_EQ(body.updatedItems[0].itemID, "edited");
  EXPECT_EQ(body.updatedItems[0].sequence, 8);
  EXPECT_EQ(body.updatedItems[0].generation, 4);
  // A journal line carries no sync state, so the feed leaves it unset here, unlike in a bootstrap.
  EXPECT_FALSE(body.updatedItems[0].syncState);
  EXPECT_EQ(body.updatedItems[1].itemID, "back");
  EXPECT_EQ(body.updatedItems[1].operationType, "create");
}

TEST(ChangeFeed, ADamagedJournalLineAnswersAResetInsteadOfFailing) {
  // anchorSequence is what the client is told to continue from. With the last line unreadable, 250
  // can no longer be vouched for and the answer is floor 100; damage in the middle leaves 250
  // readable.
  struct Case { const char* where; std::size_t damagedLine; std::optional<std::string> since; std::int64_t anchorSequence; };
  const Case cases[] = {
      {"middle, behind the position", 120, "4-00ff00ff00ff00ff:110", 250},
      {"last line", 250, "4-00ff00ff00ff00ff:110", 100},  // the anchor falls back to the floor
      {"last line, bootstrap", 250, std::nullopt, 100},
  };
  for (const auto& c : cases) {
    TemporaryFolder folder;
    const auto queue = journalWithFloor100(folder);
    std::string text = snapshot_test::readFile(queue.queueURL());
    std::size_t start = 0;
    for (std::size_t line = 101; line < c.damagedLine; ++line) start = text.find('\n', start) + 1;
    // Overwriting one byte breaks the line as JSON but keeps the file's length and its line ends,
    // so the neighbouring lines stay intact.
    text[start] = '#';
    writeFile(queue.queueURL(), text);
    const auto body = ProviderSnapshotChangeFeed::payload(document(), queue, c.since, at(0));
    EXPECT_EQ(body.mode, "snapshot-bootstrap") << c.where;
    // A reset only makes sense for a client that held a position. One that sent none gets the same
    // bootstrap without the flag.
    EXPECT_EQ(body.resetRequired, c.since.has_value()) << c.where;
    EXPECT_EQ(body.anchor, "4-00ff00ff00ff00ff:" + std::to_string(c.anchorSequence)) << c.where;
  }
}

TEST(ChangeFeedBody, BootstrapBodyByteForByte) {
  const auto body = ProviderSnapshotChangeFeed::payload(document(), std::nullopt, std::nullopt, at(0));
  // Keys are sorted, fields without a value are left out instead of written as null, and bootstrap
  // items carry sequence 0 because no journal line stands behind them.
  EXPECT_EQ(Json::encode(body, directLanChangesFormat()),
            R"({"anchor":"0-unjournaled:0","apiVersion":"v2","currentSequence":0,"deletedItemIDs":[],)"
            R"("generatedAt":"2026-03-01T08:00:00Z","journalBacked":false,"journalEpoch":"0-unjournaled","mode":"snapshot-bootstrap",)"
            R"("reset":false,"resetRequired":false,"roots":[{"displayName":"Docs","rootID":"root-1","rootItemID":"root-item"}],)"
            R"("schemaVersion":1,"since":0,"updatedItems":[{"generation":2,"itemID":"a","kind":"file",)"
            R"("modifiedAt":"2026-03-01T08:00:00Z","name":"a.txt","operationType":"bootstrap","parentID":"root-item",)"
            R"("rootID":"root-1","sequence":0,"size":3,"syncState":"pendingUpload"}]})");
  EXPECT_EQ(Json::decode<DirectLanChangesV2Payload>(Json::encode(body, directLanChangesFormat()), directLanChangesFormat()).roots,
            body.roots);
}

// The LAN route writes the feed piece by piece; every form must come out as the tree encoding would,
// in the compact layout with slashes escaped and in the pretty one.
TEST(ChangeFeedBody, StreamedBodyEqualsTheEncodedPayload) {
  TemporaryFolder folder;
  const auto queue = journalWithFloor100(folder);
  ProviderSnapshot snapshot = document();
  // Enough items to fill the writer many times over, with a slash, quotes and a non-ASCII letter
  // in each name so that escaping is exercised in all three formats.
  for (int index = 0; index < 300; ++index) {
    auto item = snapshot.items.front();
    item.itemID = ItemID("many-" + std::to_string(index));
    item.name = "folder/\"quoted\" \u00e9 " + std::to_string(index);
    snapshot.items.push_back(item);
  }
  JsonFormat escaped = directLanChangesFormat();
  escaped.escapeSlashes = true;
  JsonFormat pretty = directLanChangesFormat();
  pretty.pretty = true;
  struct Case {
    const char* what;
    std::optional<ProviderSnapshotOperationQueue> journal;
    std::optional<std::string> since;
  };
  const Case cases[] = {
      {"bootstrap without a journal", std::nullopt, std::nullopt},
      {"reset without a journal", std::nullopt, "5"},
      {"bootstrap from the journal", queue, std::nullopt},
      {"journal changes", queue, "180"},
      {"no changes", queue, "250"},
      {"reset from the journal", queue, "99"},
  };
  for (const auto& c : cases) {
    for (const auto& format : {directLanChangesFormat(), escaped, pretty}) {
      const auto payload = ProviderSnapshotChangeFeed::payload(snapshot, c.journal, c.since, at(0));
      std::string streamed;
      std::size_t pieces = 0;
      JsonStreamWriter writer(
          format,
          [&](std::string_view text) {
            streamed += text;
            ++pieces;
          },
          1024);
      ProviderSnapshotChangeFeed::write(ProviderSnapshotChangeFeed::plan(snapshot, c.journal, c.since, at(0)), snapshot,
                                        writer);
      writer.finish();
      EXPECT_EQ(streamed, Json::encode(payload, format)) << c.what;
      // Equal bytes alone would also pass if the body were built whole and handed over once. Large
      // bodies must therefore arrive in more than ten pieces; the 70 items after position 180 are
      // too few for this check.
      if (payload.updatedItems.size() > 100) {
        EXPECT_GT(pieces, 10u) << c.what;
      }
    }
  }
}

TEST(ChangeFeedBody, DecodingRequiredAndOptionalKeys) {
  const std::string entry = R"({"generation":5,"itemID":"i","kind":"odd","modifiedAt":"2026-03-01T08:00:00Z","name":"n",)"
                            R"("operationType":"modify","parentID":null,"rootID":"r","sequence":9,"size":1})";
  // An explicit null reads the same as a missing key, and kind is kept as text, so a value outside
  // the known kinds still decodes.
  const auto item = Json::decode<DirectLanChangesV2ItemPayload>(entry, directLanChangesFormat());
  EXPECT_FALSE(item.parentID);
  EXPECT_EQ(item.kind, "odd");
  EXPECT_EQ(JsonWriter::write(encodeJson(item, directLanChangesFormat()), directLanChangesFormat()).find("null"), std::string::npos);

  // The closing brace is left off so that the same head can be finished with or without
  // deletedItemIDs, the key whose absence must be an error.
  const std::string head = R"({"apiVersion":"v2","currentSequence":1,"generatedAt":"2026-03-01T08:00:00Z","journalBacked":true,)"
                           R"("mode":"journal","resetRequired":false,"roots":[],"schemaVersion":1,"since":0,"updatedItems":[])";
  const auto body = Json::decode<DirectLanChangesV2Payload>(head + R"(,"deletedItemIDs":[]})", directLanChangesFormat());
  EXPECT_FALSE(body.anchor || body.journalEpoch || body.reset);
  EXPECT_THROW(Json::decode<DirectLanChangesV2Payload>(head + "}", directLanChangesFormat()), JsonError);
}

}  // namespace change_feed_test
}  // namespace kestrova
