/*
 * Checks a journal of sync operations, kept as one JSON object per line, and the metadata sidecar
 * beside it. The tests append, read and commit through the queue, and overwrite the files directly
 * to see how it copes with damage. Plain reads throw on damage they meet and leave the files
 * alone, while prepareForWriting, appendOperations and metadata mend what they find. The lineage
 * changes when the sidecar is lost or the journal falls below its committed sequence, and
 * numbering goes on upward all the same.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

#include "JournalTestSupport.h"
#include "SnapshotTestSupport.h"
#include "core/snapshot/ProviderSnapshotExportError.h"
#include "core/snapshot/ProviderSnapshotOperationQueue.h"
#include "platform/json/Json.h"
#include "platform/json/JsonError.h"

namespace kestrova {
namespace operation_journal_test {

using journal_test::at;
using journal_test::operation;
using journal_test::operations;
using snapshot_test::readFile;
using snapshot_test::TemporaryFolder;
using snapshot_test::writeFile;

const std::filesystem::path fixtures = std::filesystem::path(KESTROVA_FIXTURES_DIR) / "snapshot";

// Sets the optional fields too, both hashes included, and gives the modification time a fraction
// of a second, which the journal format does not keep.
ProviderSnapshotSyncOperation fullOperation() {
  return ProviderSnapshotSyncOperation{7,  ItemID("item-2"), RootID("root-1"), ItemID("item-1"), "a/b", ItemKind::file,
                                       OperationType::modify, SyncGeneration(4), SyncGeneration(5), "c1", "c2", 12,
                                       at(1'772'352'000) + std::chrono::milliseconds(750),  // 08:00:00.750
                                       at(1'772'352'900)};
}

TEST(OperationJournalLine, MatchesTheFixtureByteForByteAndDropsFractions) {
  TemporaryFolder folder;
  ProviderSnapshotOperationQueue queue(folder / "state/sync-operations.jsonl");
  queue.appendOperations({fullOperation()});
  EXPECT_EQ(readFile(queue.queueURL()), readFile(fixtures / "sync-operation-line.jsonl"));

  // The 750 ms are gone after reading back, so the expected value differs from the appended one in
  // modifiedAt alone.
  auto expected = fullOperation();
  expected.modifiedAt = at(1'772'352'000);
  EXPECT_EQ(queue.readAll(), std::vector{expected});

  // The helper already leaves both content hashes unset. Unset fields must leave out their keys,
  // and decoding must turn absent keys back into unset fields.
  auto bare = operation(1);
  bare.parentID.reset();
  const std::string line = Json::encode(bare, operationJournalFormat());
  EXPECT_EQ(line.find("parentID"), std::string::npos);
  EXPECT_EQ(line.find("ContentHash"), std::string::npos);
  EXPECT_EQ(Json::decode<ProviderSnapshotSyncOperation>(line, operationJournalFormat()), bare);
}

TEST(OperationJournalSidecar, MatchesTheFixtureAndLivesBesideTheJournal) {
  ProviderSnapshotJournalMetadata metadata;
  metadata.lineage = "0f3a9c51d2e4b786";
  metadata.epoch = 3;
  metadata.floorSequence = 40;
  metadata.createdAt = at(1'772'323'200);
  metadata.compactedAt = at(1'772'409'600);
  EXPECT_EQ(Json::encode(metadata, operationJournalFormat()), readFile(fixtures / "journal-sidecar.json"));
  // The epoch number and the lineage are joined with a hyphen, so a change in either one gives a
  // different value.
  EXPECT_EQ(metadata.journalEpoch(), "3-0f3a9c51d2e4b786");

  // A .jsonl ending is replaced by .meta.json; a name without an extension has it appended.
  EXPECT_EQ(ProviderSnapshotOperationQueue("/state/sync-operations.jsonl").metadataURL(), "/state/sync-operations.meta.json");
  EXPECT_EQ(ProviderSnapshotOperationQueue("/state/journal").metadataURL(), "/state/journal.meta.json");

  // Version is read back unchanged; a missing required key does not decode.
  const auto seven = Json::decode<ProviderSnapshotJournalMetadata>(
      R"({"createdAt":"2026-03-01T00:00:00Z","epoch":1,"floorSequence":0,"lineage":"x","version":7})", operationJournalFormat());
  EXPECT_EQ(seven.version, 7);
  EXPECT_THROW(Json::decode<ProviderSnapshotJournalMetadata>(R"({"createdAt":"2026-03-01T00:00:00Z","epoch":1,"lineage":"x","version":1})",
                                                             operationJournalFormat()),
               JsonError);
}

TEST(OperationJournalSidecar, IsCreatedOnceAndThenReturnedUnchanged) {
  TemporaryFolder folder;
  ProviderSnapshotOperationQueue queue(folder / "deep/state/sync-operations.jsonl");
  const auto created = queue.metadata(at(1'700'000'000) + std::chrono::milliseconds(400));
  EXPECT_EQ(created.epoch, 1);
  EXPECT_EQ(created.floorSequence, 0);
  EXPECT_EQ(created.createdAt, at(1'700'000'000) + std::chrono::milliseconds(400));
  EXPECT_EQ(created.lineage.size(), 16u);
  EXPECT_EQ(created.lineage.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(readFile(queue.metadataURL()).find("compactedAt"), std::string::npos);

  // The creating call returned the time as it was passed in, with its 400 ms; a later call reads
  // the file, where the fraction is gone. The new time of 1'800'000'000 has no effect because the
  // sidecar exists.
  auto stored = created;
  stored.createdAt = at(1'700'000'000);
  EXPECT_EQ(queue.metadata(at(1'800'000'000)), stored);
  // Two draws must differ, or a recreated sidecar could pass for the one it replaces.
  EXPECT_NE(ProviderSnapshotJournalMetadata::newLineage(), ProviderSnapshotJournalMetadata::newLineage());
}

// Both children ask for metadata in a fresh folder, so either may find no sidecar and try to
// create one. The one that loses must return the winner's lineage, not the one it drew itself.
// Several rounds give the two more chances to overlap.
TEST(OperationJournalSidecar, TwoProcessesRacingToCreateItEndWithOneLineage) {
  for (int round = 0; round < 5; ++round) {
    TemporaryFolder folder;
    const auto journal = folder / "sync-operations.jsonl";
    int pipes[2][2];
    pid_t children[2];
    for (int child = 0; child < 2; ++child) {
      ASSERT_EQ(::pipe(pipes[child]), 0);
      children[child] = ::fork();
      ASSERT_GE(children[child], 0);
      // The child leaves through _exit, so the folder's destructor does not run in it and the
      // remaining tests do not go on in a second process.
      if (children[child] == 0) {
        ::alarm(10);  // never outlive a stuck test
        std::string lineage;
        try {
          lineage = ProviderSnapshotOperationQueue(journal).metadata(at(1'700'000'000)).lineage;
        } catch (...) {
          // Six characters long, so the length check of 16 fails even when both children fail
          // alike.
          lineage = "failed";
        }
        (void)!::write(pipes[child][1], lineage.data(), lineage.size());
        ::_exit(0);
      }
      ::close(pipes[child][1]);
    }
    std::string lineages[2];
    // The read waits until the child writes or dies. The parent closed its own write end before
    // forking the next child, so a child that dies silently shows as end of file: got is 0 and its
    // lineage stays empty.
    for (int child = 0; child < 2; ++child) {
      char buffer[64];
      const ssize_t got = ::read(pipes[child][0], buffer, sizeof buffer);
      lineages[child] = got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
      ::close(pipes[child][0]);
      int status = 0;
      ::waitpid(children[child], &status, 0);
      // False when the alarm's signal ended the child.
      EXPECT_TRUE(WIFEXITED(status));
    }
    EXPECT_EQ(lineages[0].size(), 16u);
    EXPECT_EQ(lineages[0], lineages[1]);
    EXPECT_EQ(ProviderSnapshotOperationQueue(journal).metadata(at(0)).lineage, lineages[0]);
    // Asking for metadata creates the sidecar but not the journal, so one entry is all the folder
    // may hold.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
  }
}

TEST(OperationJournalAppend, EmptyBatchTouchesNothingAndFirstBatchCreatesEverything) {
  TemporaryFolder folder;
  ProviderSnapshotOperationQueue queue(folder / "state/sync-operations.jsonl");
  // With nothing to write, not even the parent directory may be made.
  queue.appendOperations({});
  EXPECT_FALSE(std::filesystem::exists(folder / "state"));

  const auto status = queue.append(operations(1, 2));
  EXPECT_TRUE(std::filesystem::exists(queue.metadataURL()));
  const std::string text = readFile(queue.queueURL());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(text.back(), '\n');
  queue.appendOperations(operations(3, 3));
  EXPECT_EQ(queue.readAll(), operations(1, 3));
  EXPECT_EQ(status.lastSequence, 2);
}

// A stopping agent gives up a batch it has not begun to write: the journal stays byte for byte as
// it was, whether it exists yet or not.
TEST(OperationJournalAppend, AStopHeardBeforeWritingLeavesTheJournalAsItWas) {
  TemporaryFolder folder;
  ProviderSnapshotOperationQueue queue(folder / "state/sync-operations.jsonl");
  std::stop_source stop;
  stop.request_stop();
  // ADD_FAILURE does not throw, so a batch that goes through is recorded as a failure and the test
  // carries on. An exception of another type leaves the lambda and fails the test.
  const auto expectStopped = [&](const std::vector<ProviderSnapshotSyncOperation>& batch) {
    try {
      queue.appendOperations(batch, stop.get_token());
      ADD_FAILURE() << "a stopped append went through";
    } catch (const ProviderSnapshotExportError& error) {
      EXPECT_EQ(error.errorCase(), ProviderSnapshotExportError::Case::stopped);
    }
  };
  expectStopped(operations(1, 5000));
  EXPECT_FALSE(std::filesystem::exists(queue.queueURL()));

  queue.appendOperations(operations(1, 2));
  const std::string before = readFile(queue.queueURL());
  // This time the journal exists with two lines, so a partial append would show both in the bytes
  // and as a last sequence above 2.
  expectStopped(operations(3, 5000));
  EXPECT_EQ(readFile(queue.queueURL()), before);
  EXPECT_EQ(queue.lastSequence(), 2);
}

TEST(OperationJournalRead, BlankLinesAreSkippedAndDamageFailsOnlyWhereItIsRead) {
  TemporaryFolder folder;
  ProviderSnapshotOperationQueue queue(folder / "sync-operations.jsonl");
  const auto line = [](std::int64_t sequence) { return Json::encode(operation(sequence, "i" + std::to_string(sequence)), operationJournalFormat()) + "\n"; };

  writeFile(queue.queueURL(), line(1) + "\n\n" + line(2));
  EXPECT_EQ(queue.readAll().size(), 2u);
  EXPECT_EQ(queue.operations(0).size(), 2u);
  EXPECT_EQ(queue.lastSequence(), 2);

  writeFile(queue.queueURL(), "not json\n" + line(2) + line(3) + line(4));
  EXPECT_THROW(queue.readAll(), JsonError);
  EXPECT_EQ(queue.operations(2).size(), 2u) << "the stopping line 2 decodes, line 1 is never read";
  EXPECT_TRUE(queue.operations(4).empty());
  ASSERT_EQ(queue.operations(3).size(), 1u);
  EXPECT_EQ(queue.operations(3)[0].sequence, 4);

  writeFile(queue.queueURL(), line(1) + "not json\n" + line(3) + line(4));
  EXPECT_THROW(queue.operations(2), JsonError) << "the line that stops the walk is damaged";

  // No line has a sequence of 0 or less, so the walk ends at the start of the file and returns 7
  // to 9.
  writeFile(queue.queueURL(), line(7) + line(8) + line(9));
  EXPECT_EQ(queue.operations(0).size(), 3u);
}

// The walk back reads the journal in windows of 16 KiB and more: lines that straddle a window's
// start, lines longer than several windows and blank lines must all come out as a whole read does.
TEST(OperationJournalRead, TheWalkBackFromTheEndMatchesAWholeReadAcrossWindows) {
  TemporaryFolder folder;
  ProviderSnapshotOperationQueue queue(folder / "sync-operations.jsonl");
  std::string text;
  for (std::int64_t sequence = 1; sequence <= 400; ++sequence) {
    auto line = operation(sequence, "item-" + std::to_string(sequence));
    if (sequence % 97 == 0) line.name = std::string(static_cast<std::size_t>(sequence) * 700, 'n');  // 68 KB to 272 KB
    text += Json::encode(line, operationJournalFormat()) + (sequence % 50 == 0 ? "\n\n" : "\n");
  }
  writeFile(queue.queueURL(), text);
  const auto all = queue.readAll();
  ASSERT_EQ(all.size(), 400u);
  // The values sit on the edges: -1 and 0 run to the start of the file, 97 and 388 stop on a long
  // line, 96 and 193 stop just before one, and 400 and 401 return nothing.
  for (const std::int64_t after : {-1, 0, 1, 96, 97, 193, 250, 388, 399, 400, 401}) {
    std::vector<ProviderSnapshotSyncOperation> expected;
    for (const auto& line : all) {
      if (line.sequence > after) expected.push_back(line);
    }
    EXPECT_EQ(queue.operations(after), expected) << "after " << after;
  }
}

TEST(OperationJournalLastSequence, TakesTheGreaterOfFloorAndLastLine) {
  TemporaryFolder folder;
  ProviderSnapshotOperationQueue queue(folder / "sync-operations.jsonl");
  // With neither file present the answer is 0, so a writer that adds one starts at 1.
  EXPECT_EQ(queue.lastSequence(), 0);
  writeFile(queue.metadataURL(), R"({"createdAt":"2026-03-01T00:00:00Z","epoch":2,"floorSequence":40,"lineage":"00ff00ff00ff00ff","version":1})");
  EXPECT_EQ(queue.lastSequence(), 40);
  // Sequence 12 lies below the floor of 40, so the floor wins; with 41 in the next step, the line
  // wins.
  writeFile(queue.queueURL(), Json::encode(operation(12), operationJournalFormat()) + "\n");
  EXPECT_EQ(queue.lastSequence(), 40);
  writeFile(queue.queueURL(), Json::encode(operation(41), operationJournalFormat()) + "\n");
  EXPECT_EQ(queue.lastSequence(), 41);

  writeFile(queue.metadataURL(), "{");
  EXPECT_THROW(queue.lastSequence(), JsonError) << "readers never repair the sidecar";
}

TEST(OperationJournalLastSequence, WidensTheWindowPastALongLastLine) {
  TemporaryFolder folder;
  ProviderSnapshotOperationQueue queue(folder / "sync-operations.jsonl");
  // The name alone is longer than a 16 KiB window, so the start of the last line lies outside the
  // first one and the read has to reach further back.
  auto longLine = operation(2);
  longLine.name = std::string(40'000, 'n');
  queue.appendOperations({operation(1), longLine});
  EXPECT_EQ(queue.lastSequence(), 2);
}

TEST(OperationJournalRepair, ATornLastLineIsCutBackBeforeTheNextAppend) {
  TemporaryFolder folder;
  std::vector<std::string> logged;
  ProviderSnapshotOperationQueue queue(folder / "sync-operations.jsonl", [&](const std::string& line) { logged.push_back(line); });
  queue.appendOperations(operations(1, 2));
  const std::string sound = readFile(queue.queueURL());
  // Adds 23 bytes with no LF. Readers take an unterminated run as a line, so lastSequence tries to
  // decode the fragment and throws; it does not fall back to 2.
  writeFile(queue.queueURL(), sound + R"({"baseGeneration":{"val)");
  EXPECT_THROW(queue.lastSequence(), JsonError);

  queue.prepareForWriting(at(1'700'000'000));
  EXPECT_EQ(readFile(queue.queueURL()), sound);
  EXPECT_EQ(queue.lastSequence(), 2);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("dropped 23 bytes"), std::string::npos) << logged[0];

  writeFile(queue.queueURL(), sound + "{\"torn");
  queue.appendOperations(operations(3, 3));
  EXPECT_EQ(queue.readAll(), operations(1, 3));

  // Without any LF there is no earlier line to cut back to, so the whole content goes and an empty
  // file stays.
  writeFile(queue.queueURL(), "{\"no newline at all");
  queue.repairTornTail();
  EXPECT_EQ(readFile(queue.queueURL()), "");
}

// Readers count a final run without LF as a line, so a phone may hold it: it keeps its sequence.
TEST(OperationJournalRepair, ALastLineMissingOnlyItsLFGetsItBack) {
  TemporaryFolder folder;
  std::vector<std::string> logged;
  ProviderSnapshotOperationQueue queue(folder / "sync-operations.jsonl", [&](const std::string& line) { logged.push_back(line); });
  queue.appendOperations(operations(1, 3));
  const std::string whole = readFile(queue.queueURL());
  // Takes off the LF alone. The line still decodes, which sets it apart from a torn one: it is
  // completed, not dropped.
  writeFile(queue.queueURL(), whole.substr(0, whole.size() - 1));
  ASSERT_EQ(queue.operations(2), operations(3, 3));

  queue.prepareForWriting(at(1'700'000'000));
  EXPECT_EQ(readFile(queue.queueURL()), whole);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("line 3 without its LF"), std::string::npos) << logged[0];
  queue.appendOperations(operations(4, 4));
  EXPECT_EQ(queue.readAll(), operations(1, 4));
}

TEST(OperationJournalRepair, AnUndecodableSidecarIsMovedAsideAndNumberingContinues) {
  TemporaryFolder folder;
  std::vector<std::string> logged;
  ProviderSnapshotOperationQueue queue(folder / "sync-operations.jsonl", [&](const std::string& line) { logged.push_back(line); });
  queue.appendOperations(operations(1, 40));
  const auto before = queue.metadata(at(0));
  writeFile(queue.metadataURL(), "{\"epoch\":");

  // The damaged file is renamed and a new sidecar starts at epoch 1 with floor 0. The floor no
  // longer says anything about numbering, so the 40 below comes from the journal's last line.
  const auto after = queue.metadata(at(1'700'000'000));
  EXPECT_NE(after.lineage, before.lineage);
  EXPECT_EQ(after.epoch, 1);
  EXPECT_EQ(after.floorSequence, 0);
  EXPECT_EQ(queue.lastSequence(), 40);
  EXPECT_EQ(logged.size(), 1u);
  std::size_t asideCount = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    if (entry.path().filename().string().starts_with("sync-operations.meta.json.damaged-")) ++asideCount;
  }
  EXPECT_EQ(asideCount, 1u);
}

TEST(OperationJournalRepair, ADeletedSidecarStartsANewLineageAndNumberingFollowsTheJournal) {
  TemporaryFolder folder;
  ProviderSnapshotOperationQueue queue(folder / "sync-operations.jsonl");
  queue.appendOperations(operations(1, 40));
  const auto lineage = queue.metadata(at(0)).lineage;
  std::filesystem::remove(queue.metadataURL());
  queue.appendOperations(operations(queue.lastSequence() + 1, queue.lastSequence() + 1));
  EXPECT_EQ(queue.readAll().back().sequence, 41);
  const auto fresh = queue.metadata(at(0));
  EXPECT_NE(fresh.lineage, lineage);
  EXPECT_EQ(fresh.epoch, 1);
}


TEST(OperationJournalRepair, AWriterNeverBuildsOnADamagedLastLineOrAJournalCutBelowItsCommit) {
  struct Case {
    const char* what;
    std::function<void(ProviderSnapshotOperationQueue&)> damage;
    std::int64_t lastSequence;  // after the repair
    bool newLineage;
  };
  const auto rewrite = [](ProviderSnapshotOperationQueue& queue, const std::function<void(std::string&)>& edit) {
    std::string text = readFile(queue.queueURL());
    edit(text);
    writeFile(queue.queueURL(), text);
  };
  const Case cases[] = {
      {"sound", [](ProviderSnapshotOperationQueue&) {}, 10, false},
      {"last line damaged", [&](ProviderSnapshotOperationQueue& queue) {
         rewrite(queue, [](std::string& text) { text[text.rfind('\n', text.size() - 2) + 1] = '#'; });
       }, 9, false},
      {"lines lost after the commit", [&](ProviderSnapshotOperationQueue& queue) {
         rewrite(queue, [](std::string& text) { text.resize(text.find('\n') + 1); });
       }, 9, true},  // numbering goes on above the committed sequence, under the new lineage
  };
  for (const auto& c : cases) {
    TemporaryFolder folder;
    std::vector<std::string> logged;
    ProviderSnapshotOperationQueue queue(folder / "sync-operations.jsonl", [&](const std::string& line) { logged.push_back(line); });
    queue.appendOperations(operations(1, 10));
    queue.commit(9, at(0));
    const auto before = queue.metadata(at(0));
    EXPECT_EQ(before.committedSequence, 9);
    c.damage(queue);

    queue.prepareForWriting(at(5));
    EXPECT_EQ(queue.lastSequence(), c.lastSequence) << c.what;
    EXPECT_NO_THROW(queue.status()) << c.what;
    const auto after = queue.metadata(at(0));
    EXPECT_EQ(after.lineage != before.lineage, c.newLineage) << c.what;
    EXPECT_EQ(logged.size(), std::string(c.what) == "sound" ? 0u : 1u) << c.what;
    for (const auto& line : logged) EXPECT_NE(line.find(queue.queueURL().string()), std::string::npos) << line;
    queue.prepareForWriting(at(6));
    EXPECT_EQ(queue.metadata(at(0)), after) << c.what << ": a second writer finds nothing left to repair";
  }
}

TEST(OperationJournalRepair, LinesAboveTheCommitAreTheUnfinishedExportsAndOldSidecarsHaveNone) {
  TemporaryFolder folder;
  ProviderSnapshotOperationQueue queue(folder / "sync-operations.jsonl");
  queue.appendOperations(operations(1, 5));
  // Without a committed sequence there is no telling finished lines from unfinished ones, so none
  // of the five is reported.
  EXPECT_TRUE(queue.uncommittedOperations(at(0)).empty()) << "a sidecar without a committed sequence";
  queue.commit(3, at(0));
  EXPECT_EQ(queue.uncommittedOperations(at(0)), operations(4, 5));
  queue.commit(5, at(0));
  EXPECT_TRUE(queue.uncommittedOperations(at(0)).empty());
  EXPECT_NE(readFile(queue.metadataURL()).find("\"committedSequence\":5"), std::string::npos);
}

}  // namespace operation_journal_test
}  // namespace kestrova
