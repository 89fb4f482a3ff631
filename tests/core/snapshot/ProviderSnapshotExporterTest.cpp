/*
 * Runs the exporter over real files in a temporary folder and judges it by the result it returns
 * and by what it leaves on disk: the document, the identity file and the contents folder. The
 * tests cover when a scan is partial or full, when nothing is rewritten, and what a stop leaves
 * behind at different moments. Stops are timed without threads: the volume lookup or an installed
 * crash point function asks for the stop from inside the export. That function works through
 * file-level variables, which a test sets before each export and clears at the end.
 */
#include <gtest/gtest.h>

#include "SnapshotTestSupport.h"
#include "core/snapshot/ProviderSnapshotCrashPoint.h"
#include "core/snapshot/ProviderSnapshotExportError.h"
#include "core/snapshot/ProviderSnapshotExporter.h"
#include "platform/files/WholeFile.h"

namespace kestrova {
namespace provider_snapshot_exporter_test {

using namespace snapshot_test;
namespace fs = std::filesystem;

// The exports share one directory and each starts from what the last one left, so their order
// matters: the first builds everything, the second finds nothing to do, the third relists one
// folder and the fourth scans in full again.
TEST(ProviderSnapshotExporter, WritesBothFilesAndWritesNothingWhenNothingChanged) {
  TemporaryFolder temp;
  writeFile(temp / "served/a/one.txt", "1");
  const fs::path directory = temp / "state/ProviderSnapshot";
  const fs::path identities = temp / "state/item-identities.json";
  writeFile(identities, R"({"version":2,"entries":{}})");  // another version: ignored, then replaced
  // The volume lookup is replaced by a constant, so the result does not depend on the disk that
  // holds the temporary folder.
  const ProviderSnapshotExporter exporter(
      ProviderScanFileSystem{{}, [](std::uint64_t) { return std::optional<std::string>("V"); }});
  const auto options = ProviderSnapshotExportOptions::materializedContents;

  // A changed path is given, yet the scan is full: without an earlier document there is nothing to
  // patch.
  const auto first = exporter.exportScan({temp / "served"}, std::vector<std::string>{(temp / "served/a").string()},
                                         directory, at(1714558830), options, identities, nullptr);
  EXPECT_FALSE(first.isPartial);  // no previous snapshot anywhere
  EXPECT_TRUE(first.wroteSnapshot);
  EXPECT_TRUE(fs::is_directory(directory / "contents"));
  EXPECT_EQ(ProviderSnapshot::load(directory), first.snapshot.normalizedForPersistence());
  const auto state = ProviderItemIdentityState::load(identities);
  EXPECT_EQ(state.version, 1);
  EXPECT_EQ(state.entries.size(), 2u);

  // Both files get the same old time, so if one of them is rewritten, the comparison of the two
  // times below fails.
  setModified(directory / "provider-snapshot.json", 1000);
  setModified(identities, 1000);
  // The changed path lies outside the served folder, so no folder is relisted. The time passed in
  // is 70 seconds later than the first export's, but a new time alone does not cause a write.
  const auto unchanged = exporter.exportChanges({temp / "served"}, {(temp / "elsewhere/x").string()}, directory,
                                                at(1714558900), options, identities);
  EXPECT_TRUE(unchanged.isPartial);
  EXPECT_FALSE(unchanged.wroteSnapshot);
  EXPECT_EQ(unchanged.rescannedDirectoryCount, 0);
  EXPECT_EQ(unchanged.snapshot, *unchanged.previousSnapshot);
  EXPECT_EQ(fs::last_write_time(directory / "provider-snapshot.json"), fs::last_write_time(identities));

  // A partial scan tells the hook what it patched (the two entries of the relisted folder) and
  // builds its document where it is asked to.
  writeFile(temp / "served/a/two.txt", "22");
  // Starts empty, so a hook that is not called, or is called without a list, cannot be mistaken
  // for a patch of some size.
  std::optional<std::size_t> patchedCount;
  int placed = 0;
  const auto patched = exporter.exportScan(
      {temp / "served"}, std::vector<std::string>{(temp / "served/a/two.txt").string()}, directory, at(1714558960),
      options, identities, nullptr,
      [&](const auto*, const auto&, const std::vector<ItemID>* ids) {
        if (ids) patchedCount = ids->size();
      },
      {}, [&](const std::function<void()>& work) {
        // The exporter hands over the building as a function, and the callback must run it or
        // there would be no document. Here it runs at once on the same thread.
        ++placed;
        work();
      });
  EXPECT_TRUE(patched.isPartial);
  EXPECT_TRUE(patched.wroteSnapshot);
  EXPECT_EQ(patchedCount, 2u);
  EXPECT_EQ(placed, 1);
  // The four items are served, a, one.txt and two.txt. The same count is then read back from disk.
  EXPECT_EQ(patched.snapshot.items.size(), 4u);
  EXPECT_EQ(ProviderSnapshot::load(directory).items.size(), 4u);

  // A full scan has nothing to tell of what it patched.
  bool toldNothing = false;
  (void)exporter.exportScan({temp / "served"}, std::nullopt, directory, at(1714559000), options, identities, nullptr,
                            [&](const auto*, const auto&, const std::vector<ItemID>* ids) { toldNothing = !ids; });
  // The flag starts false, so this also fails if the hook is not called at all.
  EXPECT_TRUE(toldNothing);
}

// The given document is read where it lies and handed back as it was given, never copied.
TEST(ProviderSnapshotExporter, GivenPreviousSnapshotWinsOverTheFile) {
  TemporaryFolder temp;
  writeFile(temp / "served/one.txt", "1");
  const fs::path directory = temp / "snap";
  const ProviderSnapshotExporter exporter;
  // Leaves a document on disk that fits the roots. The one given below differs from it by its
  // empty root list, so whether the scan is partial shows which of the two was used.
  const auto onDisk = exporter.exportSnapshot({temp / "served"}, directory, at(1714558830),
                                              ProviderSnapshotExportOptions::lazyContents);
  ProviderSnapshot document = onDisk.normalizedForPersistence();
  document.roots.clear();  // no longer fits the roots: the partial scan must refuse
  const auto given = std::make_shared<const ProviderSnapshot>(document);
  const auto result = exporter.exportScan({temp / "served"}, std::vector<std::string>{(temp / "served").string()},
                                          directory, at(1714558840), ProviderSnapshotExportOptions::lazyContents,
                                          std::nullopt, given);
  EXPECT_FALSE(result.isPartial);
  // Compares the shared pointers, so an equal copy would fail here. The next check shows that the
  // document behind the pointer was not altered.
  EXPECT_EQ(result.previousSnapshot, given);
  EXPECT_EQ(*given, document);
}

// A stop heard before the writing begins leaves the document and the identity file as the last
// finished export wrote them and journals nothing (the hook is not called), wherever the export was
// when it came.
TEST(ProviderSnapshotExporter, AStoppedExportLeavesTheFilesAsTheyWere) {
  TemporaryFolder temp;
  writeFile(temp / "served/a/one.txt", "1");
  const fs::path directory = temp / "snap";
  const fs::path identities = temp / "item-identities.json";
  // Captured by reference, so the test can arm the same exporter anew before each run. It stays
  // null for exports that are meant to finish.
  std::stop_source* stopWhenScanning = nullptr;  // asked for when the scan looks up the root's volume
  const ProviderSnapshotExporter exporter(ProviderScanFileSystem{{}, [&](std::uint64_t) {
    if (stopWhenScanning) stopWhenScanning->request_stop();
    return std::optional<std::string>("V");
  }});
  const auto options = ProviderSnapshotExportOptions::lazyContents;
  (void)exporter.exportScan({temp / "served"}, std::nullopt, directory, at(1714558830), options, identities,
                            nullptr);
  // Keeps the exact text of both files, so even a rewrite with equal meaning but different bytes
  // would be noticed.
  const std::string document = WholeFile::read(directory / "provider-snapshot.json");
  const std::string identity = WholeFile::read(identities);
  // Gives the stopped exports something new to write. Without it the files would stay the same
  // even if the stop were ignored.
  for (int file = 0; file < 20; ++file) writeFile(temp / "served/b" / ("f" + std::to_string(file)), "x");

  struct Case {
    const char* name;
    bool beforeTheCall;
    // Nothing means a full scan, a list means a partial one.
    std::optional<std::vector<std::string>> changedPaths;
  };
  const Case cases[] = {
      {"requested before the call", true, std::nullopt},
      {"heard by a full scan", false, std::nullopt},
      {"heard by a partial scan", false, std::vector<std::string>{(temp / "served/b").string()}},
  };
  for (const auto& c : cases) {
    std::stop_source stop;
    if (c.beforeTheCall) stop.request_stop();
    // In the first case the lookup may ask for the stop a second time, which has no effect on a
    // source already stopped.
    stopWhenScanning = &stop;
    bool journaled = false;
    try {
      (void)exporter.exportScan({temp / "served"}, c.changedPaths, directory, at(1714558900), options, identities,
                                nullptr, [&](const auto*, const auto&, const auto*) { journaled = true; }, stop.get_token());
      // Records the failure without leaving the test, so the checks of the files below still run.
      ADD_FAILURE() << c.name << ": the export went through";
    } catch (const ProviderSnapshotExportError& error) {
      EXPECT_EQ(error, ProviderSnapshotExportError::stopped()) << c.name;
    }
    EXPECT_FALSE(journaled) << c.name;
    EXPECT_EQ(WholeFile::read(directory / "provider-snapshot.json"), document) << c.name;
    EXPECT_EQ(WholeFile::read(identities), identity) << c.name;
  }

  // The stop sources of the loop are gone by now, so the lookup must not reach one through the old
  // pointer.
  stopWhenScanning = nullptr;
  const auto finished = exporter.exportScan({temp / "served"}, std::nullopt, directory, at(1714558960), options,
                                            identities, nullptr, {}, std::stop_source().get_token());
  EXPECT_TRUE(finished.wroteSnapshot);
  // Counts served, a, one.txt, b and the 20 new files: 24. The stopped runs did not keep a later
  // export from picking up the changes.
  EXPECT_EQ(ProviderSnapshot::load(directory).items.size(), 24u);
}

// The point at which a stop is asked for, the stop asked for, and how often the point was passed.
ProviderSnapshotCrashPoint stopPoint = ProviderSnapshotCrashPoint::scanned;
std::stop_source* stopAtPoint = nullptr;
int passesOfStopPoint = 0;

// Ignores points other than the chosen one and does nothing while no stop source is set. The count
// is kept because a point can be passed once for each piece written, and a second pass would mean
// the writing went on.
void requestStopAtPoint(ProviderSnapshotCrashPoint point) {
  if (point != stopPoint || stopAtPoint == nullptr) return;
  ++passesOfStopPoint;
  stopAtPoint->request_stop();
}

// A stop heard while the document or the identity file is being written ends the export after that
// piece: the file being written stays the previous one, whole and readable, with no temporary file
// beside it; a document replaced before the stop stays replaced.
TEST(ProviderSnapshotExporter, AStopWhileAFileIsWrittenLeavesThePreviousFileWhole) {
  TemporaryFolder temp;
  writeFile(temp / "served/a/one.txt", "1");
  const fs::path directory = temp / "snap";
  // The identity file has a folder of its own, so the search for leftover temporary files covers
  // the surroundings of both written files.
  const fs::path identities = temp / "ids/item-identities.json";
  const ProviderSnapshotExporter exporter(
      ProviderScanFileSystem{{}, [](std::uint64_t) { return std::optional<std::string>("V"); }});
  const auto options = ProviderSnapshotExportOptions::lazyContents;
  const auto first = exporter.exportScan({temp / "served"}, std::nullopt, directory, at(1714558830), options,
                                         identities, nullptr);
  const ProviderSnapshot previous = ProviderSnapshot::load(directory);
  const std::string identity = WholeFile::read(identities);
  // Enough items for a document of several pieces.
  for (int file = 0; file < 600; ++file) writeFile(temp / "served/b" / ("f" + std::to_string(file)), "x");

  struct Case {
    const char* name;
    ProviderSnapshotCrashPoint point;
    // The document is written before the identity file, so a stop during the second write finds
    // the new document already in place.
    bool documentReplaced;
  };
  // The order of the cases matters: the first leaves the old document, so the second starts from
  // the same state. The other way round, the first case would find a document that no longer
  // equals the previous one.
  const Case cases[] = {
      {"while the document is written", ProviderSnapshotCrashPoint::documentWriting, false},
      {"while the identity file is written", ProviderSnapshotCrashPoint::identityWriting, true},
  };
  ProviderSnapshotCrashPoints::install(requestStopAtPoint);
  for (const auto& c : cases) {
    std::stop_source stop;
    // All three variables are set anew for each case. An old pointer would lead to a destroyed
    // stop source, and an old count would spoil the check for a single pass.
    stopPoint = c.point;
    stopAtPoint = &stop;
    passesOfStopPoint = 0;
    bool journaled = false;
    try {
      (void)exporter.exportScan({temp / "served"}, std::nullopt, directory, at(1714558900), options, identities,
                                nullptr, [&](const auto*, const auto&, const auto*) { journaled = true; }, stop.get_token());
      ADD_FAILURE() << c.name << ": the export went through";
    } catch (const ProviderSnapshotExportError& error) {
      EXPECT_EQ(error, ProviderSnapshotExportError::stopped()) << c.name;
    }
    EXPECT_EQ(passesOfStopPoint, 1) << c.name << ": the write went on after the stop";
    // Unlike a stop heard before the writing begins, this one comes after the hook was called.
    EXPECT_TRUE(journaled) << c.name;
    const ProviderSnapshot onDisk = ProviderSnapshot::load(directory);
    // The new items are folder b and its 600 files, so a replaced document holds 601 more than the
    // previous one.
    EXPECT_EQ(onDisk.items.size(), previous.items.size() + (c.documentReplaced ? 601 : 0)) << c.name;
    if (!c.documentReplaced) {
      EXPECT_EQ(onDisk, previous) << c.name;
    }
    EXPECT_EQ(WholeFile::read(identities), identity) << c.name;
    // Temporary files are recognised by the leading dot in their names.
    for (const fs::path& folder : {directory, identities.parent_path()}) {
      for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << c.name << ": " << entry.path();
      }
    }
  }
  // Removes the function so that exports in later tests do not run it, then drops the pointer to a
  // stop source that no longer exists.
  ProviderSnapshotCrashPoints::install(nullptr);
  stopAtPoint = nullptr;
  EXPECT_EQ(first.snapshot.items.size(), previous.items.size());
}

TEST(ProviderSnapshotExporter, CachedContentURLStaysInsideTheDirectory) {
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> expected;  // nothing: refused
  };
  // A component of exactly two dots is refused, even in contents/.., which would only lead back to
  // /snap. A name that merely begins with two dots is accepted. Accepted paths are joined without
  // tidying, so the leading ./ stays, and an empty path gives the directory itself.
  const Case cases[] = {
      {"contents/item-1.bin", "/snap/contents/item-1.bin"},
      {"./contents/..x.bin", "/snap/./contents/..x.bin"},
      {"", "/snap"},
      {std::nullopt, std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"contents/../../etc/passwd", std::nullopt},
      {"..", std::nullopt},
      {"contents/..", std::nullopt},
  };
  ProviderItemSnapshot item{ItemID("item-1"), std::nullopt, RootID("root-1"), "n", ItemKind::file, 0, at(0),
                            std::nullopt, std::nullopt, SyncGeneration(1), std::nullopt, SyncState::synced};
  for (const auto& c : cases) {
    item.cachedContentPath = c.path;
    // The label keeps an absent path apart from an empty one in failure messages.
    const std::string label = c.path.value_or("<absent>");
    if (c.expected) {
      EXPECT_EQ(ProviderSnapshotExporter::cachedContentURL(item, "/snap").string(), *c.expected) << label;
    } else {
      try {
        ProviderSnapshotExporter::cachedContentURL(item, "/snap");
        ADD_FAILURE() << label;
      } catch (const ProviderSnapshotExportError& error) {
        // The error carries text, not an optional, so an absent path is reported as an empty one.
        EXPECT_EQ(error, ProviderSnapshotExportError::invalidCachedContentPath(c.path.value_or(""))) << label;
      }
    }
  }
}

}  // namespace provider_snapshot_exporter_test
}  // namespace kestrova
