/*
 * Exercises the read calls of a SQLite item index against a real database in a scratch folder. The
 * fixture opens an index with one root; its helpers create items, follow a listing page by page
 * and read the table directly, so answers can be compared with stored rows. Replies are cut by an
 * entry limit or a budget, and a client goes on from a cursor, or from an anchor made of the index
 * epoch and a change number. The randomized test joins both, replaying the change feed over pages
 * read while the folder was changing. The last test reopens one database with fewer roots.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "IndexMutationTestSupport.h"
#include "IndexTestSupport.h"
#include "core/v3/V3Error.h"
#include "core/v3/V3ErrorDetail.h"
#include "core/v3/V3Protocol.h"

namespace kestrova {
namespace index_read_operations_test {

using indextest::changeEpoch;
using indextest::configurationFor;
using indextest::create;
using indextest::insertFile;
using indextest::insertFolder;
using indextest::markListed;
using indextest::move;
using indextest::remove;
using indextest::replace;
using indextest::rowOf;
using indextest::ScratchFolder;

// A budget far larger than these tests' answers, so that only the entry limit can cut a reply.
constexpr std::int64_t unlimited = 1 << 30;

class IndexReadOperations : public ::testing::Test {
 protected:
  // Starts from a root already marked as listed, because a folder that was never listed is handed
  // to the folder lister first, and no lister is set here.
  IndexReadOperations()
      : index_(configurationFor(folder_ / "index.sqlite", {folder_.folder("Root")})),
        root_(index_.roots()[0].rootItemID) {
    markListed(index_, index_.roots()[0].rowID);
  }

  ItemID folder(const ItemID& parent, const std::string& name) {
    return create(index_, parent, name, V3ItemKind::folder).itemID;
  }
  ItemID file(const ItemID& parent, const std::string& name) { return create(index_, parent, name).itemID; }
  // The position just after the latest change: asking the feed from here gives no changes until
  // something else is written.
  V3Anchor anchor() { return V3Anchor(index_.epoch(), index_.highWater()); }

  // Every page of a folder's listing with the given page size and budget.
  std::vector<V3ListResponse> pages(const ItemID& folderID, std::int64_t limit, std::int64_t budget,
                                    const std::function<void()>& betweenPages = {}) {
    std::vector<V3ListResponse> result;
    V3ListRequest request{.folderID = folderID, .cursor = std::nullopt, .limit = limit};
    // The cap turns a cursor chain that never ends into a test failure instead of a hang.
    for (int page = 0; page < 10'000; ++page) {
      result.push_back(index_.list(request, budget));
      if (!result.back().nextCursor) return result;
      request.cursor = result.back().nextCursor;
      // Runs only when another page is due, so whatever the callback changes is always followed by
      // at least one more page, and nothing changes after the last one.
      if (betweenPages) betweenPages();
    }
    ADD_FAILURE() << "paging did not end";
    return result;
  }

  // The folder's children straight from the table.
  std::set<std::string> childrenOf(const ItemID& folderID) {
    std::set<std::string> ids;
    // The lock is held for the whole query on the writer connection and released on return, so a
    // caller can go on to change the index.
    std::lock_guard guard(index_.lock());
    index_.writer().query("SELECT item_id FROM items WHERE parent_rowid = (SELECT rowid FROM items WHERE item_id = ?)",
                          {folderID.rawValue()}, [&](const IndexRow& row) {
                            ids.insert(row.text(0));
                            return true;
                          });
    return ids;
  }

  static std::vector<std::string> namesOf(const std::vector<V3ItemRecord>& records) {
    std::vector<std::string> names;
    for (const auto& record : records) names.push_back(record.name);
    return names;
  }

  // Declaration order matters: the folder must exist before the index opens its database in it and
  // must outlive the index, and root_ is read from the open index. Members are built in this order
  // and destroyed in reverse.
  ScratchFolder folder_;
  SQLiteItemIndex index_;
  ItemID root_;
};

// Passes only when the call throws a V3Error equal to the expected one. An exception of another
// type is not caught here and fails the test through the framework.
void expectV3Error(const std::function<void()>& call, const V3Error& expected, const std::string& label) {
  try {
    call();
    ADD_FAILURE() << label << ": no error";
  } catch (const V3Error& error) {
    EXPECT_EQ(error, expected) << label << ": got " << error.what();
  }
}

TEST_F(IndexReadOperations, HelloDescribesTheRootsTheAnchorTheStatusAndTheLimits) {
  file(root_, "a.txt");
  const V3HelloResponse hello = index_.hello();
  EXPECT_EQ(hello.protocolVersion, 1);
  EXPECT_EQ(hello.epoch, index_.epoch());
  // Creating one file in a fresh index is change number 1; setting up the root took no number.
  EXPECT_EQ(hello.anchor, V3Anchor(index_.epoch(), 1));
  ASSERT_EQ(hello.roots.size(), 1u);
  EXPECT_EQ(hello.roots[0].rootID, index_.roots()[0].rootID);
  EXPECT_EQ(hello.roots[0].rootItemID, root_);
  EXPECT_EQ(hello.roots[0].displayName, "Root");
  EXPECT_EQ(hello.roots[0].nameRules, index_.nameRules());
  EXPECT_EQ(hello.roots[0].deleteDisposition, V3DeleteDisposition::originTrash);
  EXPECT_EQ(hello.rootsVersion, 1);
  EXPECT_EQ(hello.index, (V3IndexStatus{V3IndexState::crawling, 2, 1}));
  EXPECT_EQ(hello.limits, V3Limits{});
}

TEST_F(IndexReadOperations, RefusesLimitsAndRequestsItCannotAnswer) {
  const ItemID docs = folder(root_, "Docs");
  const ItemID paper = file(docs, "paper.txt");
  file(docs, "more.txt");
  const V3Limits limits;
  // The same identifier is repeated, so the limit has to count entries as sent, before duplicates
  // are folded.
  const std::vector<ItemID> tooManyIDs(static_cast<std::size_t>(limits.itemsMax + 1), paper);
  const std::vector<V3FolderVersionClaim> tooManyClaims(static_cast<std::size_t>(limits.revalidateMax + 1),
                                                        V3FolderVersionClaim{docs, V3FolderVersion(index_.epoch(), 0)});
  // Builds a call to be run later from the table below. The id, limit and cursor are copied into
  // the inner lambda because the parameters, and temporaries such as the unknown identifier, are
  // gone by the time it runs.
  const auto list = [&](const ItemID& id, std::int64_t limit, std::optional<V3Cursor> cursor = std::nullopt) {
    return [&, id, limit, cursor] { index_.list(V3ListRequest{id, cursor, limit}); };
  };
  // Docs holds two files, so a page of one leaves a cursor. It is valid for Docs, which makes the
  // folder the only thing wrong when it is later used on the root.
  const auto otherFolderCursor = index_.list(V3ListRequest{docs, std::nullopt, 1}).nextCursor;
  ASSERT_TRUE(otherFolderCursor.has_value());

  const V3Error limitExceeded(V3ErrorCode::limitExceeded);
  // Each row pairs a call with the exact error it must raise. Limits are tried just outside their
  // range, at 0 and at the maximum plus one. "PAPER.txt" counts as taken because paper.txt exists
  // and the name rules ignore case here.
  const struct {
    const char* label;
    std::function<void()> call;
    V3Error expected;
  } cases[] = {
      {"list limit 0", list(docs, 0), limitExceeded},
      {"list limit listMax + 1", list(docs, limits.listMax + 1), limitExceeded},
      {"changes limit 0", [&] { index_.changes({anchor(), 0}, unlimited); }, limitExceeded},
      {"changes limit changesMax + 1", [&] { index_.changes({anchor(), limits.changesMax + 1}, unlimited); },
       limitExceeded},
      {"items above itemsMax", [&] { index_.items({tooManyIDs, false}); }, limitExceeded},
      {"revalidate above revalidateMax", [&] { index_.revalidate({tooManyClaims}); }, limitExceeded},
      {"list of an unknown folder", list(ItemID("item-ghost"), 10), V3Error::notFound(ItemID("item-ghost"))},
      {"list of a file", list(paper, 10), V3Error(V3ErrorCode::notAFolder, paper)},
      {"list with another folder's cursor", list(root_, 10, otherFolderCursor), V3Error(V3ErrorCode::cursorInvalid)},
      {"origin of an unknown item", [&] { index_.originURL(ItemID("item-ghost")); },
       V3Error::notFound(ItemID("item-ghost"))},
      {"delete check of a root", [&] { index_.checkDelete(root_); },
       V3Error(V3ErrorCode::conflict, root_, std::string(V3ErrorDetail::rootItem))},
      {"create check of a taken name", [&] { index_.checkCreate(docs, "PAPER.txt", V3ItemKind::file); },
       V3Error(V3ErrorCode::nameExists)},
      {"move check into itself", [&] { index_.checkMove(docs, docs, "Docs"); },
       V3Error(V3ErrorCode::conflict, docs, std::string(V3ErrorDetail::cycle))},
  };
  for (const auto& test : cases) expectV3Error(test.call, test.expected, test.label);

  // The ceilings themselves are accepted.
  EXPECT_NO_THROW(index_.list(V3ListRequest{docs, std::nullopt, limits.listMax}));
  EXPECT_NO_THROW(index_.changes({anchor(), limits.changesMax}, unlimited));
  // Exactly itemsMax copies of one identifier pass, where one more was refused above.
  EXPECT_NO_THROW(index_.items({std::vector<ItemID>(static_cast<std::size_t>(limits.itemsMax), paper), false}));
  EXPECT_EQ(index_.originURL(paper), folder_ / "Root" / "Docs" / "paper.txt");
}

TEST_F(IndexReadOperations, AFullPageCarriesACursorOnlyWhenMoreChildrenFollow) {
  const ItemID docs = folder(root_, "Docs");
  // Created out of order on purpose: the listing must put the folder first and then the files by
  // name, whatever the order of insertion.
  for (const char* name : {"b.txt", "a.txt", "Sub"}) {
    if (std::string(name) == "Sub") {
      folder(docs, name);
    } else {
      file(docs, name);
    }
  }
  // Three children and a limit of three fill the page exactly. No cursor may follow, so a full
  // page alone is not taken as a sign that more is left.
  const auto exact = index_.list(V3ListRequest{docs, std::nullopt, 3});
  EXPECT_EQ(namesOf(exact.items), (std::vector<std::string>{"Sub", "a.txt", "b.txt"}));
  EXPECT_EQ(exact.nextCursor, std::nullopt);
  EXPECT_EQ(exact.folder.itemID, docs);
  EXPECT_EQ(exact.pageAnchor, anchor());

  const auto first = index_.list(V3ListRequest{docs, std::nullopt, 2});
  EXPECT_EQ(namesOf(first.items), (std::vector<std::string>{"Sub", "a.txt"}));
  ASSERT_TRUE(first.nextCursor.has_value());
  // Going on from the cursor after "a.txt" leaves one child for a page of two, and the cursor ends
  // there.
  const auto last = index_.list(V3ListRequest{docs, first.nextCursor, 2});
  EXPECT_EQ(namesOf(last.items), (std::vector<std::string>{"b.txt"}));
  EXPECT_EQ(last.nextCursor, std::nullopt);

  // A rebuilt index has another epoch: cursors of the old one no longer open.
  changeEpoch(index_, "1-00000000000000ff");
  // The same cursor opened a page a moment ago, so the changed epoch is the only reason for it to
  // be refused now.
  expectV3Error([&] { index_.list(V3ListRequest{docs, first.nextCursor, 2}); }, V3Error(V3ErrorCode::cursorInvalid),
                "cursor of an old epoch");
}

TEST_F(IndexReadOperations, ATinyBudgetStillAnswersOneEntryAndTheNextCallGoesOn) {
  const V3Anchor start = anchor();
  const ItemID docs = folder(root_, "Docs");
  const ItemID a = file(docs, "a.txt");
  const ItemID b = file(docs, "b.txt");
  const ItemID c = file(docs, "c.txt");

  std::vector<std::string> listed;
  // A budget of 1 is too small for a record, yet each page must hold one; otherwise a client with
  // a small budget would ask for the same page forever. Three files therefore give three pages.
  for (const auto& page : pages(docs, 1000, 1)) {
    EXPECT_EQ(page.items.size(), 1u);
    for (const auto& record : page.items) listed.push_back(record.name);
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));

  // The first item is answered in spite of the budget, and the others come back as deferred in
  // request order, ready to be asked for again.
  const auto items = index_.items({{a, b, c}, false}, 1);
  EXPECT_EQ(namesOf(items.items), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(items.deferred, (std::vector<ItemID>{b, c}));

  V3Anchor since = start;
  std::vector<ItemID> changed;
  for (int call = 0; call < 10; ++call) {
    // The limit of 100 is out of reach, so it is the budget that cuts each reply to one change.
    const auto page = index_.changes({since, 100}, 1);
    ASSERT_EQ(page.changes.size(), 1u);
    changed.push_back(page.changes[0].itemID);
    // The reply's anchor stops at the last change it carries, not at the high water, so the next
    // call starts right after it and skips nothing.
    EXPECT_EQ(page.anchor.seq, page.changes[0].seq);
    since = page.anchor;
    if (!page.moreComing) break;
  }
  // Four creations give four entries. Adding files to Docs does not bring Docs back into the feed,
  // or it would have moved behind them.
  EXPECT_EQ(changed, (std::vector<ItemID>{docs, a, b, c}));
  EXPECT_EQ(since, anchor());
}

// Records which folders the index asks to have listed and then runs a callback in place of reading
// the disk.
class FakeFolderLister final : public IndexFolderLister {
 public:
  explicit FakeFolderLister(std::function<void(const ItemID&)> onList) : onList_(std::move(onList)) {}
  void listOnDemand(const ItemID& folderID) override {
    // Recorded before the callback runs, so a request is counted even when the callback throws.
    calls.push_back(folderID);
    onList_(folderID);
  }
  std::vector<ItemID> calls;

 private:
  std::function<void(const ItemID&)> onList_;
};

TEST_F(IndexReadOperations, ListsANeverListedFolderOnceBeforePagingIt) {
  // Inserted as a bare row and not marked as listed, which is the state that makes a listing call
  // the lister.
  const std::int64_t unlistedRow = insertFolder(index_, index_.roots()[0].rowID, "Fresh");
  const ItemID unlisted = rowOf(index_, unlistedRow).itemID;
  // Does what a real listing must leave behind: the rows it found, and the folder marked as
  // listed.
  FakeFolderLister lister([&](const ItemID&) {
    insertFile(index_, unlistedRow, "found-on-disk.txt");
    markListed(index_, unlistedRow);
  });
  index_.setFolderLister(&lister);

  EXPECT_EQ(namesOf(index_.list(V3ListRequest{unlisted, std::nullopt, 10}).items),
            (std::vector<std::string>{"found-on-disk.txt"}));
  EXPECT_EQ(index_.list(V3ListRequest{unlisted, std::nullopt, 10}).items.size(), 1u);
  // Two listings but a single call: the second was answered from the table.
  EXPECT_EQ(lister.calls, (std::vector<ItemID>{unlisted}));

  // The lister's refusal reaches the caller unchanged.
  const ItemID other = rowOf(index_, insertFolder(index_, index_.roots()[0].rowID, "Unreadable")).itemID;
  FakeFolderLister refusing([](const ItemID& id) { throw V3Error(V3ErrorCode::rootUnavailable, id); });
  index_.setFolderLister(&refusing);
  expectV3Error([&] { index_.list(V3ListRequest{other, std::nullopt, 10}); },
                V3Error(V3ErrorCode::rootUnavailable, other), "lister failure");
  // The listers are locals of this test while the index belongs to the fixture and lives longer,
  // so the pointer is cleared before they go out of scope.
  index_.setFolderLister(nullptr);
}

// For random folders, page sizes and budgets: the pages hold every child exactly once. With
// changes made between pages, the pages plus the change feed from the first page's anchor up to
// the last page's anchor give exactly the folder as it ends up.
TEST_F(IndexReadOperations, PagesCoverAFolderOnceAndTheFeedCatchesUpWithChangesBetweenPages) {
  // A fixed seed makes a failing trial repeatable, and the trace below names the trial.
  const unsigned seed = 20240611;
  std::mt19937 random(seed);
  const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  // Mixed case and two spellings of an accented letter, "é" and "e" followed by a combining
  // accent, make names that can clash under the name rules without being the same bytes.
  const std::vector<std::string> syllables{"a", "B", "é", "e\u0301", "z", "Report", "-", "1", " ", "ñ"};
  const auto randomName = [&] {
    std::string name;
    for (int count = pick(1, 3); count > 0; --count) name += syllables[static_cast<std::size_t>(pick(0, 9))];
    return name + (pick(0, 1) == 0 ? ".txt" : "");
  };
  // From one entry per page up to a budget that leaves the page limit in charge.
  const std::int64_t budgets[] = {1, 300, 900, 4000, 524288};
  const ItemID elsewhere = folder(root_, "Elsewhere");

  for (int trial = 0; trial < 24; ++trial) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " trial " + std::to_string(trial));
    const ItemID trialFolder = folder(root_, "trial-" + std::to_string(trial));
    std::vector<ItemID> children;
    const auto addChild = [&](const ItemID& parent) -> std::optional<ItemID> {
      try {
        return create(index_, parent, randomName(), pick(0, 3) == 0 ? V3ItemKind::folder : V3ItemKind::file).itemID;
      } catch (const V3Error&) {
        return std::nullopt;  // a name taken under the rules: skip it
      }
    };
    // The count is an upper bound, since clashing names are skipped. It can also be 0, which
    // covers the empty folder.
    for (int count = pick(0, 40); count > 0; --count) addChild(trialFolder);
    for (int count = pick(0, 5); count > 0; --count) addChild(elsewhere);

    // Without changes: each child once.
    std::multiset<std::string> seen;
    for (const auto& page : pages(trialFolder, pick(1, 12), budgets[pick(0, 4)])) {
      for (const auto& record : page.items) seen.insert(record.itemID.rawValue());
    }
    const auto expected = childrenOf(trialFolder);
    EXPECT_EQ(seen, std::multiset<std::string>(expected.begin(), expected.end()));

    // With changes between pages.
    const auto mutateOnce = [&] {
      // Both memberships are read afresh for each change, since the one before may have moved or
      // removed an item.
      const auto inside = childrenOf(trialFolder);
      const auto outside = childrenOf(elsewhere);
      // Needs a set that is not empty: with no elements the upper bound would be -1, below the
      // lower one. The callers below check for that first.
      const auto any = [&](const std::set<std::string>& ids) {
        auto at = ids.begin();
        std::advance(at, pick(0, static_cast<int>(ids.size()) - 1));
        return ItemID(*at);
      };
      try {
        switch (pick(0, 5)) {
          case 0:
            addChild(trialFolder);
            break;
          case 1:
            if (!inside.empty()) {
              const ItemID item = any(inside);
              // Same parent on both sides, so this is a rename. It can carry an item across the
              // cursor, to be seen twice or not at all in the pages.
              move(index_, item, trialFolder, trialFolder, randomName());
            }
            break;
          case 2:
            // An item moved out may already be on an earlier page; only the feed can tell the
            // client to drop it.
            if (!inside.empty()) move(index_, any(inside), trialFolder, elsewhere, randomName());
            break;
          case 3:
            if (!outside.empty()) move(index_, any(outside), elsewhere, trialFolder, randomName());
            break;
          case 4:
            if (!inside.empty()) remove(index_, any(inside), trialFolder);
            break;
          default:
            if (!inside.empty()) {
              const ItemID item = any(inside);
              // Only files are replaced; when a folder is drawn, this round changes nothing.
              if (index_.items({{item}, false}).items.at(0).kind == V3ItemKind::file) replace(index_, item, trialFolder);
            }
        }
      } catch (const V3Error&) {
        // A move onto a taken name is refused and changes nothing; that is part of the mix.
      }
    };
    const auto listing = pages(trialFolder, pick(1, 12), budgets[pick(0, 4)], [&] {
      for (int count = pick(0, 3); count > 0; --count) mutateOnce();
    });

    std::map<std::string, V3ItemRecord> client;
    V3Anchor lastPageAnchor = listing.front().pageAnchor;
    for (const auto& page : listing) {
      // A later page overwrites an earlier one, so an item renamed between pages and listed twice
      // ends up with its newer record.
      for (const auto& record : page.items) client.insert_or_assign(record.itemID.rawValue(), record);
      if (page.pageAnchor.seq > lastPageAnchor.seq) lastPageAnchor = page.pageAnchor;
    }
    // Starts from the first page's anchor, because any later start could miss a change to an item
    // on a page already read. If the listing was a single page, both anchors are equal and the
    // loop does not run.
    V3Anchor since = listing.front().pageAnchor;
    while (since.seq < lastPageAnchor.seq) {
      const auto feed = index_.changes({since, pick(1, 50)}, budgets[pick(0, 4)]);
      ASSERT_FALSE(feed.reset);
      for (const auto& change : feed.changes) {
        if (change.itemID == trialFolder) continue;
        // A change that leaves the item in this folder adds or refreshes it. A deletion, or a
        // parent that is now another folder, drops it; erasing an item the client never held does
        // nothing.
        if (change.op != V3ChangeOp::deleted && change.item && change.item->parentID == trialFolder) {
          client.insert_or_assign(change.itemID.rawValue(), *change.item);
        } else {
          client.erase(change.itemID.rawValue());
        }
      }
      since = feed.anchor;
    }

    // The folder as it stands now, in one page. The check for a cursor makes sure the reference
    // itself is complete.
    const auto now = index_.list(V3ListRequest{trialFolder, std::nullopt, 1000}, unlimited);
    ASSERT_EQ(now.nextCursor, std::nullopt);
    std::map<std::string, V3ItemRecord> truth;
    for (const auto& record : now.items) truth.insert_or_assign(record.itemID.rawValue(), record);
    // Compares whole records and not just identifiers, so an old name or version kept by the
    // client fails too.
    EXPECT_EQ(client, truth);
  }
}

TEST_F(IndexReadOperations, ItemsAnswersEachIdentifierOnceAndSharedAncestorsOnceAtTheEnd) {
  const ItemID a = folder(root_, "A");
  const ItemID b = folder(a, "B");
  const ItemID x = file(b, "x.txt");
  const ItemID y = file(b, "y.txt");
  const ItemID ghost("item-ghost");

  const auto answer = index_.items({{x, y, x, ghost, ghost}, true});
  std::vector<ItemID> ids;
  for (const auto& record : answer.items) ids.push_back(record.itemID);
  // The second x is dropped, and the ancestors shared by x and y follow once, nearest first: B, A,
  // the root.
  EXPECT_EQ(ids, (std::vector<ItemID>{x, y, b, a, root_}));
  // Unlike found items, unknown identifiers are reported as often as they were asked for.
  EXPECT_EQ(answer.missing, (std::vector<ItemID>{ghost, ghost}));
  EXPECT_TRUE(answer.deferred.empty());
  EXPECT_EQ(answer.anchor, anchor());
  EXPECT_EQ(answer.items[2].parentID, a);  // ancestors carry their own parents
  EXPECT_EQ(answer.items[4].parentID, std::nullopt);

  // A requested item is never repeated as someone's ancestor.
  ids.clear();
  for (const auto& record : index_.items({{a, x}, true}).items) ids.push_back(record.itemID);
  // Ancestors are gathered in request order: A brings the root, then x brings only B, since A was
  // requested itself and the root is already there.
  EXPECT_EQ(ids, (std::vector<ItemID>{a, x, root_, b}));
}

TEST_F(IndexReadOperations, ItemsDefersEveryItemAfterTheFirstThatDoesNotFit) {
  const ItemID small1 = file(root_, "s1.txt");
  const ItemID large = file(root_, std::string(240, 'L') + ".txt");
  const ItemID small2 = file(root_, "s2.txt");

  // The smallest budget that holds both small items...
  std::int64_t low = 1, high = 100'000;
  // Halves the range while keeping the answer inside it: a budget that defers nothing becomes the
  // new high, and one that defers something moves low past it. This relies on a larger budget
  // never deferring more.
  while (low < high) {
    const std::int64_t middle = (low + high) / 2;
    if (index_.items({{small1, small2}, false}, middle).deferred.empty()) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  // ...plus room for one more identifier in the answer, but not for the large record.
  const auto answer = index_.items({{small1, large, small2}, false}, low + 100);
  EXPECT_EQ(namesOf(answer.items), (std::vector<std::string>{"s1.txt"}));
  EXPECT_EQ(answer.deferred, (std::vector<ItemID>{large, small2}));
}

TEST_F(IndexReadOperations, ChangesFoldEachItemToItsLatestChangeWithinTheLimit) {
  const V3Anchor start = anchor();
  const ItemID a = file(root_, "a.txt");
  const ItemID b = file(root_, "b.txt");
  move(index_, a, root_, root_, "a2.txt");
  move(index_, a, root_, root_, "a3.txt");

  // The changes are a created (1), b created (2), a renamed (3) and renamed again (4). Folding
  // keeps b at 2 and a at 4, so b comes first although a was created before it.
  const auto all = index_.changes({start, 100}, unlimited);
  ASSERT_EQ(all.changes.size(), 2u);
  EXPECT_EQ(all.changes[0].itemID, b);
  EXPECT_EQ(all.changes[1].itemID, a);
  EXPECT_EQ(all.changes[1].seq, 4);
  EXPECT_EQ(all.changes[1].op, V3ChangeOp::updated);
  EXPECT_EQ(all.changes[1].item->name, "a3.txt");
  EXPECT_EQ(all.anchor, anchor());
  EXPECT_FALSE(all.moreComing);
  EXPECT_FALSE(all.reset);
  EXPECT_EQ(all.rootsVersion, 1);

  // With a limit of 1 only the first journal entry is taken, so a is reported at 1 and not at 4.
  // Folding does not look beyond the entries within the limit.
  const auto one = index_.changes({start, 1}, unlimited);
  ASSERT_EQ(one.changes.size(), 1u);
  EXPECT_EQ(one.changes[0].itemID, a);
  EXPECT_EQ(one.changes[0].seq, 1);
  EXPECT_EQ(one.anchor.seq, 1);
  EXPECT_TRUE(one.moreComing);

  // Asking from the current position is an ordinary empty answer, not a reset.
  const auto none = index_.changes({anchor(), 100}, unlimited);
  EXPECT_TRUE(none.changes.empty());
  EXPECT_EQ(none.anchor, anchor());
  EXPECT_FALSE(none.moreComing);
  EXPECT_FALSE(none.reset);
}

TEST_F(IndexReadOperations, ChangesAnswerAResetForPositionsTheJournalNoLongerHolds) {
  for (const char* name : {"a", "b", "c", "d"}) file(root_, name);
  // Four creations gave changes 1 to 4; compacting to 2 makes that the oldest position a client
  // may still ask from.
  index_.compact(2);
  // Each row breaks one rule. The first has a sequence number that would be in range, so only its
  // epoch is wrong; 1 lies below the floor of 2, and 5 lies above the high water of 4.
  const struct {
    const char* label;
    V3Anchor since;
  } cases[] = {
      {"another epoch", V3Anchor("1-0123456789abcdef", 3)},
      {"below the floor", V3Anchor(index_.epoch(), 1)},
      {"beyond the high water", V3Anchor(index_.epoch(), 5)},
  };
  for (const auto& test : cases) {
    const auto answer = index_.changes({test.since, 100}, unlimited);
    EXPECT_TRUE(answer.reset) << test.label;
    EXPECT_TRUE(answer.changes.empty()) << test.label;
    // The reset carries the current anchor, from which the client can follow the feed again after
    // reading its folders anew.
    EXPECT_EQ(answer.anchor, anchor()) << test.label;
    EXPECT_FALSE(answer.moreComing) << test.label;
  }
  // The floor itself is still accepted, since the changes after it, 3 and 4, are both kept.
  EXPECT_EQ(index_.changes({V3Anchor(index_.epoch(), 2), 100}, unlimited).changes.size(), 2u);
}

TEST_F(IndexReadOperations, AJournalRecordThatDoesNotDecodeFailsTheFeed) {
  const V3Anchor start = anchor();
  const ItemID a = file(root_, "a.txt");
  // Damages the stored record directly in the journal. The feed must fail as a whole and not pass
  // over the entry, which would leave the client behind without knowing it.
  index_.write([&] {
    index_.writer().run("UPDATE journal SET record = ? WHERE item_id = ?", {bytesOf("{not json"), a.rawValue()});
  });
  expectV3Error([&] { index_.changes({start, 10}, unlimited); }, V3Error(V3ErrorCode::internalError),
                "undecodable record");
}

TEST_F(IndexReadOperations, RevalidateNamesChangedAndMissingFolders) {
  const ItemID a = folder(root_, "A");
  const ItemID b = folder(root_, "B");
  const ItemID c = folder(root_, "C");
  const ItemID x = file(a, "x.txt");  // moves A's version on
  const ItemID gone = folder(root_, "Gone");
  remove(index_, gone, root_);
  const std::string epoch = index_.epoch();
  const std::int64_t aSeq = index_.items({{a}, false}).items[0].folderVersion->seq;
  const std::int64_t bSeq = index_.items({{b}, false}).items[0].folderVersion->seq;
  const std::int64_t cSeq = index_.items({{c}, false}).items[0].folderVersion->seq;

  // The claims cover one case each: A is one step behind, B is current, C has the right number
  // under another epoch, x is a file, and Gone was removed.
  const auto answer = index_.revalidate({{
      {a, V3FolderVersion(epoch, aSeq - 1)},
      {b, V3FolderVersion(epoch, bSeq)},
      {c, V3FolderVersion("1-0123456789abcdef", cSeq)},
      {x, V3FolderVersion(epoch, 0)},
      {gone, V3FolderVersion(epoch, 0)},
  }});
  // B appears in neither list because its claim still holds. Changed folders come back with their
  // current version, and C is among them because a number means nothing outside its epoch.
  EXPECT_EQ(answer.changed, (std::vector<V3FolderVersionClaim>{{a, V3FolderVersion(epoch, aSeq)},
                                                               {c, V3FolderVersion(epoch, cSeq)}}));
  // A file is reported as missing just like a removed folder, since neither has a folder version
  // to compare.
  EXPECT_EQ(answer.missing, (std::vector<ItemID>{x, gone}));
  EXPECT_EQ(answer.anchor, anchor());
}

TEST(IndexReadOperationsServedRoots, EveryReadAnswersForServedRootsOnly) {
  ScratchFolder folder;
  const auto database = folder / "index.sqlite";
  const auto kept = folder.folder("Kept");
  const auto dropped = folder.folder("Dropped");
  struct Made {
    ItemID keptFile, droppedFolder, droppedFile, droppedRoot;
    std::int64_t highWater;
  };
  // The first index lives only inside this lambda, so it is closed before the same database is
  // opened again without the dropped root. Identifiers and the high water are carried out by
  // value.
  const auto [keptFile, droppedFolder, droppedFile, droppedRoot, highWater] = [&] {
    SQLiteItemIndex index(configurationFor(database, {kept, dropped}));
    const ItemID keptRoot = index.roots()[0].rootItemID;
    const ItemID droppedRootItem = index.roots()[1].rootItemID;
    // The names in the dropped root contain "report" too, so the search at the end would find them
    // if it did not keep to served roots.
    const ItemID droppedFolderItem = create(index, droppedRootItem, "report-folder", V3ItemKind::folder).itemID;
    const ItemID droppedFileItem = create(index, droppedFolderItem, "report.txt").itemID;
    const ItemID doomed = create(index, droppedRootItem, "doomed-report.txt").itemID;
    remove(index, doomed, droppedRootItem);
    // Created last, so the feed has to get past the dropped root's entries to reach it.
    const ItemID keptFileItem = create(index, keptRoot, "report.pdf").itemID;
    return Made{keptFileItem, droppedFolderItem, droppedFileItem, droppedRootItem, index.highWater()};
  }();
  SQLiteItemIndex index(configurationFor(database, {kept}));
  // Position 0 lies before the first change, so the whole journal is in view.
  const V3Anchor start(index.epoch(), 0);

  const auto feed = index.changes({start, 100}, unlimited);
  ASSERT_EQ(feed.changes.size(), 1u);  // the creations and the deletion in the dropped root are passed over
  EXPECT_EQ(feed.changes[0].itemID, keptFile);
  // The anchor reaches the high water although one change was returned, so the entries passed over
  // are not read again on the next call.
  EXPECT_EQ(feed.anchor.seq, highWater);
  EXPECT_FALSE(feed.moreComing);
  // Opening the index with a different set of roots raised the version from its first value of 1,
  // which tells clients to fetch the roots again.
  EXPECT_EQ(feed.rootsVersion, 2);

  const auto items = index.items({{keptFile, droppedFile, droppedRoot}, true});
  // The dropped root's own item is missing as well, not just what lies below it.
  EXPECT_EQ(items.missing, (std::vector<ItemID>{droppedFile, droppedRoot}));
  EXPECT_EQ(index.revalidate({{{droppedFolder, V3FolderVersion(index.epoch(), 0)}}}).missing,
            (std::vector<ItemID>{droppedFolder}));
  expectV3Error([&] { index.list(V3ListRequest{droppedFolder, std::nullopt, 10}); }, V3Error::notFound(droppedFolder),
                "list of a dropped folder");
  expectV3Error([&] { index.originURL(droppedFile); }, V3Error::notFound(droppedFile), "origin of a dropped file");
  const auto hits = index.search(V3SearchRequest{"report", std::nullopt, 10, std::nullopt});
  ASSERT_EQ(hits.hits.size(), 1u);
  EXPECT_EQ(hits.hits[0].item.itemID, keptFile);
  EXPECT_EQ(index.hello().roots.size(), 1u);
}

}  // namespace index_read_operations_test
}  // namespace kestrova
