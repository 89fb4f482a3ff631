/*
 * Checks how the operation journal is counted, reported and shortened.
 * ProviderSnapshotOperationQueue appends lines to a journal file and keeps epoch, lineage and
 * floor in a sidecar; compact() removes lines up to a retention point, raises the floor to match
 * and starts a new epoch, while compactWhenDue() does so only once a policy limit is passed. Later
 * appends and reads depend on that floor, because numbering must go on above lines that are gone.
 * A second group of tests holds a shared line tally, which counts only what was appended, to the
 * result of a full count.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "JournalTestSupport.h"
#include "SnapshotTestSupport.h"
#include "core/snapshot/ProviderSnapshotExportError.h"
#include "core/snapshot/ProviderSnapshotOperationQueue.h"
#include "platform/json/Json.h"
#include "platform/json/JsonError.h"

namespace kestrova {
namespace journal_compaction_test {

using journal_test::at;
using journal_test::operation;
using journal_test::operations;
using snapshot_test::readFile;
using snapshot_test::TemporaryFolder;
using snapshot_test::writeFile;

TEST(JournalCompactionPolicy, LimitsAreStrictOnCountAndBytes) {
  const auto policy = ProviderSnapshotJournalCompactionPolicy::standard();
  struct Case { std::int64_t lines; std::optional<std::int64_t> bytes; bool due; };
  // A limit is passed only from one above it: 5000 lines and 8 x 1024 x 1024 = 8'388'608 bytes are
  // still allowed. Either limit is enough by itself, and an unknown byte count leaves the decision
  // to the line count.
  const Case cases[] = {
      {5000, 8'388'608, false}, {5001, 100, true}, {10, 8'388'609, true}, {5001, std::nullopt, true}, {10, std::nullopt, false},
  };
  for (const auto& c : cases) {
    ProviderSnapshotSyncQueueStatus status;
    status.pendingOperationCount = c.lines;
    status.byteCount = c.bytes;
    EXPECT_EQ(ProviderSnapshotOperationQueue::exceeds(status, policy), c.due) << c.lines << " lines";
  }
}

TEST(JournalCompaction, StatusWithoutFilesAndWithASidecarOnly) {
  TemporaryFolder folder;
  ProviderSnapshotOperationQueue queue(folder / "sync-operations.jsonl");
  // With no journal the status is all defaults apart from the path and a byte count of 0, which is
  // a known size and not a missing one.
  ProviderSnapshotSyncQueueStatus empty;
  empty.path = queue.queueURL().string();
  empty.byteCount = 0;
  EXPECT_EQ(queue.status(), empty);

  queue.appendOperations(operations(1, 3));
  const auto status = queue.status();
  EXPECT_EQ(status.pendingOperationCount, 3);
  EXPECT_EQ(status.lastSequence, 3);
  EXPECT_EQ(status.lastEnqueuedAt, at(1'700'000'103));
  EXPECT_EQ(status.byteCount, static_cast<std::int64_t>(std::filesystem::file_size(queue.queueURL())));
  EXPECT_EQ(status.floorSequence, 0);
  EXPECT_EQ(status.journalEpoch, queue.metadata(at(0)).journalEpoch());
}

// A queue that keeps a line tally between status reads must report what a fresh read of the
// whole journal reports, whatever happened to the file in between.
TEST(JournalStatus, ATallyAgreesWithAWholeCountAfterEveryKindOfChange) {
  TemporaryFolder folder;
  const auto journal = folder / "sync-operations.jsonl";
  const auto tally = std::make_shared<ProviderSnapshotJournalLineTally>();
  // Both queues read the same file, but only this one has the tally. The other counts everything
  // each time and so gives the expected answer.
  const ProviderSnapshotOperationQueue tallied(journal, {}, tally);
  const ProviderSnapshotOperationQueue fresh(journal);
  const auto line = [](std::int64_t sequence) { return Json::encode(operation(sequence), operationJournalFormat()) + "\n"; };

  struct Step {
    const char* what;
    std::function<void()> change;
    // Whether the status read after the change has to count the whole file again. It is false
    // where the tally can go on from its last count, and also where there is no content to count.
    bool countsFromTheStart;
  };
  // The steps build on each other's file and cannot be reordered.
  const Step steps[] = {
      {"no journal yet", [] {}, false},
      {"first batch", [&] { tallied.appendOperations(operations(1, 30)); }, true},
      {"read again unchanged", [] {}, false},
      {"appended batch", [&] { tallied.appendOperations(operations(31, 40)); }, false},
      {"last line without its LF", [&] {
         const std::string next = line(41);
         writeFile(journal, readFile(journal) + next.substr(0, next.size() - 1));
       }, false},
      {"its LF, blank lines and one more line", [&] { writeFile(journal, readFile(journal) + "\n\n\n" + line(42)); }, false},
      {"torn line cut back", [&] {
         writeFile(journal, readFile(journal) + "{\"seq");
         tallied.repairTornTail();
       }, false},
      {"compacted to a new file", [&] { tallied.compact(35, at(5)); }, true},
      {"emptied by compaction", [&] { tallied.compact(std::nullopt, at(6)); }, false},
      {"appended after emptying", [&] { tallied.appendOperations(operations(43, 45)); }, false},
      {"rewritten in place, longer", [&] {
         std::string text;
         for (std::int64_t sequence = 100; sequence < 110; ++sequence) text += line(sequence);
         writeFile(journal, text);
       }, true},
      {"rewritten in place, same length", [&] {
         std::string text = readFile(journal);
         const auto at109 = text.find("\"sequence\":109");
         ASSERT_NE(at109, std::string::npos);
         text.replace(at109, std::string_view("\"sequence\":109").size(), "\"sequence\":119");
         writeFile(journal, text);
       }, true},
      {"removed", [&] { std::filesystem::remove(journal); }, false},
      {"created again", [&] { tallied.appendOperations(operations(200, 201)); }, true},
  };
  for (const auto& step : steps) {
    step.change();
    // Taken after the change, because the change itself may use the tally. Only the status read on
    // the next line is to be measured.
    const auto countsBefore = tally->wholeCounts();
    EXPECT_EQ(tallied.status(), fresh.status()) << step.what;
    EXPECT_EQ(tally->wholeCounts() - countsBefore, step.countsFromTheStart ? 1u : 0u) << step.what;
  }
}

// After an append the tally reads the appended bytes and a bounded stretch before them, not the journal.
TEST(JournalStatus, ATallyReadsOnlyWhatWasAppendedSinceItsLastCount) {
  std::string journal;
  for (int line = 0; line < 20'000; ++line) journal += "{\"line\":" + std::to_string(line) + "}\n";
  std::size_t bytesRead = 0;
  const auto reader = [&](off_t offset, std::size_t length) {
    // A start past the end is pulled back to it, where substr() gives an empty piece; beyond the
    // end it would throw.
    const auto start = std::min(static_cast<std::size_t>(offset), journal.size());
    std::string piece = journal.substr(start, length);
    bytesRead += piece.size();
    return piece;
  };
  ProviderSnapshotJournalLineTally tally;
  // The first two numbers identify the file. Changing one of them, as the last call does with 8,
  // throws the old count away.
  EXPECT_EQ(tally.count(1, 7, static_cast<off_t>(journal.size()), reader), 20'000);

  // Two lines to count: the blank one in between adds nothing, and the last counts although its LF
  // is missing, which makes 20,002.
  const std::string appended = "{\"line\":20000}\n\n{\"line\":20001}";
  journal += appended;
  bytesRead = 0;
  EXPECT_EQ(tally.count(1, 7, static_cast<off_t>(journal.size()), reader), 20'002);
  // The appended text is 30 bytes, so at most 30 + 8192 = 8222 bytes may be read, however long the
  // journal before it is.
  EXPECT_LE(bytesRead, appended.size() + 2 * 4096);

  EXPECT_EQ(tally.count(1, 8, static_cast<off_t>(journal.size()), reader), 20'002) << "another file: counted anew";
  EXPECT_EQ(tally.wholeCounts(), 2u);
}

// Lines 1..100 at floor 0, epoch 1, compacted with each retention point.
TEST(JournalCompaction, KeepsWhatTheRetentionPointAsksAndMovesFloorAndEpoch) {
  struct Case { std::optional<std::int64_t> retain; std::int64_t firstKept; std::int64_t floor; };
  const Case cases[] = {{std::nullopt, 101, 100}, {60, 61, 60}, {100, 101, 100}, {150, 101, 100}};
  for (const auto& c : cases) {
    TemporaryFolder folder;
    ProviderSnapshotOperationQueue queue(folder / "sync-operations.jsonl");
    queue.appendOperations(operations(1, 100));
    const auto lineage = queue.metadata(at(0)).lineage;
    const auto result = queue.compact(c.retain, at(1'800'000'000));
    ASSERT_TRUE(result.has_value());
    // A new epoch makes anchors from before the compaction recognisable, while the lineage shows
    // that it is still the same journal.
    EXPECT_EQ(result->epoch, 2);
    EXPECT_EQ(result->lineage, lineage);
    EXPECT_EQ(result->floorSequence, c.floor);
    EXPECT_EQ(result->compactedAt, at(1'800'000'000));
    EXPECT_EQ(queue.readAll(), c.firstKept > 100 ? std::vector<ProviderSnapshotSyncOperation>{} : operations(c.firstKept, 100));
    EXPECT_TRUE(std::filesystem::exists(queue.queueURL()));
    // With no line left the last sequence has to come from the floor. Otherwise the next append
    // could reuse numbers that clients have already seen.
    EXPECT_EQ(queue.lastSequence(), 100) << "numbering continues above the removed lines";
    EXPECT_EQ(queue.status().journalEpoch, "2-" + lineage);
  }
}

TEST(JournalCompaction, ASecondCompactionRaisesTheFloorAndNeverLowersIt) {
  TemporaryFolder folder;
  ProviderSnapshotOperationQueue queue(folder / "sync-operations.jsonl");
  queue.appendOperations(operations(1, 100));
  queue.compact(60, at(1));
  const auto second = queue.compact(80, at(2));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->floorSequence, 80);
  EXPECT_EQ(second->epoch, 3);
  queue.appendOperations(operations(101, 105));
  const auto third = queue.compact(10, at(3));  // retention below the floor: nothing to drop
  EXPECT_FALSE(third);
  EXPECT_EQ(queue.metadata(at(4)).floorSequence, 80);
}

// A stopping agent gives up a compaction it has not begun to write, called alone or by the rule:
// the journal and its sidecar stay byte for byte as they were.
TEST(JournalCompaction, AStopLeavesTheJournalAndItsSidecarAsTheyWere) {
  TemporaryFolder folder;
  ProviderSnapshotOperationQueue queue(folder / "sync-operations.jsonl");
  // 6000 lines are above the standard limit of 5000, so the rule is really due and it is the stop,
  // not the policy, that holds it back.
  queue.appendOperations(operations(1, 6000));
  const std::string journal = readFile(queue.queueURL());
  const std::string sidecar = readFile(queue.metadataURL());
  std::stop_source stop;
  stop.request_stop();
  // The rule gets checkpoint 10 and not 0, since a checkpoint of 0 is skipped before any
  // compaction is tried.
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"compact", [&] { (void)queue.compact(std::nullopt, at(1'700'100'000), stop.get_token()); }},
      {"the rule",
       [&] {
         (void)queue.compactWhenDue(ProviderSnapshotJournalCompactionPolicy::standard(), 10, at(1'700'100'000),
                                    stop.get_token());
       }},
  };
  for (const auto& [name, call] : calls) {
    try {
      call();
      ADD_FAILURE() << name << ": a stopped compaction went through";
    } catch (const ProviderSnapshotExportError& error) {
      EXPECT_EQ(error.errorCase(), ProviderSnapshotExportError::Case::stopped) << name;
    }
    // Compared as raw bytes, so even a rewrite with equal content in another form, or a raised
    // epoch in the sidecar, would be noticed.
    EXPECT_EQ(readFile(queue.queueURL()), journal) << name;
    EXPECT_EQ(readFile(queue.metadataURL()), sidecar) << name;
  }
}

TEST(JournalCompaction, DropsNothingMeansNoRewriteAndNoNewEpoch) {
  TemporaryFolder folder;
  ProviderSnapshotOperationQueue queue(folder / "sync-operations.jsonl");
  EXPECT_FALSE(queue.compact(std::nullopt, at(1))) << "no journal at all";
  queue.appendOperations(operations(1, 10));
  const std::string journal = readFile(queue.queueURL());
  const std::string sidecar = readFile(queue.metadataURL());
  EXPECT_FALSE(queue.compact(0, at(2))) << "drain enabled, no checkpoint yet";
  // Ten lines against a limit of ten: not above it, so not due.
  EXPECT_FALSE(queue.compactIfNeeded(ProviderSnapshotJournalCompactionPolicy(10, 1'000'000), std::nullopt, at(3)));
  EXPECT_EQ(readFile(queue.queueURL()), journal);
  EXPECT_EQ(readFile(queue.metadataURL()), sidecar);
}

TEST(JournalCompaction, TheAgentRuleWithAndWithoutADrainCheckpoint) {
  const ProviderSnapshotJournalCompactionPolicy policy(5000, 8 * 1024 * 1024);
  TemporaryFolder folder;
  ProviderSnapshotOperationQueue queue(folder / "sync-operations.jsonl");
  queue.appendOperations(operations(1, 5000));
  // Exactly 5000 lines are still within the policy.
  EXPECT_FALSE(queue.compactWhenDue(policy, std::nullopt, at(1)));

  queue.appendOperations(operations(5001, 5001));
  EXPECT_FALSE(queue.compactWhenDue(policy, 0, at(2))) << "checkpoint 0 keeps everything: skipped";
  const auto drained = queue.compactWhenDue(policy, 4000, at(3));
  ASSERT_TRUE(drained);
  EXPECT_EQ(drained->pendingOperationCount, 1001);
  EXPECT_EQ(drained->floorSequence, 4000);

  ProviderSnapshotOperationQueue other(folder / "other.jsonl");
  other.appendOperations(operations(1, 5001));
  // With no drain checkpoint nobody is waiting for lines, so all of them go. The last sequence
  // stays 5001, now held by the floor alone.
  const auto emptied = other.compactWhenDue(policy, std::nullopt, at(4));
  ASSERT_TRUE(emptied);
  EXPECT_EQ(emptied->pendingOperationCount, 0);
  EXPECT_EQ(emptied->lastSequence, 5001);
  EXPECT_EQ(emptied->floorSequence, 5001);
}

TEST(JournalCompaction, UndecodableLinesAreDroppedAndTheFloorMovesPastThem) {
  TemporaryFolder folder;
  std::vector<std::string> logged;
  ProviderSnapshotOperationQueue queue(folder / "sync-operations.jsonl", [&](const std::string& line) { logged.push_back(line); });
  queue.appendOperations(operations(1, 3));
  std::string text = readFile(queue.queueURL()) + "garbage\n";
  writeFile(queue.queueURL(), text);
  queue.appendOperations(operations(5, 6));

  // Retention point 0 would keep every line, so it is the unreadable one alone that makes this
  // compaction take place. The floor goes to 4, just below the first readable line after the
  // damage.
  const auto result = queue.compact(0, at(1));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->floorSequence, 4) << "a client at 3 or below could miss the lost line";
  EXPECT_EQ(queue.readAll(), operations(5, 6));
  EXPECT_EQ(logged.size(), 1u);

  // Valid JSON, but an array where the sidecar holds an object.
  writeFile(queue.metadataURL(), "[]");
  // Emptied so that the last check counts only what the next compaction logs.
  std::vector<std::string>().swap(logged);
  EXPECT_NO_THROW(queue.compact(std::nullopt, at(2)));
  EXPECT_EQ(logged.size(), 1u) << "a damaged sidecar is replaced, not fatal";
}

}  // namespace journal_compaction_test
}  // namespace kestrova
