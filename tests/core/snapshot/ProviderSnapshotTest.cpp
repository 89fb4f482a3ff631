/*
 * These tests pin how a provider snapshot is built, ordered, encoded and read back. A shared
 * builder makes single items, and a second one assembles the snapshot whose encoding must equal
 * the fixture file byte for byte. Most coding tests start from that pair: they compare the two
 * encoders with the fixture, or edit its text and check how decoding reacts. The ordering tests
 * build their own item lists and judge the result by item ID, so that ties between equal names
 * stay visible.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <random>

#include "SnapshotTestSupport.h"
#include "core/snapshot/ProviderDisplayOrder.h"
#include "core/snapshot/ProviderSnapshot.h"
#include "core/snapshot/ProviderSnapshotFormat.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace provider_snapshot_test {

using namespace snapshot_test;
using Reason = ProviderSnapshotSkippedItem::Reason;

// Serves both as the expected output of the encoders and as the base text that the damage tests
// edit, so changing its layout also affects the snippets searched for below.
const std::filesystem::path fixtureFile =
    std::filesystem::path(KESTROVA_FIXTURES_DIR) / "snapshot" / "provider-snapshot.json";

// Builds a live, synced, empty item of generation 1 under "root-docs". Tests then overwrite just
// the fields they care about. A parent of nullopt makes a top item, and the default date is
// 2024-04-30T08:00:00Z.
ProviderItemSnapshot item(const std::string& id, std::optional<std::string> parent, const std::string& name,
                          ItemKind kind, Date modifiedAt = at(1714464000)) {
  return ProviderItemSnapshot{.itemID = ItemID(id),
                              .parentID = parent ? std::optional<ItemID>(ItemID(*parent)) : std::nullopt,
                              .rootID = RootID("root-docs"),
                              .name = name,
                              .kind = kind,
                              .size = 0,
                              .modifiedAt = modifiedAt,
                              .contentHash = std::nullopt,
                              .cachedContentPath = std::nullopt,
                              .generation = SyncGeneration(1),
                              .deletedAt = std::nullopt,
                              .syncState = SyncState::synced};
}

// The document of the golden file, handed to make() in a scrambled order.
ProviderSnapshot goldenSnapshot() {
  // The parser returns an optional. Dereferencing it relies on these literal dates being valid, so
  // keep them well formed when editing.
  auto rootItem =
      item("item-root", std::nullopt, "Documents", ItemKind::folder, *dates::parseISO8601("2024-04-30T08:00:00Z"));
  auto notes = item("item-notes", "item-root", "Notes", ItemKind::folder, *dates::parseISO8601("2024-04-30T09:15:00Z"));
  notes.generation = SyncGeneration(2);
  // This item fills in the content hash and cached path that the others leave empty, and its
  // quoted name exercises string escaping.
  auto report = item("item-report", "item-root", "Report \"final\".pdf", ItemKind::file,
                     *dates::parseISO8601("2024-04-30T09:16:40Z"));
  report.size = 5;
  report.contentHash = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  report.cachedContentPath = "contents/item-report.bin";
  report.generation = SyncGeneration(3);
  report.syncState = SyncState::materialized;
  // The deletion date turns this item into a tombstone: it is still stored and encoded, but
  // children() leaves it out.
  auto old = item("item-old", "item-notes", "old.txt", ItemKind::file, *dates::parseISO8601("2024-04-01T00:00:00Z"));
  old.size = 12;
  old.generation = SyncGeneration(4);
  old.deletedAt = dates::parseISO8601("2024-05-01T10:00:00Z");
  // The 99 is deliberately wrong: two skipped entries are passed along, and their number must win.
  // After sorting, the items stand as Documents, old.txt, Notes, report, because the parent
  // "item-notes" sorts before "item-root". Other tests rely on these positions.
  return ProviderSnapshot::make(*dates::parseISO8601("2024-05-01T10:20:30Z"),
                                {ProviderRootSnapshot{RootID("root-docs"), ItemID("item-root"), "Documents"}},
                                {report, notes, old, rootItem}, 0, 99,
                                std::vector<ProviderSnapshotSkippedItem>{
                                    {RootID("root-docs"), "Notes/shortcut", Reason::symbolicLink, std::nullopt},
                                    {RootID("root-docs"), "secret.txt", Reason::contentUnreadable, "POSIX 13"}});
}

TEST(ProviderSnapshot, EncodesTheGoldenFileByteForByteAndReadsItBack) {
  const ProviderSnapshot snapshot = goldenSnapshot();
  EXPECT_EQ(snapshot.skippedItemCount, 2);  // the list decides, not the count passed in
  const std::string golden = readFile(fixtureFile);
  EXPECT_EQ(Json::encode(snapshot, providerSnapshotFormat()), golden);
  EXPECT_EQ(snapshot.encoded(), golden);  // the item-by-item writer of the file
  EXPECT_EQ(Json::decode<ProviderSnapshot>(golden, providerSnapshotFormat()), snapshot);

  // A plain root item carries exactly eight keys.
  const JsonValue encoded = encodeJson(snapshot.items.front(), providerSnapshotFormat());
  // The front item is Documents, since items without a parent sort first. Of the twelve item
  // fields its parent, hash, cached path and deletion date are empty, which leaves eight: empty
  // optionals are omitted, not written as null.
  EXPECT_EQ(encoded.asObject().size(), 8u);
}

// The target lies two levels below the temporary folder and does not exist yet, so write() has to
// create the directories itself.
TEST(ProviderSnapshot, WritesIntoANewDirectoryAndLoadsWhatWasWritten) {
  TemporaryFolder folder;
  const auto directory = ProviderSnapshot::directory(folder / "state");
  EXPECT_EQ(directory, folder / "state" / "ProviderSnapshot");
  // Has to run before the write below. A missing snapshot is reported as a system error, not as an
  // empty snapshot or a JSON error.
  EXPECT_THROW(ProviderSnapshot::load(directory), std::system_error);

  ProviderSnapshot snapshot = goldenSnapshot();
  // Adds fractions of a second that the file format cannot hold. 10:20:30.75 is written as
  // 10:20:30, so the file still equals the fixture, and what is loaded equals the normalized
  // snapshot, not the one in memory.
  snapshot.generatedAt += std::chrono::milliseconds(750);
  snapshot.items[1].modifiedAt += std::chrono::microseconds(1);
  snapshot.write(directory);
  EXPECT_EQ(readFile(directory / "provider-snapshot.json"), readFile(fixtureFile));
  EXPECT_EQ(ProviderSnapshot::load(directory), snapshot.normalizedForPersistence());
  EXPECT_EQ(snapshot.normalizedForPersistence(), goldenSnapshot());
}

// Each case swaps one valid snippet of the fixture for an invalid one and expects a JsonError, so
// a failure can be traced to that single change.
TEST(ProviderSnapshot, LoadRefusesDocumentsOutsideTheFormat) {
  const std::string golden = readFile(fixtureFile);
  const struct {
    const char* what;
    std::string from;
    std::string to;
  } cases[] = {
      {"fractional date", "\"2024-05-01T10:20:30Z\"", "\"2024-05-01T10:20:30.5Z\""},
      {"unknown reason", "\"symbolicLink\"", "\"hardLink\""},
      {"unknown kind", "\"kind\" : \"folder\"", "\"kind\" : \"alias\""},
      {"unknown state", "\"materialized\"", "\"downloaded\""},
      {"empty item ID", "\"item-report\"", "\"\""},
      {"missing required key", "\"unavailableRootCount\" : 0", "\"unavailableRoots\" : 0"},
      {"generation as a bare number", "\"generation\" : {\n        \"value\" : 1\n      }", "\"generation\" : 1"},
  };
  for (const auto& c : cases) {
    std::string text = golden;
    const auto at = text.find(c.from);
    // Guards the test itself: if the fixture's spacing or content changes and a snippet is no
    // longer found, the test stops here and names the case, before replace() is called with an
    // invalid position.
    ASSERT_NE(at, std::string::npos) << c.what;
    // Replaces the first occurrence only; later ones, such as further folders, stay valid.
    text.replace(at, c.from.size(), c.to);
    EXPECT_THROW(Json::decode<ProviderSnapshot>(text, providerSnapshotFormat()), JsonError) << c.what;
  }
  // Both forms of the slash read alike, extra keys are ignored, and a list absent stays absent.
  std::string relaxed = golden;
  // 15 is the length of the escaped text as it stands in the file, counting the backslash.
  relaxed.replace(relaxed.find("Notes\\/shortcut"), 15, "Notes/shortcut");
  // Also 15 characters, quotes included. The replacement puts the original key back after the new
  // one, so nothing required goes missing.
  relaxed.replace(relaxed.find("\"schemaVersion\""), 15, "\"futureKey\" : true,\n  \"schemaVersion\"");
  EXPECT_EQ(Json::decode<ProviderSnapshot>(relaxed, providerSnapshotFormat()), goldenSnapshot());
}

TEST(ProviderSnapshot, SkippedCountComesFromTheListWhenThereIsOne) {
  // Three identical entries: the count is the length of the list, with no merging of duplicates.
  const std::vector<ProviderSnapshotSkippedItem> three(3,
                                                       {RootID("root-docs"), "a", Reason::missingParent, std::nullopt});
  EXPECT_EQ(ProviderSnapshot::make(at(0), {}, {}, 0, 7, three).skippedItemCount, 3);
  const ProviderSnapshot withoutList = ProviderSnapshot::make(at(0), {}, {}, 0, 7, std::nullopt);
  EXPECT_EQ(withoutList.skippedItemCount, 7);
  // An absent list leaves out its key altogether. The search cannot hit "skippedItemCount" by
  // mistake, because that key has no "s" after "Item".
  EXPECT_EQ(Json::encode(withoutList, providerSnapshotFormat()).find("skippedItems"), std::string::npos);
  EXPECT_EQ(withoutList.encoded(), Json::encode(withoutList, providerSnapshotFormat()));  // no items at all
}

TEST(ProviderSnapshot, SyncAnchorAndPersistedDates) {
  ProviderSnapshot snapshot = goldenSnapshot();
  // This is 2024-05-01T10:20:30.75Z, the golden date plus 750 ms.
  snapshot.generatedAt = Date(std::chrono::microseconds(1'714'558'830'750'000));
  EXPECT_EQ(snapshot.syncAnchorText(), "snapshot-1-1714558830.75-4");
  // The anchor is built from the date held in memory, fraction included. The same snapshot
  // therefore has a different anchor once its dates are reduced to whole seconds, so compare
  // anchors only between snapshots in the same form.
  EXPECT_EQ(snapshot.normalizedForPersistence().syncAnchorText(), "snapshot-1-1714558830.0-4");
  EXPECT_EQ(textOf(snapshot.syncAnchor()), snapshot.syncAnchorText());
  // Encoding drops the fraction by itself; callers need not normalize first.
  EXPECT_NE(Json::encode(snapshot, providerSnapshotFormat()).find("\"2024-05-01T10:20:30Z\""), std::string::npos);

  // Rounding is toward minus infinity, also before 1970.
  EXPECT_EQ(ProviderSnapshot::persistedDate(Date(std::chrono::microseconds(-500'000))), at(-1));
  // 1.999999 s becomes 1, and above -0.5 s becomes -1, where plain truncation would give 0. Whole
  // seconds stay unchanged, so applying the rounding twice does no harm.
  EXPECT_EQ(ProviderSnapshot::persistedDate(Date(std::chrono::microseconds(1'999'999))), at(1));
  EXPECT_EQ(ProviderSnapshot::persistedDate(at(-3)), at(-3));
}

TEST(ProviderSnapshot, LookupsAndChildren) {
  ProviderSnapshot snapshot = goldenSnapshot();
  EXPECT_EQ(snapshot.item(ItemID("item-notes"))->name, "Notes");
  // An unknown ID gives a null pointer, so callers must check before using the result.
  EXPECT_EQ(snapshot.item(ItemID("item-nothing")), nullptr);
  // The last item is the report. Its copy keeps the ID and is appended directly to the list,
  // bypassing make().
  auto twin = snapshot.items.back();
  twin.name = "second";
  snapshot.items.push_back(twin);
  EXPECT_EQ(snapshot.item(twin.itemID)->name, "Report \"final\".pdf");  // the first occurrence

  const auto names = [](const std::vector<ProviderItemSnapshot>& items) {
    std::vector<std::string> out;
    for (const auto& one : items) out.push_back(one.name);
    return out;
  };
  EXPECT_EQ(names(snapshot.children(std::nullopt)), std::vector<std::string>{"Documents"});
  // Unlike the lookup by ID, children() does not stop at the first match: both items sharing an ID
  // are listed.
  EXPECT_EQ(names(snapshot.children(ItemID("item-root"))),
            (std::vector<std::string>{"Notes", "Report \"final\".pdf", "second"}));
  EXPECT_TRUE(snapshot.children(ItemID("item-notes")).empty());  // only a tombstone lives there
}

// The parentless item comes first, then parent "p-a", then "p-b". Within "p-b" the package "Alpha"
// precedes the folder "zeta", so packages do not rank behind folders, and both precede the files.
TEST(ProviderSnapshot, DisplayOrderGroupsByParentThenFoldersThenNames) {
  const auto sorted = ProviderSnapshot::make(
      at(0), {},
      {item("i1", "p-b", "File 10", ItemKind::file), item("i2", "p-b", "file 9", ItemKind::file),
       item("i3", "p-b", "zeta", ItemKind::folder), item("i4", "p-b", "Alpha", ItemKind::package),
       item("i5", "p-a", "b", ItemKind::file), item("i6", std::nullopt, "root", ItemKind::folder),
       item("i7", "p-b", "FILE 9", ItemKind::file)},
      0, 0, std::nullopt);
  std::vector<std::string> ids;
  for (const auto& one : sorted.items) ids.push_back(one.itemID.rawValue());
  // Digits by value and case ignored ("file 9" and "FILE 9" tie and keep their order).
  EXPECT_EQ(ids, (std::vector<std::string>{"i6", "i5", "i4", "i3", "i2", "i7", "i1"}));
}

// The partial scan's shortcut: only the changed items are sorted and merged into the settled rest.
// Whatever the split, the answer must be the full sort's, ties (by position) included.
TEST(ProviderSnapshot, DisplayOrderOfAMostlySortedListIsTheFullSortsOrder) {
  // The third and fourth parents are the same visible text, once with a precomposed accent and
  // once with a combining one, to probe how the ordering compares them.
  const std::vector<std::string> parents{"p-a", "p-b", "p-\u00e9", "p-e\u0301", "p-z"};
  // Few names for sixty items, several differing only in case, so that ties are frequent.
  const std::vector<std::string> names{"File 10", "file 9", "FILE 9", "alpha", "\u00c9t\u00e9", "ete", "b", "B", "z 2"};
  // The fixed seed repeats the same draws on every run, so a failing round can be reproduced.
  std::mt19937 random(5);
  std::vector<ProviderItemSnapshot> base;
  for (int index = 0; index < 60; ++index) {
    // The first test wins: index 28 is divisible by both 4 and 7 and becomes a folder, while index
    // 7 becomes a package.
    const ItemKind kind = index % 4 == 0 ? ItemKind::folder : index % 7 == 0 ? ItemKind::package : ItemKind::file;
    base.push_back(item("i" + std::to_string(index), parents[random() % parents.size()], names[random() % names.size()], kind));
  }
  const auto idsOf = [](const std::vector<ProviderItemSnapshot>& items) {
    std::vector<std::string> ids;
    for (const auto& one : items) ids.push_back(one.itemID.rawValue());
    return ids;
  };
  // Ordering moves the items around in their own list: each must come out once, whole.
  const auto asSet = [&](const std::vector<ProviderItemSnapshot>& items) {
    std::vector<std::string> ids = idsOf(items);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  const std::vector<ProviderItemSnapshot> sorted = ProviderDisplayOrder::sortedForProviderDisplay(base);
  EXPECT_EQ(asSet(sorted), asSet(base));
  // Sorting a sorted list must change nothing, ties included.
  EXPECT_EQ(ProviderDisplayOrder::sortedForProviderDisplay(sorted), sorted);

  for (int round = 0; round < 40; ++round) {
    // A sorted list with some items changed in place and some new ones at the end, as a partial
    // scan assembles it; every tenth round also breaks the settled order, which forces a full sort.
    std::vector<ProviderItemSnapshot> items = sorted;
    // One flag per item: true claims that the item still stands in correct order relative to the
    // other settled ones.
    std::vector<bool> settled(items.size(), true);
    for (std::size_t index = 0; index < items.size(); ++index) {
      if (random() % 5 != 0) continue;
      // The flag is cleared even if the new name happens to equal the old one; unsettled means
      // "may have moved", not "has changed".
      settled[index] = false;
      items[index].name = names[random() % names.size()];
      if (random() % 2 == 0) items[index].parentID = ItemID(parents[random() % parents.size()]);
    }
    // Appends zero to five new items, each with its own false flag, so the two lists keep equal
    // length.
    for (int added = 0, count = static_cast<int>(random() % 6); added < count; ++added) {
      items.push_back(item("n" + std::to_string(round) + "-" + std::to_string(added), parents[random() % parents.size()],
                           names[random() % names.size()], ItemKind::file));
      settled.push_back(false);
    }
    // Rounds 9, 19, 29 and 39 swap the ends yet flag both as settled. The flags now make a false
    // claim, and the result must still be right.
    if (round % 10 == 9) {
      std::swap(items.front(), items.back());
      settled.front() = settled.back() = true;
    }
    const auto merged = ProviderDisplayOrder::sortedForProviderDisplay(items, settled);
    // Compares IDs, not names: two tied items in the wrong order would look the same by name.
    EXPECT_EQ(idsOf(merged), idsOf(ProviderDisplayOrder::sortedForProviderDisplay(items))) << "round " << round;
    EXPECT_EQ(asSet(merged), asSet(items)) << "round " << round;
  }
}

// provider-snapshot.json is written and read item by item; both ways must agree byte for byte and
// failure for failure with coding the document as one tree.
TEST(ProviderSnapshot, ItemByItemCodingAgreesWithTheWholeTreeCoder) {
  const JsonFormat format = providerSnapshotFormat();
  // Mixes quotes, slashes, backslashes, control characters and non-ASCII text, all of which both
  // writers must escape alike. The date is the start of 2100, beyond a signed 32-bit count of
  // seconds.
  auto odd = item("item-\u00e9/\"x\"", "p\\q", "line\nbreak\t\x01 \u65e5\u672c/\u00e9", ItemKind::file, at(4102444800));
  // The largest 64-bit value would lose digits if either coder passed it through a double.
  odd.size = std::numeric_limits<std::int64_t>::max();
  odd.generation = SyncGeneration(std::numeric_limits<std::int64_t>::max());
  odd.contentHash = "";
  odd.cachedContentPath = "contents/a\\/b.bin";
  // Beside the golden document: one with no items and an empty but present skipped list, and one
  // dated a day before 1970 with no skipped list. Reading back must keep the empty list distinct
  // from the absent one.
  const std::vector<ProviderSnapshot> documents{
      goldenSnapshot(),
      ProviderSnapshot::make(at(0), {}, {}, 0, 0, std::vector<ProviderSnapshotSkippedItem>{}),
      ProviderSnapshot::make(at(-86'400),
                             {ProviderRootSnapshot{RootID("r/\u00e9"), ItemID("item-root"), "\u00c9t\u00e9 \"docs\""}},
                             {odd, item("item-root", std::nullopt, "{}", ItemKind::folder)},
                             std::numeric_limits<std::int64_t>::max(), 0, std::nullopt),
  };
  for (const auto& document : documents) {
    const std::string text = document.encoded();
    EXPECT_EQ(text, Json::encode(document, format));
    EXPECT_EQ(ProviderSnapshot::decode(text), document);
  }

  // Turns a read into comparable text: the re-encoded document on success, or the error kind and
  // message on failure. Two readers agree only if both match. Exceptions other than JsonError are
  // not caught and fail the test.
  const auto outcome = [](const std::function<ProviderSnapshot()>& read) {
    try {
      return "read " + read().encoded();
    } catch (const JsonError& error) {
      return "failed " + std::to_string(static_cast<int>(error.kind())) + " " + error.what();
    }
  };
  const std::string golden = readFile(fixtureFile);
  // Takes the text by value, so the golden text stays intact and edits can be chained.
  const auto changedIn = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const auto changed = [&](const std::string& from, const std::string& to) { return changedIn(golden, from, to); };
  // Covers bad items, double faults, wrong types for the list, repeated keys and a top level that
  // is no object. Renaming the original array to "other" keeps the JSON well formed. In the cut
  // text the edit already saves 7 characters, so 33 are removed from the end.
  const std::string damaged[] = {
      changed("\"kind\" : \"folder\"", "\"kind\" : \"alias\""),
      changed("\"item-report\"", "\"\""),
      changed("\"generation\" : {\n        \"value\" : 1\n      }", "\"generation\" : 1"),
      // A damaged item and a fault that the tree decoder meets first: the missing version, the cut text.
      changedIn(changed("\"kind\" : \"folder\"", "\"kind\" : \"alias\""), "\"schemaVersion\"", "\"schemaVersions\""),
      changed("\"kind\" : \"folder\"", "\"kind\" : 3").substr(0, golden.size() - 40),
      changed("\"items\" : [", "\"items\" : null, \"other\" : ["),
      changed("\"items\" : [", "\"items\" : {}, \"other\" : ["),
      changed("\"roots\" : [", "\"items\" : [], \"roots\" : ["),  // a repeated key: the last one counts
      changed("\"roots\" : [", "\"items\" : [7], \"roots\" : ["),
      "[]",
  };
  // The tree decoder is the reference, so no expected message is spelled out. An input may also be
  // readable, in which case both must yield the same document.
  for (const auto& text : damaged) {
    EXPECT_EQ(outcome([&] { return ProviderSnapshot::decode(text); }),
              outcome([&] { return Json::decode<ProviderSnapshot>(text, format); }))
        << text;
  }
}

}  // namespace provider_snapshot_test
}  // namespace kestrova
