/*
 * Drives an item index over a real SQLite file in a scratch folder and checks what its read view
 * answers: key-ordered pages, records, paths, crawl status, and the verdicts on new names and
 * moves. Rows are put straight into the index by the test support's insert helpers, then looked at
 * inside a reading, which hands the body a view. Changes go through write() between readings, so a
 * later reading shows their effect. The last test opens the same database file twice with
 * different served folders, to tell what is stored from what is answered.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "IndexTestSupport.h"
#include "core/v3/V3Error.h"
#include "core/v3/V3ErrorDetail.h"

namespace kestrova {
namespace index_view_test {

using indextest::configurationFor;
using indextest::insertFile;
using indextest::insertFolder;
using indextest::insertRow;
using indextest::NewRow;
using indextest::rowOf;
using indextest::ScratchFolder;

// Each test gets a fresh scratch folder with an index serving one folder, "Root". The helpers
// split the work the way the index does: read() for questions asked of a view, rename() for a
// change made under write().
class IndexViewTest : public ::testing::Test {
 protected:
  // The index is configured from paths inside folder_, so folder_ has to be built first; the
  // declaration order below sees to that, not the order written here.
  IndexViewTest() : index_(configurationFor(folder_ / "index.sqlite", {folder_.folder("Root")})) {}

  std::int64_t root() const { return index_.roots()[0].rowID; }

  // Whatever the body returns is passed on, so a test can take plain values such as names or rows
  // out of a reading and compare them afterwards. The view itself is a reference meant for the
  // body and is not kept.
  template <class Body>
  auto read(Body&& body) {
    return index_.reading([&](IndexView& view, const IndexReadState&) { return body(view); });
  }

  std::vector<std::string> names(const std::vector<IndexItemRow>& rows) {
    std::vector<std::string> result;
    for (const auto& row : rows) result.push_back(row.name);
    return result;
  }

  // Every child of `parent`, fetched `pageSize` rows at a time with cursors made the way a list
  // answer makes them.
  std::vector<std::string> pageThrough(std::int64_t parent, std::int64_t pageSize) {
    std::vector<std::string> all;
    std::optional<V3CursorPosition> after;
    const std::string scope = V3CursorCodec::listScope(ItemID("item-scope"));
    // The bound turns a cursor that never advances into a failed test instead of a hang. The
    // largest folder paged here has nine rows, so even one row at a time stays far below it.
    for (int pages = 0; pages < 100; ++pages) {
      const auto rows = read([&](IndexView& view) { return view.keysetPage(parent, after, pageSize); });
      for (const auto& row : rows) all.push_back(row.name);
      // A page shorter than asked for is the last one. When the rows divide evenly there is one
      // more, empty page: nine rows at nine a page take two reads. Past this line the page is
      // full, and as every page size used is at least 1, rows.back() below exists.
      if (static_cast<std::int64_t>(rows.size()) < pageSize) return all;
      // The position goes through the codec and back rather than being passed on directly, so a
      // key too long for a cursor is cut here as it would be for a client. Scope and epoch must be
      // the same in make and open.
      const V3Cursor cursor = index_.codec().make(scope, index_.epoch(), rows.back().sortKey, rows.back().rowID);
      after = index_.codec().open(cursor, scope, index_.epoch());
    }
    ADD_FAILURE() << "paging did not end";
    return all;
  }

  // Name and sort key are written together, since pages follow the stored key: a new name with the
  // old key would leave the row at its old place. The row id stays, which is what lets a cursor
  // made earlier still point at this row.
  void rename(std::int64_t rowID, const std::string& name, V3ItemKind kind) {
    index_.write([&] {
      index_.writer().run("UPDATE items SET name = ?, sort_key = ? WHERE rowid = ?",
                          {name, V3SortKey::make(name, kind), rowID});
    });
  }

  // Must stay above index_: members are built in this order and destroyed in reverse, so the
  // folder outlives the database open inside it.
  ScratchFolder folder_;
  SQLiteItemIndex index_;
};

TEST_F(IndexViewTest, PagesThroughAFolderInSortKeyOrder) {
  const auto folder = insertFolder(index_, root(), "Mixed", 0);
  // Inserted out of order on purpose, so row ids cannot produce the expected order by themselves.
  // They decide between equal keys alone: "note" went in before "Note", and "Apple.txt" before
  // "apple.txt".
  for (const char* name : {"banana.txt", "Apple.txt", "zeta", "note", "Note", "apple.txt"})
    insertFile(index_, folder, name);
  for (const char* name : {"Zoo", "alpha"}) insertFolder(index_, folder, name);
  insertRow(index_, folder, NewRow{.name = "Bundle.app", .kind = V3ItemKind::package});

  // Folders and packages first, then files; folded names; equal keys ("Apple.txt"/"apple.txt" and
  // "note"/"Note") by row id, also across a page boundary.
  const std::vector<std::string> expected = {"alpha",      "Bundle.app", "Zoo",  "Apple.txt", "apple.txt",
                                             "banana.txt", "note",       "Note", "zeta"};
  // Sizes 2 and 4 both end a page on "Apple.txt", the fourth row, so the next must start at
  // "apple.txt" with the same key; a cursor comparing keys alone would skip it. Size 9 fills one
  // page exactly and needs an empty second one, and 50 takes everything in a single short page.
  for (const std::int64_t pageSize : {1, 2, 4, 9, 50}) EXPECT_EQ(pageThrough(folder, pageSize), expected) << pageSize;

  // An extra filter with its own values narrows the same order.
  const auto files = read([&](IndexView& view) {
    // The limit counts rows that pass the filter: the three folders and packages at the front do
    // not use up the page of three.
    return view.keysetPage(folder, std::nullopt, 3, "kind = ?", {IndexItemRow::kindCode(V3ItemKind::file)});
  });
  EXPECT_EQ(names(files), (std::vector<std::string>{"Apple.txt", "apple.txt", "banana.txt"}));

  // Without a parent the page runs over the whole table.
  const auto whole = read([&](IndexView& view) { return view.keysetPage(std::nullopt, std::nullopt, 3); });
  // "alpha" and "Bundle.app" lie inside "Mixed" and still come before it: the order is by key over
  // all rows, not by depth in the tree.
  EXPECT_EQ(names(whole), (std::vector<std::string>{"alpha", "Bundle.app", "Mixed"}));
}

// A folder's page reads one range of one index that holds every column, never the table and never
// a sort of the folder's rows, so its cost does not grow with the folder.
TEST_F(IndexViewTest, AFolderPageIsOneRangeOfACoveringIndex) {
  // The position need not belong to a stored row, because EXPLAIN QUERY PLAN describes the query
  // without running it. Both shapes are checked, the first page without a position and a later
  // page with one.
  const V3CursorPosition exact{.sortKey = V3SortKey::make("m", V3ItemKind::file), .rowID = 40};
  for (const auto& after : {std::optional<V3CursorPosition>(), std::optional<V3CursorPosition>(exact)}) {
    const std::string plan = read([&](IndexView& view) {
      const auto query = view.keysetQuery(root(), after, 1001);
      std::string text;
      // Column 3 of SQLite's query plan rows is the readable detail text; the columns before it
      // are numbers. Returning true asks for the next row, so the text gathers the whole plan.
      view.database().query("EXPLAIN QUERY PLAN " + query.sql, query.values, [&](const IndexRow& row) {
        text += row.text(3) + "\n";
        return true;
      });
      return text;
    });
    // The expected text stops right after the parent term, so it fits both the first page and a
    // resumed one, whose plan may add a bound on the key.
    EXPECT_NE(plan.find("SEARCH items USING COVERING INDEX items_page (parent_rowid=?"), std::string::npos) << plan;
    // SQLite reports a sort it has to do itself as a temporary B-tree, so its absence shows that
    // the rows come out of the index already in order.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
}

TEST_F(IndexViewTest, ResumesAfterCutKeysExactlyOrFromThePrefix) {
  const auto folder = insertFolder(index_, root(), "Long", 0);
  const std::string stem(200, 'n');  // sort keys longer than a cursor carries whole
  std::vector<std::int64_t> rows;
  // The four names differ in their last character alone, beyond what a cut cursor carries, so the
  // prefix by itself cannot tell which of them was reached.
  for (const char* suffix : {"1", "2", "3", "4"}) rows.push_back(insertFile(index_, folder, stem + suffix));
  // At one row a page every cursor in this folder is a cut one. Restarting at the prefix each time
  // would give "1" again and again, and the count would not be four.
  EXPECT_EQ(pageThrough(folder, 1).size(), 4u);

  const std::string scope = V3CursorCodec::listScope(ItemID("item-scope"));
  const IndexItemRow second = rowOf(index_, rows[1]);
  const V3CursorPosition cut = index_.codec().open(
      index_.codec().make(scope, index_.epoch(), second.sortKey, second.rowID), scope, index_.epoch());
  ASSERT_TRUE(cut.sortKeyIsPrefix);
  const auto after = [&](const V3CursorPosition& position) {
    return names(read([&](IndexView& view) { return view.keysetPage(folder, position, 10); }));
  };
  // The second row still has the key the cursor was made from, so its place is known exactly and
  // neither "1" nor "2" comes again.
  EXPECT_EQ(after(cut), (std::vector<std::string>{stem + "3", stem + "4"}));

  // Renamed since the cursor was made: the digest no longer matches, so the page restarts at the
  // prefix and repeats rows rather than skipping any.
  rename(rows[1], stem + "9", V3ItemKind::file);
  EXPECT_EQ(after(cut), (std::vector<std::string>{stem + "1", stem + "3", stem + "4", stem + "9"}));

  // Gone since: the same restart.
  index_.write([&] { index_.deleteSubtree(rows[1]); });
  EXPECT_EQ(after(cut).size(), 3u);

  // An uncut cursor whose row is gone still resumes strictly after its (key, row id).
  const auto shortRow = insertFile(index_, folder, "b");
  // Read before the row is deleted, since its key and row id are needed afterwards to build the
  // position by hand.
  const IndexItemRow shortItem = rowOf(index_, shortRow);
  insertFile(index_, folder, "c");
  index_.write([&] { index_.deleteSubtree(shortRow); });
  EXPECT_EQ(after(V3CursorPosition{.sortKey = shortItem.sortKey, .rowID = shortItem.rowID}),
            (std::vector<std::string>{"c", stem + "1", stem + "3", stem + "4"}));
}

TEST_F(IndexViewTest, BuildsRecordsFromRows) {
  // No listing time is given here, unlike for the two folders below. That is what separates a
  // folder whose content is not known yet from one known to be empty.
  const auto unlisted = insertFolder(index_, root(), "Unlisted");
  const auto listed = insertFolder(index_, root(), "Listed", 1'700'000'000);
  const auto full = insertFolder(index_, root(), "Full", 1'700'000'000);
  insertFile(index_, full, "a.txt");
  insertFile(index_, full, "b.txt");
  const auto file = insertRow(index_, full, NewRow{.name = "c.txt", .size = 12});

  read([&](IndexView& view) {
    const auto unlistedRecord = view.record(*view.row(unlisted));
    // Unknown, not zero: a folder never listed must not be shown as empty. "Listed" below, with a
    // listing time and no children, does give 0.
    EXPECT_EQ(unlistedRecord.childCount, std::nullopt);
    EXPECT_EQ(unlistedRecord.folderVersion, V3FolderVersion(view.epoch(), 0));
    EXPECT_EQ(unlistedRecord.parentID, index_.roots()[0].rootItemID);

    EXPECT_EQ(view.record(*view.row(listed)).childCount, 0);
    EXPECT_EQ(view.record(*view.row(full)).childCount, 3);

    const auto fileRecord = view.record(*view.row(file));
    EXPECT_EQ(fileRecord.kind, V3ItemKind::file);
    EXPECT_EQ(fileRecord.size, 12);
    EXPECT_EQ(fileRecord.modifiedAt, 1'700'000'000);
    EXPECT_EQ(fileRecord.childCount, std::nullopt);
    EXPECT_EQ(fileRecord.folderVersion, std::nullopt);
    EXPECT_EQ(fileRecord.parentID, view.row(full)->itemID);

    const auto rootRecord = view.record(*view.row(root()));
    EXPECT_EQ(rootRecord.parentID, std::nullopt);
    EXPECT_EQ(rootRecord.name, "Root");
    // A parent passed in explicitly takes the place of the one looked up, even when it is null:
    // the same file had a parent id a few lines above.
    EXPECT_EQ(view.record(*view.row(file), std::nullopt).parentID, std::nullopt);
    return 0;
  });
}

TEST_F(IndexViewTest, FindsRowsAncestorsAndPaths) {
  const auto a = insertFolder(index_, root(), "a");
  const auto b = insertFolder(index_, a, "b");
  const auto file = insertFile(index_, b, "c.txt");
  read([&](IndexView& view) {
    const auto fileRow = *view.row(file);
    EXPECT_EQ(view.row(fileRow.itemID), fileRow);
    EXPECT_EQ(view.child(b, "c.txt"), fileRow);
    EXPECT_EQ(view.child(b, "C.txt"), std::nullopt);  // exact bytes only
    EXPECT_EQ(view.children(a).size(), 1u);
    EXPECT_EQ(view.itemIDOfRow(std::nullopt), std::nullopt);
    EXPECT_EQ(view.itemIDOfRow(b), view.row(b)->itemID);

    std::vector<std::int64_t> chain;
    for (const auto& ancestor : view.ancestorRows(fileRow)) chain.push_back(ancestor.rowID);
    // Nearest ancestor first and the served root last; the row asked about is not part of its own
    // chain.
    EXPECT_EQ(chain, (std::vector<std::int64_t>{b, a, root()}));

    IndexView::ComponentsCache cache;
    EXPECT_EQ(view.relativeComponents(file, cache), (std::vector<std::string>{"a", "b", "c.txt"}));
    EXPECT_EQ(cache.at(a), std::vector<std::string>{"a"});  // every row on the way is cached
    // The root's path is empty but present, while the unknown row below has none at all. Callers
    // have to keep the two apart.
    EXPECT_EQ(view.relativeComponents(root(), cache), std::vector<std::string>{});
    EXPECT_EQ(view.relativeComponents(999999, cache), std::nullopt);
    EXPECT_EQ(view.url(fileRow), folder_ / "Root/a/b/c.txt");

    EXPECT_EQ(view.folderRow(view.row(b)->itemID).rowID, b);
    try {
      // The line after this one is reached only if nothing was thrown, so a call that wrongly
      // succeeds fails the test as well as one that throws the wrong error.
      view.folderRow(fileRow.itemID);
      ADD_FAILURE() << "a file passed as a folder";
    } catch (const V3Error& failure) {
      EXPECT_EQ(failure, V3Error(V3ErrorCode::notAFolder, fileRow.itemID));
    }
    const ItemID unknown("item-unknown");
    try {
      view.folderRow(unknown);
      ADD_FAILURE();
    } catch (const V3Error& failure) {
      EXPECT_EQ(failure, V3Error::notFound(unknown));
    }
    return 0;
  });

  // A parent chain that does not reach a root gives no path.
  index_.write([&] { index_.writer().run("UPDATE items SET parent_rowid = 424242 WHERE rowid = ?", {a}); });
  read([&](IndexView& view) {
    // A new cache, because one filled before the parent changed could still hold the old path of
    // "a" and hide the break two levels above the file.
    IndexView::ComponentsCache cache;
    EXPECT_EQ(view.relativeComponents(file, cache), std::nullopt);
    try {
      view.url(*view.row(file));
      ADD_FAILURE();
    } catch (const V3Error& failure) {
      EXPECT_EQ(failure.code, V3ErrorCode::internalError);
    }
    return 0;
  });
}

TEST_F(IndexViewTest, ReportsCrawlStateAndCounts) {
  insertFolder(index_, root(), "listed", 1);
  insertFolder(index_, root(), "unlisted");
  insertFile(index_, root(), "file");
  const auto status = [&] { return read([](IndexView& view) { return view.status(); }); };
  // Four items are the root itself, two folders and a file. One folder counts as listed, the one
  // inserted with a listing time; the root has none.
  EXPECT_EQ(status(), (V3IndexStatus{V3IndexState::crawling, 4, 1}));
  index_.write([&] { index_.writer().setMeta("crawl_state", "done"); });
  EXPECT_EQ(status().state, V3IndexState::ready);
  // With no crawl state stored at all the index must count as still crawling, so that an
  // unfinished index is not reported as ready.
  index_.write([&] { index_.writer().run("DELETE FROM meta WHERE key = 'crawl_state'"); });
  EXPECT_EQ(status().state, V3IndexState::crawling);
}

TEST_F(IndexViewTest, ChecksNewNamesAgainstRulesAndSiblings) {
  const auto folder = insertFolder(index_, root(), "Docs", 1);
  const auto report = insertFile(index_, folder, "Report.pdf");
  insertFile(index_, folder, "photos");
  // One proposed name inside "Docs". `excluding` is the row left out when siblings are compared,
  // as for an item being renamed; `expected` without a value means the name is accepted.
  struct Case {
    std::string name;
    V3ItemKind kind;
    std::optional<std::int64_t> excluding;
    std::optional<V3Error> expected;
  };
  using K = V3ItemKind;
  const auto invalid = [](V3NameProblem problem) { return V3Error::nameInvalid(problem); };
  const V3Error exists(V3ErrorCode::nameExists);
  // The kind matters for some rules: "node_modules" is refused for a folder and accepted for a
  // file. It does not matter for a clash, where the folder "Photos" meets the file "photos".
  const Case cases[] = {
      {"", K::file, std::nullopt, invalid(V3NameProblem::empty)},
      {".", K::folder, std::nullopt, invalid(V3NameProblem::dotName)},
      {"..", K::file, std::nullopt, invalid(V3NameProblem::dotName)},
      {"a/b", K::file, std::nullopt, invalid(V3NameProblem::forbiddenCharacter)},
      {std::string(256, 'x'), K::file, std::nullopt, invalid(V3NameProblem::tooLong)},
      {".env", K::file, std::nullopt, invalid(V3NameProblem::hidden)},
      {"node_modules", K::folder, std::nullopt, invalid(V3NameProblem::excluded)},
      {"node_modules", K::file, std::nullopt, std::nullopt},
      {"report.PDF", K::file, std::nullopt, exists},  // case differs only
      {"Photos", K::folder, std::nullopt, exists},    // a folder beside a file of the same name
      {"REPORT.pdf", K::file, report, std::nullopt},  // renaming the item itself
      {"Summary.pdf", K::file, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    read([&](IndexView& view) {
      const IndexItemRow parent = *view.row(folder);
      try {
        view.checkName(c.name, c.kind, parent, c.excluding);
        // Reached when the name was accepted, so an expected error that did not come is reported
        // here, and a wrong or unexpected one in the handler. The name is cut to 20 characters to
        // keep the 256-character case readable.
        EXPECT_EQ(c.expected, std::nullopt) << c.name.substr(0, 20);
      } catch (const V3Error& failure) {
        EXPECT_EQ(std::optional<V3Error>(failure), c.expected) << c.name.substr(0, 20);
      }
      return 0;
    });
  }
}

TEST_F(IndexViewTest, ValidatesMoves) {
  // A, B and C are nested in one another, so C is a descendant of A two levels down. The two
  // reports sit in A and C and differ in case alone, which sets up the name clash.
  const auto folderA = insertFolder(index_, root(), "A", 1);
  const auto folderB = insertFolder(index_, folderA, "B", 1);
  const auto folderC = insertFolder(index_, folderB, "C", 1);
  const auto report = insertFile(index_, folderA, "Report.pdf");
  insertFile(index_, folderC, "report.pdf");
  const auto id = [&](std::int64_t rowID) { return rowOf(index_, rowID).itemID; };
  const ItemID rootItem = index_.roots()[0].rootItemID;
  const ItemID unknown("item-unknown");

  struct Case {
    const char* label;
    ItemID item;
    ItemID destination;
    std::string name;
    std::optional<V3Error> expected;
  };
  // Moves within the same folder must pass even though the folder already holds that name: the
  // clash would be with the moved item itself. "REPORT.PDF" into C is refused because there the
  // match is another row.
  const Case cases[] = {
      {"unknown item", unknown, id(folderA), "x", V3Error::notFound(unknown)},
      {"root item", rootItem, id(folderA), "x", V3Error(V3ErrorCode::conflict, rootItem, "rootItem")},
      {"unknown destination", id(report), unknown, "x", V3Error::notFound(unknown)},
      {"into a file", id(folderB), id(report), "x", V3Error(V3ErrorCode::notAFolder, id(report))},
      {"into itself", id(folderA), id(folderA), "A", V3Error(V3ErrorCode::conflict, id(folderA), "cycle")},
      {"into a descendant", id(folderA), id(folderC), "A", V3Error(V3ErrorCode::conflict, id(folderA), "cycle")},
      {"name taken", id(report), id(folderC), "REPORT.PDF", V3Error(V3ErrorCode::nameExists)},
      {"bad name", id(report), id(folderB), ".x", V3Error::nameInvalid(V3NameProblem::hidden)},
      {"same place, same name", id(report), id(folderA), "Report.pdf", std::nullopt},
      {"same place, other case", id(report), id(folderA), "REPORT.pdf", std::nullopt},
      {"up the tree", id(folderC), rootItem, "C", std::nullopt},
  };
  for (const auto& c : cases) {
    read([&](IndexView& view) {
      try {
        // The answer is the moved item's row first, then the destination's; both are checked
        // against the ids asked for, so a swapped pair would show.
        const auto [item, destination] = view.validateMove(c.item, c.destination, c.name);
        EXPECT_EQ(c.expected, std::nullopt) << c.label;
        EXPECT_EQ(item.itemID, c.item) << c.label;
        EXPECT_EQ(destination.itemID, c.destination) << c.label;
      } catch (const V3Error& failure) {
        EXPECT_EQ(std::optional<V3Error>(failure), c.expected) << c.label;
      }
      return 0;
    });
  }
}

TEST(IndexViewServedRoots, RowsOfARootNoLongerServedStayInTheFileButOutOfEveryAnswer) {
  ScratchFolder folder;
  const auto database = folder / "index.sqlite";
  const auto kept = folder.folder("Kept");
  const auto dropped = folder.folder("Dropped");
  std::int64_t droppedFolder = 0, keptFile = 0;
  // Kept as plain text so the ids outlive the first index and can be asked for again from the
  // second.
  std::string droppedItem, droppedRootItem;
  {
    // Lives to the end of this block, so the first index is closed before the second opens the
    // same database file.
    SQLiteItemIndex index(configurationFor(database, {kept, dropped}));
    keptFile = insertFile(index, index.roots()[0].rowID, "kept.txt");
    insertFolder(index, index.roots()[0].rowID, "other", 1);
    droppedFolder = insertFolder(index, index.roots()[1].rowID, "secret", 1);
    insertFile(index, droppedFolder, "secret.txt");
    droppedItem = rowOf(index, droppedFolder).itemID.rawValue();
    droppedRootItem = index.roots()[1].rootItemID.rawValue();
  }
  SQLiteItemIndex index(configurationFor(database, {kept}));
  index.reading([&](IndexView& view, const IndexReadState&) {
    EXPECT_EQ(view.row(droppedFolder), std::nullopt);
    EXPECT_EQ(view.row(ItemID(droppedItem)), std::nullopt);
    EXPECT_EQ(view.row(ItemID(droppedRootItem)), std::nullopt);
    EXPECT_THROW(view.folderRow(ItemID(droppedItem)), V3Error);
    // Paging below an unserved folder gives an empty page rather than an error, although
    // "secret.txt" is still stored under it.
    EXPECT_EQ(view.keysetPage(droppedFolder, std::nullopt, 10).size(), 0u);
    EXPECT_EQ(view.children(droppedFolder).size(), 0u);
    EXPECT_EQ(view.itemIDOfRow(droppedFolder), std::nullopt);
    std::vector<std::string> everything;
    for (const auto& row : view.keysetPage(std::nullopt, std::nullopt, 100)) everything.push_back(row.name);
    EXPECT_EQ(everything, (std::vector<std::string>{"Kept", "other", "kept.txt"}));
    EXPECT_EQ(view.status().itemCount, 3);
    // "other" alone: "secret" was inserted with a listing time too, but lies under the root no
    // longer served.
    EXPECT_EQ(view.status().listedFolderCount, 1);
    EXPECT_THROW(view.validateMove(view.row(keptFile)->itemID, ItemID(droppedItem), "x"), V3Error);
    return 0;
  });
  // The rows themselves are still there.
  std::lock_guard guard(index.lock());
  const auto stored =
      index.writer().first("SELECT COUNT(*) FROM items", {}, [](const IndexRow& row) { return row.integer(0); });
  // Two roots, "kept.txt", "other", "secret" and "secret.txt": twice what the view counted, so
  // opening with fewer roots deleted nothing.
  EXPECT_EQ(stored, 6);
  // A row of an unserved root has no place on disk to answer with.
  const auto raw = index.writer().first("SELECT " + std::string(IndexItemRow::columns) + " FROM items WHERE rowid = ?",
                                        {droppedFolder}, [](const IndexRow& row) { return IndexItemRow::read(row); });
  try {
    index.url(*raw);
    ADD_FAILURE();
  } catch (const V3Error& failure) {
    // The error names the item asked about, not the root that is no longer served.
    EXPECT_EQ(failure, V3Error(V3ErrorCode::rootUnavailable, ItemID(droppedItem)));
  }
}

}  // namespace index_view_test
}  // namespace kestrova
