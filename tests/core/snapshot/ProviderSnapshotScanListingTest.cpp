#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "SnapshotTestSupport.h"
#include "core/snapshot/ProviderItemIdentity.h"
#include "core/snapshot/ProviderSnapshotScanSession.h"

namespace kestrova {
namespace provider_snapshot_scan_listing_test {

using namespace snapshot_test;
using Reason = ProviderSnapshotSkippedItem::Reason;

ProviderScanFileSystem fileSystem(std::vector<std::string> packageSuffixes = {}) {
  return ProviderScanFileSystem{std::move(packageSuffixes),
                                [](std::uint64_t) { return std::optional<std::string>("VOLUME-1"); }};
}

ProviderSnapshotScanSession session(std::optional<int> maxDepth = std::nullopt, std::vector<std::string> packages = {},
                                    std::optional<ProviderSnapshot> previous = std::nullopt) {
  return ProviderSnapshotScanSession(fileSystem(std::move(packages)),
                                     ProviderSnapshotExportOptions(false, false, maxDepth), "/nonexistent/contents",
                                     at(1714558830), std::move(previous), {});
}

std::string paths(const std::vector<ScannedEntry>& entries) {
  std::string text;
  for (const auto& entry : entries) text += (text.empty() ? "" : ",") + entry.relativePath;
  return text;
}

std::string skips(const std::vector<ProviderSnapshotSkippedItem>& items) {
  std::string text;
  for (const auto& item : items) {
    text += (text.empty() ? "" : ";") + item.relativePath + " " + std::string(rawValue(item.reason));
    if (item.detail) text += " " + *item.detail;
  }
  return text;
}

ProviderItemSnapshot previousItem(const std::string& id, std::optional<ItemID> parent, const RootID& rootID,
                                  const std::string& name, ItemKind kind = ItemKind::folder) {
  return ProviderItemSnapshot{.itemID = ItemID(id),
                              .parentID = std::move(parent),
                              .rootID = rootID,
                              .name = name,
                              .kind = kind,
                              .size = 0,
                              .modifiedAt = at(0),
                              .contentHash = std::nullopt,
                              .cachedContentPath = std::nullopt,
                              .generation = SyncGeneration(1),
                              .deletedAt = std::nullopt,
                              .syncState = SyncState::synced};
}

TEST(ProviderSnapshotScanRootContext, StandardisesTheRootAndRefusesWhatIsNoFolder) {
  TemporaryFolder folder;
  std::filesystem::create_directories(folder / "Documents" / "sub");
  writeFile(folder / "file.txt", "x");
  std::filesystem::create_directory_symlink(folder / "Documents", folder / "link");

  auto scan = session();
  EXPECT_FALSE(scan.makeRootContext(folder / "file.txt"));
  EXPECT_FALSE(scan.makeRootContext(folder / "missing"));

  const auto context = scan.makeRootContext(folder.path().string() + "/Documents/sub/../");
  ASSERT_TRUE(context);
  const std::string path = (folder / "Documents").string();
  EXPECT_EQ(context->path, path);
  EXPECT_EQ(context->displayName, "Documents");
  EXPECT_EQ(context->rootID, ProviderItemIdentity::rootID(path));
  EXPECT_EQ(context->rootItemID, ProviderItemIdentity::rootItemID(context->rootID));
  EXPECT_EQ(context->components.front(), "/");
  EXPECT_EQ(context->components.back(), "Documents");
  EXPECT_EQ(context->volumeKey, "VOLUME-1");
  struct stat info {};
  ::lstat(path.c_str(), &info);
  EXPECT_EQ(context->device, info.st_dev);

  // A link to a folder is a root of its own: another path, another ID.
  const auto linked = scan.makeRootContext(folder / "link");
  ASSERT_TRUE(linked);
  EXPECT_NE(linked->rootID, context->rootID);
  EXPECT_EQ(scan.makeRootContext("/")->displayName, "/");

  // Without a volume UUID the device number names the volume.
  ProviderSnapshotScanSession plain(ProviderScanFileSystem{{}, nullptr}, ProviderSnapshotExportOptions::lazyContents,
                                    "/x", at(0), std::nullopt, {});
  EXPECT_EQ(plain.makeRootContext(folder / "Documents")->volumeKey, "dev" + std::to_string(info.st_dev));
}

TEST(ProviderSnapshotScanRootContext, PlacesPreviousItemsByPathAndGivesUpOnBrokenChains) {
  TemporaryFolder folder;
  std::filesystem::create_directory(folder / "root");
  const RootID rootID = ProviderItemIdentity::rootID((folder / "root").string());
  const ItemID rootItemID = ProviderItemIdentity::rootItemID(rootID);
  auto tombstone = previousItem("t", rootItemID, rootID, "deleted");
  tombstone.deletedAt = at(1);
  const std::vector<ProviderItemSnapshot> items{
      previousItem("b", ItemID("a"), rootID, "b", ItemKind::file),  // listed before its parent
      previousItem("a", rootItemID, rootID, "a"),
      previousItem(rootItemID.rawValue(), std::nullopt, rootID, "root"),
      previousItem("c", ItemID("d"), rootID, "c"),  // c and d are each other's parent
      previousItem("d", ItemID("c"), rootID, "d"),
      previousItem("e", ItemID("missing"), rootID, "e"),
      previousItem("f", std::nullopt, rootID, "f"),  // parentless, but not the root's item
      previousItem("g", ItemID("f"), rootID, "g"),
      tombstone,
      previousItem("h", ItemID("t"), rootID, "h"),  // below a tombstone: the chain still counts
      previousItem("other", rootItemID, RootID("root-other"), "other"),
  };
  ProviderSnapshot previous;
  previous.items = items;
  auto scan = session(std::nullopt, {}, previous);
  const auto context = scan.makeRootContext(folder / "root");
  ASSERT_TRUE(context);

  std::map<std::string, std::string> idByPath;
  for (const auto& [path, item] : context->previousItemByRelativePath) idByPath[path] = item->itemID.rawValue();
  const std::map<std::string, std::string> expected{
      {"", rootItemID.rawValue()}, {"a", "a"}, {"a/b", "b"}, {"deleted/h", "h"}};
  EXPECT_EQ(idByPath, expected);
  EXPECT_EQ(context->previousRelativePathByID.size(), expected.size());
  EXPECT_EQ(context->previousRelativePathByID.at(ItemID("b")), "a/b");
}

TEST(ProviderSnapshotScanListing, ListsOneLevelInNormalisedCodePointOrder) {
  TemporaryFolder folder;
  const auto root = folder / "root";
  for (const char* name : {"b", "B", "a", "f", "e\xCC\x81", ".hidden"}) writeFile(root / name, "x");
  std::filesystem::create_directories(root / "sub" / "deeper");
  std::filesystem::create_directory_symlink(root / "sub", root / "link");

  auto scan = session();
  const auto context = *scan.makeRootContext(root);
  const auto entries = scan.collectListing(context, root, {});
  ASSERT_TRUE(entries);
  // Case first ("B" before "a"); the decomposed e-acute sorts as its composed form, after "sub".
  EXPECT_EQ(paths(*entries), "B,a,b,f,sub,e\xCC\x81");
  EXPECT_EQ(skips(scan.skippedItems()), "link symbolicLink");

  const auto& sub = (*entries)[4];
  EXPECT_EQ(sub.kind, ItemKind::folder);
  EXPECT_EQ(sub.size, 0);
  EXPECT_EQ(sub.depth, 1);
  EXPECT_EQ(sub.parentRelativePath, "");

  const auto nested = scan.collectListing(context, root / "sub", {"sub"});
  ASSERT_TRUE(nested);
  ASSERT_EQ(nested->size(), 1u);
  EXPECT_EQ(nested->front().relativePath, "sub/deeper");
  EXPECT_EQ(nested->front().parentRelativePath, "sub");
  EXPECT_EQ(nested->front().url, root / "sub" / "deeper");

  EXPECT_FALSE(scan.collectListing(context, root / "missing", {"missing"}));
  std::filesystem::create_directory(root / "empty");
  const auto empty = scan.collectListing(context, root / "empty", {"empty"});
  EXPECT_TRUE(empty && empty->empty());
}

TEST(ProviderSnapshotScanListing, CollectsTreesWithLinksPackagesAndDepthLimits) {
  TemporaryFolder folder;
  const auto root = folder / "root";
  writeFile(root / "top.txt", "12345");
  writeFile(root / "docs" / "deep" / "inner.txt", "x");
  writeFile(root / "docs" / ".cache" / "hidden.txt", "x");
  writeFile(root / "Slides.bundle" / "Contents" / "page.xml", "x");
  std::filesystem::create_directory(root / "empty");
  std::filesystem::create_directory_symlink(root / "docs", root / "docs-link");

  auto scan = session(std::nullopt, {".BUNDLE"});
  const auto context = *scan.makeRootContext(root);
  const auto entries = scan.collectRecursive(context, root, {});
  ASSERT_TRUE(entries);
  EXPECT_EQ(paths(*entries), "Slides.bundle,docs,docs/deep,docs/deep/inner.txt,empty,top.txt");
  EXPECT_EQ(skips(scan.skippedItems()), "docs-link symbolicLink");
  EXPECT_EQ((*entries)[0].kind, ItemKind::package);
  EXPECT_EQ((*entries)[0].size, 0);
  EXPECT_EQ(entries->back().size, 5);
  EXPECT_EQ((*entries)[3].depth, 3);

  // A subtree keeps its place below the root.
  const auto subtree = scan.collectRecursive(context, root / "docs", {"docs"});
  ASSERT_TRUE(subtree);
  EXPECT_EQ(paths(*subtree), "docs/deep,docs/deep/inner.txt");
  EXPECT_FALSE(scan.collectRecursive(context, root / "missing", {"missing"}));
  const auto emptyTree = scan.collectRecursive(context, root / "empty", {"empty"});
  EXPECT_TRUE(emptyTree && emptyTree->empty());

  // Depth 1: top-level entries only, folders kept but not entered; a listing one level down is empty.
  auto shallow = session(1, {".bundle"});
  const auto shallowContext = *shallow.makeRootContext(root);
  EXPECT_EQ(paths(*shallow.collectRecursive(shallowContext, root, {})), "Slides.bundle,docs,empty,top.txt");
  const auto oneDown = shallow.collectListing(shallowContext, root / "docs", {"docs"});
  EXPECT_TRUE(oneDown && oneDown->empty());
  EXPECT_EQ(paths(*session(2).collectRecursive(shallowContext, root, {})),
            "Slides.bundle,Slides.bundle/Contents,docs,docs/deep,empty,top.txt");
}

TEST(ProviderSnapshotScanListing, ModificationTimesAreFlooredToWholeSecondsWithinDocumentYears) {
  // tmpfs keeps any 64-bit time; ext4 would cut the far years itself before the scan sees them.
  const bool memoryFileSystem = std::filesystem::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0;
  if (!memoryFileSystem) GTEST_SKIP() << "no tmpfs at /dev/shm to hold times beyond the year 9999";
  TemporaryFolder folder("/dev/shm");
  const auto root = folder / "root";
  const struct {
    const char* name;
    std::int64_t seconds;
    long nanoseconds;
    std::int64_t expected;
  } cases[] = {
      {"a", 1700000000, 900000000, 1700000000},
      {"b", -1, 500000000, -1},              // half a second before 1970
      {"c", 400000000000, 0, 253402300799},  // beyond the year 9999
      {"d", -70000000000, 0, -62167219200},  // before the year 0
  };
  for (const auto& c : cases) {
    writeFile(root / c.name, "x");
    setModified(root / c.name, c.seconds, c.nanoseconds);
  }
  auto scan = session();
  const auto entries = *scan.collectListing(*scan.makeRootContext(root), root, {});
  ASSERT_EQ(entries.size(), std::size(cases));
  for (std::size_t index = 0; index < entries.size(); ++index) {
    EXPECT_EQ(entries[index].modifiedAt, at(cases[index].expected)) << cases[index].name;
  }
}

TEST(ProviderSnapshotScanListing, DiskIdentityNamesTheVolumeInodeAndBirth) {
  TemporaryFolder folder;
  writeFile(folder / "root" / "file", "x");
  auto scan = session();
  const auto context = *scan.makeRootContext(folder / "root");

  struct stat info {};
  ::lstat((folder / "root" / "file").c_str(), &info);
  const auto identity = ProviderSnapshotScanSession::fileSystemIdentity(folder / "root" / "file", context);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->key, "VOLUME-1:" + std::to_string(info.st_ino));
  EXPECT_FALSE(ProviderSnapshotScanSession::fileSystemIdentity(folder / "root" / "gone", context));

  FileStatus mounted;
  mounted.device = context.device + 1;
  mounted.inode = 77;
  mounted.birth = FileTimestamp{1700000000, 5};
  EXPECT_EQ(ProviderSnapshotScanSession::fileSystemIdentity(mounted, context),
            (FileSystemIdentity{"dev" + std::to_string(context.device + 1) + ":77", "1700000000.5"}));
  mounted.birth = FileTimestamp{1714558830, 500000000};
  EXPECT_EQ(ProviderSnapshotScanSession::fileSystemIdentity(mounted, context)->birth, "1714558830.500000000");
  mounted.inode = 0;
  EXPECT_FALSE(ProviderSnapshotScanSession::fileSystemIdentity(mounted, context));
}

TEST(ProviderSnapshotScanListing, UnreadableFoldersAsAnOrdinaryUser) {
  TemporaryFolder folder;
  const auto root = folder / "root";
  writeFile(root / "open.txt", "x");
  writeFile(root / "locked" / "secret.txt", "x");
  writeFile(root / "searchless" / "child.txt", "x");
  std::filesystem::create_directory(root / "searchless" / "inner");
  ::chmod(folder.path().c_str(), 0755);
  ::chmod((root / "locked").c_str(), 0700);      // others may not even list it
  ::chmod((root / "searchless").c_str(), 0744);  // others may list it but reach nothing inside

  const auto answer = runWithoutPrivileges([&] {
    auto scan = session();
    const auto context = *scan.makeRootContext(root);
    std::vector<std::string> notRead;
    std::string text = "tree: " + paths(*scan.collectRecursive(context, root, {}, &notRead));
    text += " | not read:";
    for (const auto& unread : notRead) text += " " + unread;
    text += " | skipped: " + skips(scan.skippedItems());
    text += " | locked listing: " +
            std::string(scan.collectListing(context, root / "locked", {"locked"}) ? "some" : "none");
    text +=
        " | locked tree: " + std::string(scan.collectRecursive(context, root / "locked", {"locked"}) ? "some" : "none");
    // Its names come, but not one entry's status: nothing of it is known.
    text += " | searchless listing: " +
            std::string(scan.collectListing(context, root / "searchless", {"searchless"}) ? "some" : "none");
    return text;
  });
  if (!answer) GTEST_SKIP() << "cannot drop root privileges here, so every folder stays readable";
  EXPECT_EQ(*answer,
            "tree: locked,open.txt,searchless | not read: locked searchless | skipped: "
            " | locked listing: none | locked tree: none | searchless listing: none");
}

TEST(ProviderSnapshotScanListing, NamesThatAreNotTextAreSkippedAsUnreadable) {
  TemporaryFolder folder;
  const auto root = folder / "root";
  writeFile(root / "bad\xFFname" / "inside.txt", "x");
  writeFile(root / "good.txt", "x");
  auto scan = session();
  const auto entries = scan.collectRecursive(*scan.makeRootContext(root), root, {});
  EXPECT_EQ(paths(*entries), "good.txt");
  EXPECT_EQ(skips(scan.skippedItems()), "bad\xEF\xBF\xBDname unreadableAttributes POSIX 84");
}

TEST(ProviderSnapshotScanListing, PipesAndSocketsAreSkippedNotExportedAsEmptyFiles) {
  TemporaryFolder folder;
  const auto root = folder / "root";
  writeFile(root / "sub" / "file.txt", "x");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root / "sub" / "pipe").c_str(), 0600), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = (root / "sock").string();
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  // The walk follows the disk's order; the listing sorts.
  const auto sortedSkips = [](std::vector<ProviderSnapshotSkippedItem> items) {
    std::sort(items.begin(), items.end(), [](const auto& l, const auto& r) { return l.relativePath < r.relativePath; });
    return skips(items);
  };
  auto tree = session();
  const auto walked = tree.collectRecursive(*tree.makeRootContext(root), root, {});
  EXPECT_EQ(walked->size(), 2u);
  EXPECT_EQ(paths(*walked).find("pipe"), std::string::npos);
  EXPECT_EQ(sortedSkips(tree.skippedItems()),
            "pipe contentUnreadable not a regular file or folder;sock contentUnreadable not a regular file or "
            "folder;sub/pipe contentUnreadable not a regular file or folder");
  auto level = session();
  EXPECT_EQ(paths(*level.collectListing(*level.makeRootContext(root), root, {})), "sub");
  EXPECT_EQ(skips(level.skippedItems()),
            "pipe contentUnreadable not a regular file or folder;sock contentUnreadable not a regular file or folder");
  ::close(listener);
}

TEST(ProviderSnapshotScanListing, DescribesErrorsByDomainAndCode) {
  EXPECT_EQ(ProviderSnapshotScanSession::describe(std::error_code(ENOENT, std::generic_category())), "POSIX 2");
  try {
    try {
      throw std::system_error(EIO, std::generic_category(), "read");
    } catch (...) {
      std::throw_with_nested(std::system_error(EACCES, std::generic_category(), "open"));
    }
  } catch (const std::exception& error) {
    EXPECT_EQ(ProviderSnapshotScanSession::describe(error), "POSIX 13 (POSIX 5)");
  }
  // An underlying error that is no std::exception is still shown, not dropped.
  try {
    try {
      throw 5;
    } catch (...) {
      std::throw_with_nested(std::system_error(EACCES, std::generic_category(), "open"));
    }
  } catch (const std::exception& error) {
    EXPECT_EQ(ProviderSnapshotScanSession::describe(error), "POSIX 13 (exception 0)");
  }
}

}  // namespace provider_snapshot_scan_listing_test
}  // namespace kestrova
