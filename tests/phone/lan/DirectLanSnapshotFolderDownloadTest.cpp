/*
 * Checks what a folder holds after DirectLanSnapshotDownloader has filled it, either by a full
 * download or by pulling changes since a stored anchor. A scripted Mac serves the snapshot, the
 * feeds and the contents; the tests then compare the paths it was asked for with the snapshot,
 * change log, anchor, journal and contents left in a temporary folder. The change-pull tests
 * replace the content transfer with a lambda, which reveals the sequence number given to each
 * content. One pull hands its state to the next through the folder, so the order of pulls within a
 * test matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "phone/lan/DirectLanChangesAnchor.h"
#include "phone/lan/DirectLanProviderChangeLog.h"
#include "phone/lan/DirectLanSnapshotFolderTestPeers.h"
#include "platform/files/WholeFile.h"
#include "platform/json/JsonError.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace direct_lan_snapshot_folder_download_test {

using testing::ScriptedSnapshotMac;
using testing::TemporaryFolder;
using testing::changeFeed;
using testing::snapshotItem;

// Turns an absent file into a marker text, so that one comparison covers both content and absence.
std::string read(const std::filesystem::path& path) { return WholeFile::readIfExists(path).value_or("<none>"); }

// Flattens the stored log into lines such as "5 deleted f2", so that order, numbering and kind are
// compared at once. A folder without a log gives an empty list.
std::vector<std::string> changeLogLines(const std::filesystem::path& folder) {
  std::vector<std::string> lines;
  const auto log = DirectLanProviderChangeLog::load(folder);
  if (!log) return lines;
  for (const auto& change : log->changes) {
    lines.push_back(std::to_string(change.sequence) + " " + std::string(rawValue(change.kind)) + " " + change.itemID);
  }
  return lines;
}

// A Mac serving a root folder with two files, a tombstone, a package and an unsafe file.
ScriptedSnapshotMac macWithFiles() {
  // The sizes given for f1 and f2 match their contents: 5 for "hello" and 7 for "world!!". Keep
  // them in step when changing either.
  ScriptedSnapshotMac mac;
  mac.snapshot.generatedAt = dates::fromWholeSeconds(1'700'000'000);
  mac.snapshot.roots = {{RootID("r"), ItemID("top"), "Top"}};
  auto second = snapshotItem("f2", ItemKind::file, "top", 7, "h2");
  // Following this path would put the content of f2 over the phone's own snapshot document.
  second.cachedContentPath = "provider-snapshot.json";  // the Mac's own place; never followed here
  second.syncState = SyncState::materialized;
  auto gone = snapshotItem("gone", ItemKind::file, "top", 3);
  gone.deletedAt = dates::fromWholeSeconds(1'700'000'100);
  gone.cachedContentPath = "contents/gone.bin";
  auto unsafe = snapshotItem("bad", ItemKind::file, "top", 1);
  // A name that would lead out of its folder; the item must not appear in the stored snapshot.
  unsafe.name = "..";
  mac.snapshot.items = {snapshotItem("top", ItemKind::folder, std::nullopt), snapshotItem("f1", ItemKind::file, "top", 5, "h1"),
                        second, gone, snapshotItem("pkg", ItemKind::package, "top"), unsafe};
  // The tombstone and the unsafe file have bytes as well, so fetching them by mistake would show
  // as an extra file or request instead of a failed lookup.
  mac.contents = {{"f1", "hello"}, {"f2", "world!!"}, {"gone", "old"}, {"bad", "x"}};
  return mac;
}

// Runs the same download with and without contents. The documents are written in both modes, and
// only the content files and the fields that describe them differ.
TEST(DirectLanSnapshotFolderDownload, FullDownloadStoresContentsAtTheirOwnPlaces) {
  for (const bool withContents : {true, false}) {
    SCOPED_TRACE(withContents ? "with contents" : "without contents");
    auto mac = macWithFiles();
    TemporaryFolder folder;
    // Belongs to no item of the new snapshot. It must vanish even when no contents are fetched,
    // while the contents directory itself remains.
    folder.write("contents/old.bin", "from an earlier download");

    const auto result = mac.downloader().download(folder.path(), withContents);

    EXPECT_EQ(result.downloadedFileCount, withContents ? 2 : 0);
    EXPECT_FALSE(std::filesystem::exists(folder / "contents/old.bin"));
    EXPECT_TRUE(std::filesystem::is_directory(folder / "contents"));
    // The returned snapshot must equal the one on disk, so the path and state changes below were
    // made before saving.
    EXPECT_EQ(result.snapshot, ProviderSnapshot::load(folder.path()));
    EXPECT_EQ(result.snapshot.item(ItemID("bad")), nullptr);
    EXPECT_EQ(read(folder / "contents/f1.bin"), withContents ? "hello" : "<none>");
    EXPECT_EQ(read(folder / "contents/f2.bin"), withContents ? "world!!" : "<none>");
    EXPECT_FALSE(std::filesystem::exists(folder / "contents/gone.bin"));
    const auto* f2 = result.snapshot.item(ItemID("f2"));
    // The path is rewritten to the phone's own place, or cleared when nothing was fetched; the
    // Mac's value survives in neither mode.
    EXPECT_EQ(f2->cachedContentPath, withContents ? std::optional<std::string>("contents/f2.bin") : std::nullopt);
    // The Mac already reported f2 as materialized, and that state is kept even without its
    // content. For f1 it depends on the download.
    EXPECT_EQ(f2->syncState, SyncState::materialized);
    EXPECT_EQ(result.snapshot.item(ItemID("f1"))->syncState, withContents ? SyncState::materialized : SyncState::synced);
    // The tombstone stays in the snapshot as an item but loses its path, as no content is stored
    // for it.
    EXPECT_EQ(result.snapshot.item(ItemID("gone"))->cachedContentPath, std::nullopt);
    std::vector<std::string> expectedPaths{"/kestrova/v1/snapshot"};
    if (withContents) {
      expectedPaths.push_back("/kestrova/v1/files/f1/content");
      expectedPaths.push_back("/kestrova/v1/files/f2/content");
    }
    EXPECT_EQ(mac.paths(), expectedPaths);
    // The entries are ordered by item ID, not by their order in the snapshot, where top comes
    // first. The tombstone and the unsafe file are not logged.
    EXPECT_EQ(changeLogLines(folder.path()),
              (std::vector<std::string>{"1 updated f1", "2 updated f2", "3 updated pkg", "4 updated top"}));
  }
}

// The snapshot and the change log may be replaced only after the contents have arrived. If one
// were written earlier, a failed download would leave documents that describe files the folder
// doesn't have.
TEST(DirectLanSnapshotFolderDownload, AFailedContentLeavesTheDocumentsAsTheyWere) {
  auto mac = macWithFiles();
  for (const char* id : {"f3", "f4", "f5"}) {
    mac.snapshot.items.push_back(snapshotItem(id, ItemKind::file, "top", 1));
    mac.contents[id] = "x";
  }
  // The refused file sits behind f1 and f2 in the snapshot, and more files follow it.
  mac.contentStatus["f3"] = 404;
  TemporaryFolder folder;
  // Neither text is valid JSON, which does no harm because the test only compares them as strings
  // afterwards.
  folder.write("provider-snapshot.json", "earlier snapshot");
  folder.write("provider-changes.json", "earlier log");

  EXPECT_THROW(mac.downloader().download(folder.path(), true), DirectLanSnapshotDownloaderError);

  // Contents that arrived before the failure are kept, not rolled back.
  EXPECT_EQ(read(folder / "contents/f1.bin"), "hello");
  EXPECT_EQ(read(folder / "contents/f2.bin"), "world!!");
  EXPECT_EQ(read(folder / "provider-snapshot.json"), "earlier snapshot");
  EXPECT_EQ(read(folder / "provider-changes.json"), "earlier log");
}

// An anchor text takes precedence over the plain sequence number, and without a file the pull
// starts from 0. Only an anchor text answered with 400 leads to a second request, from 0; a
// refused number or a 503 ends the pull.
TEST(DirectLanSnapshotFolderDownload, ChangePullsAskFromTheStoredAnchor) {
  struct Case {
    const char* name;
    // Nothing here means that no file is written, which differs from the broken file: that one
    // fails before a request is sent.
    std::optional<std::string> anchorFile;
    std::vector<int> refusals;  // statuses answered before the feed
    std::vector<std::string> expectedPaths;
    bool fails;
    // Without a sealed transport a request's number travels nowhere; it shows in the numbers the
    // pull goes on with: its first content comes after every feed request.
    std::uint64_t firstContentSequence;
  };
  const std::string epochAnchor = "epoch-1:5";
  // With one feed request, number 1 goes to the feed and f1 gets 2. After a refused anchor the
  // feed has used 1 and 2, so f1 gets 3.
  const Case cases[] = {
      {"no anchor file", std::nullopt, {}, {"/kestrova/v2/changes?since=0"}, false, 2},
      {"sequence only", R"({"currentSequence":42,"updatedAt":"2023-11-14T22:13:20Z","version":2})", {},
       {"/kestrova/v2/changes?since=42"}, false, 2},
      {"anchor text", R"({"anchor":"epoch-1:5","currentSequence":42,"updatedAt":"2023-11-14T22:13:20Z","version":2})", {},
       {"/kestrova/v2/changes?since=epoch-1:5"}, false, 2},
      {"anchor refused once", R"({"anchor":"epoch-1:5","currentSequence":5,"updatedAt":"2023-11-14T22:13:20Z"})", {400},
       {"/kestrova/v2/changes?since=epoch-1:5", "/kestrova/v2/changes?since=0"}, false, 3},
      {"anchor refused twice", R"({"anchor":"epoch-1:5","currentSequence":5,"updatedAt":"2023-11-14T22:13:20Z"})",
       {400, 400}, {"/kestrova/v2/changes?since=epoch-1:5", "/kestrova/v2/changes?since=0"}, true, 0},
      {"number refused", R"({"currentSequence":42,"updatedAt":"2023-11-14T22:13:20Z","version":2})", {400},
       {"/kestrova/v2/changes?since=42"}, true, 0},
      {"anchor answered 500", R"({"anchor":"epoch-1:5","currentSequence":5,"updatedAt":"2023-11-14T22:13:20Z"})", {503},
       {"/kestrova/v2/changes?since=epoch-1:5"}, true, 0},
      {"broken anchor file", "{broken", {}, {}, true, 0},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto mac = macWithFiles();
    // Refusals are queued ahead of the feed, so the feed is reached only if the pull asks often
    // enough. In the failing cases it stays in the queue.
    for (const int status : test.refusals) mac.feeds.emplace_back(status);
    auto feed = changeFeed("snapshot-bootstrap", mac.snapshot, 9, std::nullopt);
    feed.resetRequired = true;
    mac.feeds.emplace_back(feed);
    TemporaryFolder folder;
    if (test.anchorFile) folder.write("direct-lan-v2-anchor.json", *test.anchorFile);
    std::vector<std::uint64_t> contentSequences;
    // Contents bypass the scripted Mac's request list here, so the paths compared at the end are
    // feed requests alone.
    const auto downloader = mac.downloader().withContentTransfer(
        [&](const std::string&, DirectLanPartialDownloadState& state, std::uint64_t sequence, bool,
            const DirectLanContentProgress&) {
          contentSequences.push_back(sequence);
          const auto& bytes = mac.contents.at(state.item.itemID.rawValue());
          state.write(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
        });

    if (test.fails) {
      // The cases fail with different exception types, such as a refused status or unreadable
      // JSON, so the type is left open.
      EXPECT_ANY_THROW(downloader.downloadChanges(folder.path(), true));
      // A failed pull must leave the anchor file byte for byte as it was, so that the next one
      // starts from the same point.
      EXPECT_EQ(read(folder / "direct-lan-v2-anchor.json"), test.anchorFile.value_or("<none>"));
    } else {
      const auto result = downloader.downloadChanges(folder.path(), true);
      // Stops the test here, because front() on an empty vector is undefined.
      ASSERT_FALSE(contentSequences.empty());
      EXPECT_EQ(contentSequences.front(), test.firstContentSequence);
      EXPECT_TRUE(result.resetRequired);
      EXPECT_EQ(result.currentSequence, 9);
      const auto stored = DirectLanChangesAnchor::load(folder.path()).value();
      EXPECT_EQ(stored.currentSequence, 9);
      // This feed carried no anchor, so an earlier "epoch-1:5" must be dropped and not kept beside
      // the new number 9. The file leaves the key out instead of writing null.
      EXPECT_EQ(stored.anchor, std::nullopt);
      EXPECT_EQ(read(folder / "direct-lan-v2-anchor.json").find("\"anchor\""), std::string::npos);
    }
    EXPECT_EQ(mac.paths(), test.expectedPaths);
  }
}

// Three pulls share one folder: a bootstrap, a journal with changes, and an empty journal. Each
// builds on the snapshot, anchor and log stored by the one before.
TEST(DirectLanSnapshotFolderDownload, ChangePullsFetchChangedContentsAndLogThem) {
  auto mac = macWithFiles();
  std::vector<std::uint64_t> contentSequences;
  const auto downloader = mac.downloader().withContentMetadataBatchSize(1).withContentTransfer(
      [&](const std::string& path, DirectLanPartialDownloadState& state, std::uint64_t sequence, bool,
          const DirectLanContentProgress&) {
        contentSequences.push_back(sequence);
        // The replaced transfer does not go through the scripted Mac, so it records its request
        // itself; this keeps contents and feeds in one list of paths.
        mac.requests.push_back({.url = std::string(ScriptedSnapshotMac::base) + "/kestrova/v1/" + path});
        const auto found = mac.contents.find(state.item.itemID.rawValue());
        // Names the item if a pull asks for content the test didn't provide, as a needless fetch
        // of f3 would.
        if (found == mac.contents.end()) throw std::logic_error("no content for " + state.item.itemID.rawValue());
        const auto& bytes = found->second;
        state.write(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
      });
  TemporaryFolder folder;

  // First pull: a bootstrap replaces the (missing) snapshot and fetches every live file.
  mac.feeds.emplace_back(changeFeed("snapshot-bootstrap", mac.snapshot, 3, "epoch-1:3"));
  auto result = downloader.downloadChanges(folder.path(), true);
  EXPECT_TRUE(result.replacedSnapshot);
  EXPECT_TRUE(result.hasChanges());
  EXPECT_EQ(result.downloadedFileCount, 2);
  // Five of the six items count as updated, yet only four reach the change log below.
  EXPECT_EQ(result.updatedItemCount, 5);
  EXPECT_EQ(contentSequences, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(read(folder / "contents/f2.bin"), "world!!");
  EXPECT_EQ(result.snapshot.item(ItemID("f1"))->cachedContentPath, "contents/f1.bin");
  EXPECT_EQ(result.snapshot.item(ItemID("f2"))->syncState, SyncState::materialized);
  EXPECT_EQ(DirectLanChangesAnchor::load(folder.path())->anchor, "epoch-1:3");
  EXPECT_EQ(changeLogLines(folder.path()),
            (std::vector<std::string>{"1 updated f1", "2 updated f2", "3 updated pkg", "4 updated top"}));

  // Second pull: f1 changed on the Mac, f2 was deleted, f3 is new but already lies in the journal.
  auto f1 = snapshotItem("f1", ItemKind::file, "top", 6, "h1b");
  auto f3 = snapshotItem("f3", ItemKind::file, "top", 2, "h3");
  mac.contents["f1"] = "hello!";
  folder.write("contents/f3.bin", "ok");
  // The entry agrees with f3 in path, version h3 and size, 2 bytes for "ok", so the file on disk
  // can be adopted without a request.
  folder.write("downloaded-contents.journal",
               R"({"cachedContentPath":"contents/f3.bin","contentVersion":"h3","itemID":"f3","size":2})"
               "\n");
  ProviderSnapshot changed;
  changed.items = {f1, f3};
  auto feed = changeFeed("journal", changed, 6, "epoch-1:6");
  // Deletions travel as IDs beside the changed items. Being absent from the items means unchanged
  // in a journal feed, not deleted.
  feed.deletedItemIDs = {"f2"};
  mac.feeds.emplace_back(feed);
  // Cleared so that the next check sees this pull alone. Numbering starts over with each pull: the
  // feed takes 1 and f1 takes 2.
  contentSequences.clear();

  result = downloader.downloadChanges(folder.path(), true);

  EXPECT_FALSE(result.replacedSnapshot);
  EXPECT_EQ(result.downloadedFileCount, 1);
  // Counts f1 and f3, although only f1 had to be downloaded.
  EXPECT_EQ(result.updatedItemCount, 2);
  EXPECT_EQ(result.deletedItemCount, 1);
  EXPECT_EQ(contentSequences, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(mac.paths().back(), "/kestrova/v1/files/f1/content");
  EXPECT_EQ(read(folder / "contents/f1.bin"), "hello!");
  EXPECT_FALSE(std::filesystem::exists(folder / "contents/f2.bin"));
  EXPECT_EQ(result.snapshot.item(ItemID("f3"))->cachedContentPath, "contents/f3.bin");
  EXPECT_EQ(result.snapshot.item(ItemID("f1"))->syncState, SyncState::materialized);
  EXPECT_EQ(result.snapshot, ProviderSnapshot::load(folder.path()));
  // Once the snapshot itself records f3's content, the journal has served its purpose and is
  // removed.
  EXPECT_FALSE(std::filesystem::exists(folder / "downloaded-contents.journal"));
  EXPECT_EQ(DirectLanChangesAnchor::load(folder.path())->anchor, "epoch-1:6");
  const auto log = changeLogLines(folder.path());
  // Skips the four entries of the first pull. The log is appended to and its numbers run on from
  // 5, with the deletion ahead of the updates.
  EXPECT_EQ(std::vector<std::string>(log.begin() + 4, log.end()),
            (std::vector<std::string>{"5 deleted f2", "6 updated f1", "7 updated f3"}));

  // Nothing new: no changes, no content requests.
  mac.feeds.emplace_back(changeFeed("journal", ProviderSnapshot{}, 6, "epoch-1:6"));
  const auto requestsBefore = mac.requests.size();
  result = downloader.downloadChanges(folder.path(), true);
  EXPECT_FALSE(result.hasChanges());
  // The one additional request is the feed itself.
  EXPECT_EQ(mac.requests.size(), requestsBefore + 1);
}

}  // namespace direct_lan_snapshot_folder_download_test
}  // namespace kestrova
