/*
 * Checks a running count of journal operations still waiting to be drained against a fresh read of
 * the same journal. One test puts real files through a chain of appends, checkpoint moves, repairs
 * and rewrites; the other feeds the tally from a string in memory and measures how many bytes it
 * reads. The tally's counter of full counts shows when a remembered count was extended and when it
 * was dropped.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "core/cloud/ProviderSnapshotOperationDrainCheckpointStore.h"
#include "core/snapshot/JournalTestSupport.h"
#include "core/snapshot/SnapshotTestSupport.h"
#include "platform/json/Json.h"
#include "platform/json/JsonError.h"

namespace kestrova {
namespace operation_drain_pending_test {

using journal_test::at;
using journal_test::operation;
using journal_test::operations;
using snapshot_test::readFile;
using snapshot_test::TemporaryFolder;
using snapshot_test::writeFile;

std::string line(std::int64_t sequence) { return Json::encode(operation(sequence), operationJournalFormat()) + "\n"; }

// A store that keeps a pending tally between status reads must report what the drain would send
// (the operations after the checkpoint, read afresh), whatever happened to the journal or the
// checkpoint in between, and count from scratch only when its remembered count cannot hold.
TEST(OperationDrainPending, ATallyAgreesWithTheDrainsOwnReadAfterEveryKindOfChange) {
  TemporaryFolder folder;
  const auto journal = folder / "sync-operations.jsonl";
  const auto checkpointURL = folder / "cloudkit-drain-checkpoint.json";
  const auto tally = std::make_shared<ProviderSnapshotOperationDrainPendingTally>();
  const ProviderSnapshotOperationDrainCheckpointStore tallied(checkpointURL, tally);
  const ProviderSnapshotOperationQueue queue(journal);
  const auto drainTo = [&](std::int64_t sequence) {
    tallied.save(ProviderSnapshotOperationDrainCheckpoint::make(1, sequence, at(10), {}));
  };

  struct Step {
    const char* what;
    std::function<void()> change;
    bool countsFromScratch;
  };
  // The steps build on one another in a single folder, so their order matters. With operations 1
  // to 40 in the journal, a checkpoint at 35 leaves 5 pending, and appending 41 and 42 makes it 7
  // without a full count. A moved checkpoint or a rewritten journal forces one; an absent journal
  // needs none.
  const Step steps[] = {
      {"no journal, no checkpoint", [] {}, false},
      {"first batch, drain off", [&] { queue.appendOperations(operations(1, 30)); }, true},
      {"read again unchanged", [] {}, false},
      {"appended batch", [&] { queue.appendOperations(operations(31, 40)); }, false},
      {"checkpoint moved", [&] { drainTo(35); }, true},
      {"appended past the checkpoint", [&] { queue.appendOperations(operations(41, 42)); }, false},
      {"last line without its LF", [&] {
         const std::string next = line(43);
         // Writes operation 43 whole but for its LF, which the next step supplies, so the tally
         // must get past an unfinished last line without counting it twice.
         writeFile(journal, readFile(journal) + next.substr(0, next.size() - 1));
       }, false},
      {"its LF, blank lines and one more line", [&] { writeFile(journal, readFile(journal) + "\n\n\n" + line(44)); }, false},
      {"torn line cut back", [&] {
         writeFile(journal, readFile(journal) + "{\"seq");
         queue.repairTornTail();
       }, false},
      {"drained to the end", [&] { drainTo(44); }, true},
      {"compacted to a new file", [&] { queue.compact(42, at(5)); }, true},
      {"appended after compaction", [&] { queue.appendOperations(operations(45, 47)); }, false},
      {"checkpoint moved back", [&] { drainTo(20); }, true},
      {"rewritten in place, same length", [&] {
         // Turning 47 into 17 keeps the file's length, so size alone cannot reveal the change.
         // With the checkpoint at 20 the edited operation is no longer pending, and the old count
         // would be one too high.
         std::string text = readFile(journal);
         const auto at47 = text.find("\"sequence\":47");
         ASSERT_NE(at47, std::string::npos);
         text.replace(at47, std::string_view("\"sequence\":47").size(), "\"sequence\":17");
         writeFile(journal, text);
       }, true},
      {"removed", [&] { std::filesystem::remove(journal); }, false},
      {"created again", [&] { queue.appendOperations(operations(200, 201)); }, true},
  };
  for (const auto& step : steps) {
    step.change();
    const auto countsBefore = tally->countsFromScratch();
    const auto status = tallied.status(queue);
    const auto checkpoint = tallied.load();
    EXPECT_EQ(status.lastDrainedSequence, checkpoint.lastDrainedSequence) << step.what;
    EXPECT_EQ(status.pendingOperationCount,
              static_cast<std::int64_t>(queue.operations(checkpoint.lastDrainedSequence).size()))
        << step.what;
    EXPECT_EQ(tally->countsFromScratch() - countsBefore, step.countsFromScratch ? 1u : 0u) << step.what;
  }
}

// From scratch the tally decodes the pending lines and the one before them; after an append, the
// appended lines and a bounded stretch before them; a damaged line among those it decodes fails.
TEST(OperationDrainPending, ATallyReadsOnlyPendingOrAppendedLines) {
  std::string journal;
  for (std::int64_t sequence = 1; sequence <= 20'000; ++sequence) journal += line(sequence);
  std::size_t bytesRead = 0;
  const auto reader = [&](off_t offset, std::size_t length) {
    // substr throws when the start lies past the end, so the offset is clamped and such a read
    // gives an empty piece.
    const auto start = std::min(static_cast<std::size_t>(offset), journal.size());
    std::string piece = journal.substr(start, length);
    bytesRead += piece.size();
    return piece;
  };
  const auto size = [&] { return static_cast<off_t>(journal.size()); };
  // Comes to 73,728 bytes, far less than the 20,000 lines take up, so reading the whole journal
  // would break the limit.
  const std::size_t bound = 2 * 4096 + 4 * 16 * 1024;

  ProviderSnapshotOperationDrainPendingTally tally;
  EXPECT_EQ(tally.count(1, 7, size(), 19'990, reader), 10);
  EXPECT_LE(bytesRead, bound);

  // The extra LF puts a blank line between the two operations; it must not count, so 10 becomes
  // 12.
  const std::string appended = line(20'001) + "\n" + line(20'002);
  journal += appended;
  bytesRead = 0;
  EXPECT_EQ(tally.count(1, 7, size(), 19'990, reader), 12);
  EXPECT_LE(bytesRead, appended.size() + bound);
  EXPECT_EQ(tally.countsFromScratch(), 1u);

  journal += "not an operation\n";
  EXPECT_THROW(tally.count(1, 7, size(), 19'990, reader), JsonError);
  // Restores the bytes that gave 12. The failed call left no count to extend, so the next one
  // starts from scratch and the counter goes from 1 to 2.
  journal.resize(journal.size() - std::string_view("not an operation\n").size());
  EXPECT_EQ(tally.count(1, 7, size(), 19'990, reader), 12) << "a failed count is forgotten";
  EXPECT_EQ(tally.countsFromScratch(), 2u);
}

}  // namespace operation_drain_pending_test
}  // namespace kestrova
