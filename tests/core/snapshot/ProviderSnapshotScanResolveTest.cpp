/*
 * Checks which item ID each entry of a walked folder tree receives from
 * ProviderSnapshotScanSession, given what the previous snapshot and the stored disk identities
 * say. A table of cases runs against real temporary folders: the tree is built, the earlier state
 * is made to match it, the session walks and resolves, and the IDs are compared by path. Other
 * tests feed hand-made entries to one session to follow its fallback IDs, ask which known folders
 * still exist, and request a stop before or during resolving. A session remembers the IDs it has
 * claimed, so the order of resolve calls on one session matters.
 */
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <stop_token>
#include <tuple>
#include <unordered_set>

#include "SnapshotTestSupport.h"
#include "core/snapshot/ProviderItemIdentity.h"
#include "core/snapshot/ProviderSnapshotExportError.h"
#include "core/snapshot/ProviderSnapshotScanSession.h"
#include "platform/process/ExitMemory.h"

namespace kestrova {
namespace provider_snapshot_scan_resolve_test {

using namespace snapshot_test;

// One case of the resolve table: a tree on disk, what the previous pass left (items by relative
// path, identity entries by the path of the object they are keyed on) and the IDs expected.
struct ResolveCase {
  const char* what;
  std::vector<std::string> files;                              // relative paths; a trailing "/" makes a folder
  std::vector<std::pair<std::string, std::string>> hardLinks;  // new path, existing path
  bool hasPrevious = true;
  // A parent must stand before its children here, because runCase looks up the parent's ID while
  // it adds the child.
  std::vector<std::tuple<std::string, std::string, ItemKind>> previousItems;  // path, ID, kind
  // The birth has three forms: "" is replaced by the birth time read from disk, so it matches; a
  // literal such as "1.5" is stored as it stands, to play a reused inode; nullopt stores no birth
  // at all.
  std::vector<std::tuple<std::string, std::string, std::optional<std::string>>>
      identities;  // path, ID, birth ("" = actual)
  // The answer the scope predicate gives for any previous item; false makes the session refuse
  // claims by path.
  bool scopeAdmitsAll = true;
  // "new" stands for an ID found neither in previousItems nor in identities. A fresh ID cannot be
  // predicted, so the table can't name it.
  std::map<std::string, std::string> expected;  // path -> ID, or "new" for a fresh ID
};

// Fills the fields these tests don't vary with fixed values. The parent is always set, so callers
// reset it for a root item.
ProviderItemSnapshot item(const std::string& id, const ItemID& parent, const RootID& rootID, const std::string& name,
                          ItemKind kind) {
  return ProviderItemSnapshot{.itemID = ItemID(id),
                              .parentID = parent,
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

// Builds the tree first, because the identity entries are keyed on what the disk reports for the
// files just made. The previous snapshot and those entries then go to a second session, whose
// answers are compared with the table.
void runCase(const ResolveCase& c) {
  SCOPED_TRACE(c.what);
  TemporaryFolder folder;
  const auto root = folder / "root";
  std::filesystem::create_directory(root);
  for (const auto& path : c.files) {
    if (path.ends_with("/")) {
      std::filesystem::create_directories(root / path);
    } else {
      writeFile(root / path, "contents of " + path);
    }
  }
  // Links come after the files since the existing path must be there. Both names then lead to one
  // inode and so to one disk key.
  for (const auto& [link, existing] : c.hardLinks) std::filesystem::create_hard_link(root / existing, root / link);

  const RootID rootID = ProviderItemIdentity::rootID(root.string());
  const ItemID rootItemID = ProviderItemIdentity::rootItemID(rootID);
  std::optional<ProviderSnapshot> previous;
  if (c.hasPrevious) {
    previous.emplace();
    previous->items.push_back(item(rootItemID.rawValue(), rootItemID, rootID, "root", ItemKind::folder));
    previous->items.front().parentID.reset();
    // The empty path stands for the root, so a top-level item finds its parent by the same lookup
    // as a nested one.
    std::map<std::string, ItemID> idByPath{{"", rootItemID}};
    for (const auto& [path, id, kind] : c.previousItems) {
      // For "sub/moved.txt" the slash is at 3, giving parent "sub" and name "moved.txt"; "x.txt"
      // has none, giving parent "" and the whole path as name.
      const auto slash = path.rfind('/');
      const std::string parentPath = slash == std::string::npos ? "" : path.substr(0, slash);
      const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
      // at() throws if the parent's path was not listed earlier in the case.
      previous->items.push_back(item(id, idByPath.at(parentPath), rootID, name, kind));
      idByPath.emplace(path, ItemID(id));
    }
  }

  ProviderItemIdentityState identity;
  // Used just to get a root context for reading disk identities, so the session under test starts
  // with nothing done on it.
  ProviderSnapshotScanSession probe(ProviderScanFileSystem{}, ProviderSnapshotExportOptions::lazyContents, "/x", at(0),
                                    std::nullopt, {});
  const auto probeContext = *probe.makeRootContext(root);
  for (const auto& [path, id, birth] : c.identities) {
    const auto disk = ProviderSnapshotScanSession::fileSystemIdentity(root / path, probeContext);
    ASSERT_TRUE(disk) << path;
    // The key joins the root's ID and the disk key with "|". Two hard links have the same disk
    // key, so a second entry for the same inode would replace the first.
    identity.entries.insert_or_assign(
        rootID.rawValue() + "|" + disk->key,
        ProviderItemIdentityState::Entry{ItemID(id), birth && birth->empty() ? disk->birth : birth, 3});
  }

  ProviderSnapshotScanSession session(ProviderScanFileSystem{}, ProviderSnapshotExportOptions::lazyContents, "/x",
                                      at(0), previous, identity);
  const auto context = *session.makeRootContext(root);
  const auto entries = *session.collectRecursive(context, root, {});
  // The predicate ignores the item and gives one answer for the whole case.
  const auto ids = session.resolve(entries, context, [&](const ProviderItemSnapshot&) { return c.scopeAdmitsAll; });
  // IDs come back in the order of the entries. The loop below pairs them by index, so a difference
  // in length has to end the case here.
  ASSERT_EQ(ids.size(), entries.size());

  // IDs from the identity entries count as known even when the previous snapshot lacks them. If
  // "item-ghost" were wrongly taken, it would show under its own name and not pass as "new".
  std::set<std::string> known{rootItemID.rawValue()};
  for (const auto& [path, id, kind] : c.previousItems) known.insert(id);
  for (const auto& [path, id, birth] : c.identities) known.insert(id);
  std::map<std::string, std::string> actual;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const std::string& id = ids[index].rawValue();
    actual[entries[index].relativePath] = known.contains(id) ? id : "new";
    // An ID handed out must also be recorded as claimed, or a later entry could receive it again.
    EXPECT_TRUE(session.claimed().contains(ids[index]));
  }
  EXPECT_EQ(actual, c.expected);
  // The map above shows each fresh ID as "new", so two entries given the same fresh ID would look
  // right there. This count tells them apart.
  EXPECT_EQ(std::unordered_set<ItemID>(ids.begin(), ids.end()).size(), ids.size()) << "two entries share an ID";
}

TEST(ProviderSnapshotScanResolve, KeepsIdentitiesThroughRenamesMovesAndReplacements) {
  // In the hard link case both names have the disk key stored with "item-h2". Entry h1 comes first
  // and takes that ID by its key, although its path belonged to "item-h1". For h2 the key and the
  // old path both lead to "item-h2", which is now claimed, so it gets a new ID.
  const ResolveCase cases[] = {
      {.what = "first scan ever: every entry gets a new ID",
       .files = {"a.txt", "dir/"},
       .hasPrevious = false,
       .expected = {{"a.txt", "new"}, {"dir", "new"}}},
      {.what = "a rename keeps the ID through the identity file",
       .files = {"renamed.txt"},
       .previousItems = {{"old.txt", "item-a", ItemKind::file}},
       .identities = {{"renamed.txt", "item-a", ""}},
       .expected = {{"renamed.txt", "item-a"}}},
      {.what = "A moved away and B created in its place: A keeps its ID, B gets a new one",
       .files = {"sub/", "sub/moved.txt", "x.txt"},
       .previousItems = {{"x.txt", "item-a", ItemKind::file}, {"sub", "item-sub", ItemKind::folder}},
       .identities = {{"sub/moved.txt", "item-a", ""}, {"sub", "item-sub", ""}},
       .expected = {{"sub", "item-sub"}, {"sub/moved.txt", "item-a"}, {"x.txt", "new"}}},
      {.what = "two hard links: the first takes the stored ID, the second cannot share it",
       .files = {"h1"},
       .hardLinks = {{"h2", "h1"}},
       .previousItems = {{"h1", "item-h1", ItemKind::file}, {"h2", "item-h2", ItemKind::file}},
       .identities = {{"h1", "item-h2", ""}},
       .expected = {{"h1", "item-h2"}, {"h2", "new"}}},
      {.what = "an inode reused by a file of another birth time is not the old item",
       .files = {"f.txt"},
       .previousItems = {{"g.txt", "item-old", ItemKind::file}},
       .identities = {{"f.txt", "item-old", "1.5"}},
       .expected = {{"f.txt", "new"}}},
      {.what = "no stored birth: the key alone decides",
       .files = {"f.txt"},
       .previousItems = {{"g.txt", "item-old", ItemKind::file}},
       .identities = {{"f.txt", "item-old", std::nullopt}},
       .expected = {{"f.txt", "item-old"}}},
      {.what = "a stored ID the previous snapshot does not hold is not taken",
       .files = {"f.txt"},
       .previousItems = {{"g.txt", "item-g", ItemKind::file}},
       .identities = {{"f.txt", "item-ghost", ""}},
       .expected = {{"f.txt", "new"}}},
      {.what = "without a previous snapshot the identity file alone decides",
       .files = {"f.txt"},
       .hasPrevious = false,
       .identities = {{"f.txt", "item-kept", ""}},
       .expected = {{"f.txt", "item-kept"}}},
      {.what = "a stored ID of another kind is not taken",
       .files = {"dir/"},
       .previousItems = {{"file", "item-file", ItemKind::file}},
       .identities = {{"dir", "item-file", ""}},
       .expected = {{"dir", "new"}}},
      {.what = "a file copied over keeps the ID by its path",
       .files = {"doc.txt"},
       .previousItems = {{"doc.txt", "item-doc", ItemKind::file}},
       .expected = {{"doc.txt", "item-doc"}}},
      {.what = "siblings that differ only in case or normalisation keep their own IDs",
       .files = {"a.txt", "A.txt", "Caf\xC3\xA9", "Cafe\xCC\x81"},
       .previousItems = {{"a.txt", "item-lower", ItemKind::file},
                         {"A.txt", "item-upper", ItemKind::file},
                         {"Caf\xC3\xA9", "item-composed", ItemKind::file},
                         {"Cafe\xCC\x81", "item-decomposed", ItemKind::file}},
       .expected = {{"a.txt", "item-lower"},
                    {"A.txt", "item-upper"},
                    {"Caf\xC3\xA9", "item-composed"},
                    {"Cafe\xCC\x81", "item-decomposed"}}},
      {.what = "a file replaced by a folder of the same name is new",
       .files = {"thing/"},
       .previousItems = {{"thing", "item-thing", ItemKind::file}},
       .expected = {{"thing", "new"}}},
      {.what = "a path claim outside the scope is refused",
       .files = {"doc.txt"},
       .previousItems = {{"doc.txt", "item-doc", ItemKind::file}},
       .scopeAdmitsAll = false,
       .expected = {{"doc.txt", "new"}}},
  };
  // Each case has its own folder and sessions, so no claim carries over. A fatal assertion ends
  // that runCase call and the loop goes on.
  for (const auto& c : cases) runCase(c);
}

TEST(ProviderSnapshotScanResolve, PathIDsStepAsideFromClaimedAndMismatchedIDs) {
  const RootID rootID("root-r");
  const ItemID pathID = ProviderItemIdentity::legacyPathItemID(rootID, "p");
  const ItemID firstStep = ProviderItemIdentity::collisionItemID(pathID, 1);
  // The chain builds on the step before it: the second step is derived from firstStep and the
  // number 2, not from pathID.
  const ItemID secondStep = ProviderItemIdentity::collisionItemID(firstStep, 2);

  ProviderSnapshot previous;
  // The parent "x" is not an item of this snapshot. What counts here is the item's ID, which
  // equals the path ID of "same", and its kind.
  previous.items.push_back(item(ProviderItemIdentity::legacyPathItemID(rootID, "same").rawValue(), ItemID("x"), rootID,
                                "s", ItemKind::file));
  // Its ID is the path ID of "other", but it is a folder, while the entry resolved below is a
  // file.
  previous.items.push_back(item(ProviderItemIdentity::legacyPathItemID(rootID, "other").rawValue(), ItemID("x"), rootID,
                                "o", ItemKind::folder));
  // One session serves all the calls below, so each sees the claims of those before it. Reordering
  // them would change the expected IDs.
  ProviderSnapshotScanSession session(ProviderScanFileSystem{}, ProviderSnapshotExportOptions::lazyContents, "/x",
                                      at(0), previous, {});
  ScanRootContext context{.url = "/r",
                          .path = "/r",
                          .components = {"/", "r"},
                          .rootID = rootID,
                          .rootItemID = ItemID("item-r"),
                          .displayName = "r"};
  // With no disk identity, an entry cannot be matched through the identity state.
  const auto entryAt = [](const std::string& path, ItemKind kind) {
    return ScannedEntry{.url = "/r/" + path,
                        .relativePath = path,
                        .parentRelativePath = "",
                        .name = path,
                        .kind = kind,
                        .size = 0,
                        .modifiedAt = at(0),
                        .identity = std::nullopt,
                        .depth = 1};
  };
  // Refuses every claim by path, which leaves the path ID and its collision steps.
  const auto admitNone = [](const ProviderItemSnapshot&) { return false; };

  // Without a disk identity: the path ID; then, claimed, the chain of collision steps.
  EXPECT_EQ(session.resolve({entryAt("p", ItemKind::file)}, context, admitNone), std::vector<ItemID>{pathID});
  // The call before claimed pathID, so the same entry moves on to the first step; the third call
  // finds both taken and gets the second.
  EXPECT_EQ(session.resolve({entryAt("p", ItemKind::file)}, context, admitNone), std::vector<ItemID>{firstStep});
  EXPECT_EQ(session.resolve({entryAt("p", ItemKind::file)}, context, admitNone), std::vector<ItemID>{secondStep});
  // A path ID naming a previous item of the same kind is reused; of another kind, it steps aside.
  EXPECT_EQ(session.resolve({entryAt("same", ItemKind::file)}, context, admitNone),
            std::vector<ItemID>{ProviderItemIdentity::legacyPathItemID(rootID, "same")});
  // Nothing has claimed this ID yet. It is passed over because the previous item that bears it is
  // a folder, so the file gets collision step 1.
  const ItemID otherPathID = ProviderItemIdentity::legacyPathItemID(rootID, "other");
  EXPECT_EQ(session.resolve({entryAt("other", ItemKind::file)}, context, admitNone),
            std::vector<ItemID>{ProviderItemIdentity::collisionItemID(otherPathID, 1)});
}

// A folder counts as known and existing when the previous snapshot records it as a folder and the
// disk has a folder there now. Each false case breaks one of these conditions, and the last breaks
// both.
TEST(ProviderSnapshotScanResolve, KnownExistingFoldersAreFoldersBothThenAndNow) {
  TemporaryFolder folder;
  const auto root = folder / "root";
  std::filesystem::create_directories(root / "kept");
  std::filesystem::create_directories(root / "package");
  writeFile(root / "now-a-file", "x");
  const RootID rootID = ProviderItemIdentity::rootID(root.string());
  const ItemID rootItemID = ProviderItemIdentity::rootItemID(rootID);
  ProviderSnapshot previous;
  previous.items = {item(rootItemID.rawValue(), rootItemID, rootID, "root", ItemKind::folder),
                    item("item-kept", rootItemID, rootID, "kept", ItemKind::folder),
                    item("item-gone", rootItemID, rootID, "gone", ItemKind::folder),
                    item("item-pkg", rootItemID, rootID, "package", ItemKind::package),
                    item("item-was", rootItemID, rootID, "now-a-file", ItemKind::folder)};
  // item() gave the root itself as parent; a root item has none.
  previous.items.front().parentID.reset();
  ProviderSnapshotScanSession session(ProviderScanFileSystem{}, ProviderSnapshotExportOptions::lazyContents, "/x",
                                      at(0), previous, {});
  const auto context = *session.makeRootContext(root);
  // The empty relative path means the root itself.
  EXPECT_TRUE(session.isKnownExistingFolder("", context));
  EXPECT_TRUE(session.isKnownExistingFolder("kept", context));
  EXPECT_FALSE(session.isKnownExistingFolder("gone", context));
  // The disk has a folder at this path, but the previous snapshot recorded a package, so the kind
  // then is what decides.
  EXPECT_FALSE(session.isKnownExistingFolder("package", context));
  EXPECT_FALSE(session.isKnownExistingFolder("now-a-file", context));
  EXPECT_FALSE(session.isKnownExistingFolder("never", context));
}

// Giving IDs to a large first scan's entries takes seconds, so a stop is heard there too.
TEST(ProviderSnapshotScanResolve, AStopRequestedAfterTheWalkIsHeardBeforeAnyIDIsGiven) {
  TemporaryFolder folder;
  const auto root = folder / "root";
  writeFile(root / "a", "x");
  writeFile(root / "b", "y");
  std::stop_source stop;
  ProviderSnapshotScanSession session(ProviderScanFileSystem{}, ProviderSnapshotExportOptions::lazyContents, "/x",
                                      at(0), std::nullopt, {}, stop.get_token());
  const auto context = *session.makeRootContext(root);
  const auto entries = *session.collectRecursive(context, root, {});
  // Shows that the walk finished with both files before the stop, so the exception below comes
  // from resolving.
  ASSERT_EQ(entries.size(), 2u);
  stop.request_stop();
  EXPECT_THROW(session.resolve(entries, context, [](const ProviderItemSnapshot&) { return true; }),
               ProviderSnapshotExportError);
  // Also shows that making the context and walking claimed no ID on this path.
  EXPECT_TRUE(session.claimed().empty());
}

// Stopped while it gives IDs, a first scan in an ending process leaves the entries it walked to
// the process's end: freed one by one, a million of them kept a stopping agent waiting a second.
TEST(ProviderSnapshotScanResolve, AStopWhileIDsAreGivenLeavesTheWalkedEntriesToAnEndingProcess) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator replaces the C library's, whose count this reads";
#elif !defined(__GLIBC__)
  GTEST_SKIP() << "the count of bytes in use is the C library allocator's";
#else
  constexpr std::size_t files = 2000;
  const std::string longName(120, 'n');  // each entry holds it in its path, relative path and name
  TemporaryFolder folder;
  const auto root = folder / "root";
  // The number keeps the names distinct. At most 124 characters, they stay within the usual limit
  // of 255 bytes for a file name.
  for (std::size_t file = 0; file < files; ++file) writeFile(root / (longName + std::to_string(file)), "");

  // The switch is for the whole process and cannot be turned back, so the scan runs in a child.
  const pid_t child = fork();
  // Past this point child is a real process ID in the parent; waiting on -1 would mean waiting for
  // any child.
  ASSERT_GE(child, 0);
  // The child's assertions would not reach the parent's test result, so it collects its findings
  // as bits and reports them as its exit status.
  if (child == 0) {
    ExitMemory::leaveFromNowOn();
    std::stop_source stop;
    ProviderSnapshotScanSession session(ProviderScanFileSystem{}, ProviderSnapshotExportOptions::lazyContents, "/x",
                                        at(0), std::nullopt, {}, stop.get_token());
    // The root's item is claimed before the walk; a second ID is given only while resolving.
    int checksAfterTheStop = 0;
    // Counting comes before requesting, so the check that requests the stop is not counted itself.
    // Any check after it would be, which shows that the scan went on.
    session.setStopCheckObserver([&] {
      if (stop.stop_requested()) ++checksAfterTheStop;
      // Two claims are the root's item and the first entry's ID, so the stop falls after the walk
      // with nearly all entries still waiting for an ID.
      if (session.claimed().size() == 2) stop.request_stop();
    });
    // The allocator counts blocks it maps separately, as it does for large ones, in hblkhd and not
    // in uordblks. A big array of entries could be missed without the sum.
    const auto inUse = [] { return ::mallinfo2().uordblks + ::mallinfo2().hblkhd; };
    const std::size_t before = inUse();
    int failures = 0;
    try {
      (void)session.fullScan({root});
      failures |= 1;
    } catch (const ProviderSnapshotExportError&) {
    }
    if (!stop.stop_requested() || checksAfterTheStop != 0) failures |= 2;
    // The counts are unsigned. With 100 bytes in use now and 150 before, min gives 100 and the
    // result is 0 instead of wrapping to a huge number.
    const std::size_t kept = inUse() - std::min(inUse(), before);
    // The three long strings of each entry need at least 2000 * 3 * 120 = 720000 bytes. Less than
    // that still in use means entries were freed.
    if (kept < files * 3 * longName.size()) failures |= 4;
    // Leaves without running destructors or exit handlers, so the child neither frees the session
    // nor cleans up the folder, which the parent still holds, nor returns into the test runner.
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit status has a meaning only after a normal exit; a child killed by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  // 1: the scan went through; 2: the stop was not heard at the check that requested it (or
  // never requested); 4: the walked entries were freed.
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

}  // namespace provider_snapshot_scan_resolve_test
}  // namespace kestrova
