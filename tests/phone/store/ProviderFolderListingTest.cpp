/*
 * Tests how the local index takes in a folder listing that arrives in pages, alone and mixed with
 * the change feed. beginListing() hands out a generation, and writePage() accepts pages only under
 * the folder's current one. The folder goes from listing through partial to complete, but
 * completes only when the anchor moved by apply() has also reached the highest page anchor. The
 * race tests run these steps against a scripted server that changes in between and compare the
 * outcome with that server's state.
 */
#include <gtest/gtest.h>

#include <functional>

#include "phone/store/ProviderStoreTestSupport.h"
#include "phone/store/ScriptedProviderServer.h"

namespace kestrova {
namespace provider_folder_listing_test {

using testing::fileRecord;
using testing::folderRecord;
using testing::idsOf;
using testing::itemRecord;
using testing::ScriptedProviderServer;
using testing::StoreFile;
using State = ProviderListingState;

V3Cursor cursor(const std::string& text) { return V3Cursor::fromRawValue(text).value(); }

// Without `next` the page carries no cursor, which marks it as the last one of its listing.
V3ListResponse listPage(V3ItemRecord folder, std::vector<V3ItemRecord> items, std::int64_t anchorSeq,
                        std::optional<std::string> next = std::nullopt) {
  return V3ListResponse{.folder = std::move(folder), .pageAnchor = V3Anchor("e1", anchorSeq), .items = std::move(items),
                        .nextCursor = next ? std::optional<V3Cursor>(cursor(*next)) : std::nullopt};
}

// Works on a copy, so one folder record can serve for pages with different versions.
V3ItemRecord versioned(V3ItemRecord folder, std::int64_t version) {
  folder.folderVersion = V3FolderVersion("e1", version);
  return folder;
}

// The response carries nothing but an anchor, so a test can raise the applied position without
// changing an item.
void moveAnchor(SQLiteProviderLocalIndex& index, std::int64_t seq) {
  index.apply(V3ChangesResponse{.anchor = V3Anchor("e1", seq)});
}

// The index is declared after the file because its initializer opens that file; it is also
// destroyed before the file.
struct FolderListing : ::testing::Test {
  StoreFile file;
  std::unique_ptr<SQLiteProviderLocalIndex> index = file.open();
  const V3ItemRecord folder = folderRecord("F", "root", "Folder", 1);
};

TEST_F(FolderListing, BeginningHandsOutGrowingGenerationsAndMakesEarlierPagesStale) {
  // A folder whose listing was never begun reads as unknown with generation 0 instead of failing.
  EXPECT_EQ(index->listingState(ItemID("F")), (ProviderFolderListing{State::unknown, 0, std::nullopt}));

  const auto first = index->beginListing(ItemID("F"));
  EXPECT_EQ(index->listingState(ItemID("F")).state, State::listing);
  const auto second = index->beginListing(ItemID("F"));
  EXPECT_GT(second, first);
  // Generations never repeat across folders either, and survive reopening.
  const auto other = index->beginListing(ItemID("G"));
  EXPECT_GT(other, second);
  // Closing the index first means that the next generation can only be continued from what the
  // file holds.
  index.reset();
  index = file.open();
  EXPECT_GT(index->beginListing(ItemID("H")), other);

  const auto sequenceBefore = index->fpSequence();
  // `first` was overtaken by `second`, so the page is refused as a whole: neither the child nor
  // the folder record is stored, no journal number is used, and the current generation stays in
  // force.
  EXPECT_THROW(index->writePage(listPage(folder, {fileRecord("a", "F", "a", 2)}, 5), first), ProviderLocalIndexError);
  EXPECT_FALSE(index->item(ItemID("a")).has_value());
  EXPECT_FALSE(index->item(ItemID("F")).has_value());
  EXPECT_EQ(index->fpSequence(), sequenceBefore);
  EXPECT_EQ(index->listingState(ItemID("F")).generation, second);
}

TEST_F(FolderListing, RefusesPagesThatDoNotBelongAndWritesNothingOfThem) {
  const auto generation = index->beginListing(ItemID("F"));
  const auto listingBefore = index->listingState(ItemID("F"));
  // The first row pairs a proper child of F with one of G, to show that the proper one is not
  // stored either. The last row uses a generation that has not been handed out yet.
  const struct {
    const char* label;
    V3ListResponse page;
    std::int64_t generation;
    ProviderLocalIndexError::Case refusal;
  } cases[] = {
      {"another folder's children", listPage(folder, {fileRecord("a", "F", "a", 2), fileRecord("g1", "G", "g1", 3)}, 5),
       generation, ProviderLocalIndexError::Case::pageMismatch},
      {"a child without parent", listPage(folder, {folderRecord("a", std::nullopt, "a", 2)}, 5), generation,
       ProviderLocalIndexError::Case::pageMismatch},
      {"a file's listing", listPage(fileRecord("F", "root", "F", 1), {}, 5), generation,
       ProviderLocalIndexError::Case::pageMismatch},
      {"a folder never begun", listPage(folderRecord("G", "root", "G"), {}, 5), 1,
       ProviderLocalIndexError::Case::staleListing},
      {"another generation", listPage(folder, {fileRecord("a", "F", "a", 2)}, 5), generation + 1,
       ProviderLocalIndexError::Case::staleListing},
  };
  for (const auto& c : cases) {
    try {
      index->writePage(c.page, c.generation);
      // Reached only if writePage() returns normally. ADD_FAILURE does not end the test, so the
      // state checks below and the remaining rows still run.
      ADD_FAILURE() << c.label << ": accepted";
    } catch (const ProviderLocalIndexError& error) {
      EXPECT_EQ(error.errorCase(), c.refusal) << c.label;
    }
    EXPECT_TRUE(index->children(ItemID("F"), std::nullopt, 10).empty()) << c.label;
    EXPECT_FALSE(index->item(ItemID("F")).has_value()) << c.label;
    EXPECT_EQ(index->listingState(ItemID("F")), listingBefore) << c.label;
    EXPECT_EQ(index->fpSequence(), 0) << c.label;
  }
}

TEST_F(FolderListing, CompletesOnlyOnceTheAppliedAnchorReachesTheHighestPageAnchor) {
  // Starts the applied anchor at 3, below both page anchors used here, 9 and 7, so writing the
  // pages cannot complete the listing by itself.
  moveAnchor(*index, 3);
  const auto generation = index->beginListing(ItemID("F"));
  index->markNeedsRevalidation(true);

  const auto firstChanges =
      index->writePage(listPage(versioned(folder, 4), {fileRecord("a", "F", "a", 2), fileRecord("b", "F", "b", 2)}, 9,
                                "b"),
                       generation);
  // The folder's own record comes with the page and is stored too, so F is reported along with its
  // children.
  EXPECT_EQ(idsOf(firstChanges), (std::vector<std::string>{"F", "a", "b"}));
  EXPECT_EQ(index->listingState(ItemID("F")), (ProviderFolderListing{State::partial, generation, cursor("b")}));
  EXPECT_EQ(idsOf(index->children(ItemID("F"), std::nullopt, 10)), (std::vector<std::string>{"a", "b"}));

  // The last page comes from an earlier moment than the first; the highest anchor still counts.
  index->writePage(listPage(versioned(folder, 6), {fileRecord("c", "F", "c", 2)}, 7), generation);
  // Both pages are in, but the applied anchor is 3 and the listing waits for 9. It takes no
  // further page in the meantime, even under the right generation.
  EXPECT_EQ(index->listingState(ItemID("F")).state, State::partial);
  EXPECT_THROW(index->writePage(listPage(folder, {}, 9), generation), ProviderLocalIndexError);  // last page written

  // 8 is past the last page's anchor, 7, but short of the first page's, 9. If the last page alone
  // decided, the folder would be complete one step too early.
  moveAnchor(*index, 8);
  EXPECT_EQ(index->listingState(ItemID("F")).state, State::partial);
  moveAnchor(*index, 9);
  EXPECT_EQ(index->listingState(ItemID("F")).state, State::complete);
  EXPECT_EQ(index->listingState(ItemID("F")).nextCursor, std::nullopt);
  EXPECT_TRUE(index->foldersToRevalidate(10).empty());  // the mark went with completion
  index->markNeedsRevalidation(false);
  // The pages gave F version 4 and then 6, and the claim has to carry 6.
  EXPECT_EQ(index->foldersToRevalidate(10),
            (std::vector<V3FolderVersionClaim>{{ItemID("F"), V3FolderVersion("e1", 6)}}));  // the last page's version
  EXPECT_THROW(index->writePage(listPage(folder, {}, 9), generation), ProviderLocalIndexError);  // complete
}

TEST_F(FolderListing, AnAnchorOfAnotherEpochNeverCompletesTheListing) {
  moveAnchor(*index, 50);
  const auto generation = index->beginListing(ItemID("F"));
  auto page = listPage(folder, {}, 3);
  // By number alone 3 is far below the applied 50 and would complete the folder at once. Positions
  // of different epochs are not comparable, so neither 50 nor a later 60 in e1 will do.
  page.pageAnchor = V3Anchor("e0", 3);
  index->writePage(page, generation);
  EXPECT_EQ(index->listingState(ItemID("F")).state, State::partial);
  moveAnchor(*index, 60);
  EXPECT_EQ(index->listingState(ItemID("F")).state, State::partial);
}

TEST_F(FolderListing, PageRecordsFollowTheSequenceRulesAndStillConfirmNewerChildren) {
  moveAnchor(*index, 20);
  index->upsertKnown({fileRecord("same", "F", "stored", 5), fileRecord("newer", "F", "stored", 9),
                      fileRecord("older", "F", "stored", 3), fileRecord("elsewhere", "G", "stored", 9)});
  index->removeConfirmedMissing({ItemID("gone")});  // tombstone at 20

  const auto generation = index->beginListing(ItemID("F"));
  // A page record replaces a stored one only with a higher sequence: `older` goes from 3 to 4 and
  // takes the new name, `same` stays at 5, and `newer` keeps 9 against 7. `gone` at 20 does not
  // pass its tombstone at 20. `elsewhere` keeps 9 against 8 and so stays in G.
  const auto changes = index->writePage(
      listPage(folder,
               {fileRecord("same", "F", "page", 5), fileRecord("newer", "F", "page", 7), fileRecord("older", "F", "page", 4),
                fileRecord("gone", "F", "page", 20), fileRecord("elsewhere", "F", "page", 8)},
               20),
      generation);

  EXPECT_EQ(idsOf(changes), (std::vector<std::string>{"F", "older"}));
  const std::pair<const char*, const char*> names[] = {
      {"same", "stored"}, {"newer", "stored"}, {"older", "page"}, {"elsewhere", "stored"}};
  for (const auto& [id, name] : names) EXPECT_EQ(index->item(ItemID(id))->record.name, name) << id;
  EXPECT_FALSE(index->item(ItemID("gone")).has_value());
  ASSERT_EQ(index->listingState(ItemID("F")).state, State::complete);
  // Confirmed: written or kept by this listing. "elsewhere" is stored under another folder.
  EXPECT_TRUE(index->unconfirmedChildren(ItemID("F"), 10).empty());

  // A child the next complete listing does not carry is reported unconfirmed.
  index->upsertKnown({fileRecord("stray", "F", "stray", 21)});
  const auto next = index->beginListing(ItemID("F"));
  index->writePage(listPage(folder, {fileRecord("same", "F", "page", 5)}, 20), next);
  // The second listing carried only `same`. The order follows the stored names, which are page for
  // `older`, stored for `newer` and stray for `stray`. `elsewhere` is not reported, being a child
  // of G.
  EXPECT_EQ(index->unconfirmedChildren(ItemID("F"), 10),
            (std::vector<ItemID>{ItemID("older"), ItemID("newer"), ItemID("stray")}));  // by name
  EXPECT_EQ(index->unconfirmedChildren(ItemID("F"), 1), (std::vector<ItemID>{ItemID("older")}));
}

TEST_F(FolderListing, UnlistedKnownFoldersAreStoredFoldersAndPackagesNotHeld) {
  // One item for each case: d1 and p1 are never listed, f1 is a file and has no listing, and d2 to
  // d4 are brought to the three states named beside the calls below.
  index->upsertKnown({folderRecord("d1", "root", "d1"), itemRecord("p1", "root", "p1", V3ItemKind::package, 1),
                      folderRecord("d2", "root", "d2"), folderRecord("d3", "root", "d3"), folderRecord("d4", "root", "d4"),
                      fileRecord("f1", "root", "f1")});
  index->beginListing(ItemID("d2"));                                               // listing
  // The cursor makes this a page with more to follow, so d3 stays partial whatever the anchor
  // does. As an argument, beginListing() runs before writePage() is entered.
  index->writePage(listPage(folderRecord("d3", "root", "d3"), {}, 1, "x"), index->beginListing(ItemID("d3")));  // partial
  // Reaches the page anchor 1 used for d4, whose single page can then complete the folder at once.
  moveAnchor(*index, 1);
  index->writePage(listPage(folderRecord("d4", "root", "d4"), {}, 1), index->beginListing(ItemID("d4")));  // complete

  EXPECT_EQ(index->unlistedKnownFolders(std::nullopt, 10), (std::vector<ItemID>{ItemID("d1"), ItemID("p1")}));
  EXPECT_EQ(index->unlistedKnownFolders(std::nullopt, 1), (std::vector<ItemID>{ItemID("d1")}));
  // The start is exclusive: after d1 comes p1. A negative limit, as below, gives nothing; it does
  // not mean unlimited.
  EXPECT_EQ(index->unlistedKnownFolders(ItemID("d1"), 10), (std::vector<ItemID>{ItemID("p1")}));
  EXPECT_TRUE(index->unlistedKnownFolders(std::nullopt, -1).empty());
}

// --- Listings against a server that keeps changing ---

constexpr std::size_t kPageSize = 4;

// The folder F holds c1 to c6, two pages of four; G, beside it, holds c2a and is never listed by
// the phone. Identifiers are chosen so that every item the changes add sorts into the first page.
ScriptedProviderServer servedTree() {
  ScriptedProviderServer server;
  server.create("F", "root", "F", V3ItemKind::folder);
  server.create("G", "root", "G", V3ItemKind::folder);
  for (const char* id : {"c1", "c2", "c3", "c4", "c5", "c6"}) server.create(id, "F", std::string("name-") + id);
  server.create("c2a", "G", "incoming");
  return server;
}

// Pairs a change with the label that names it in failure messages; `make` acts on the server
// alone, and the index learns of it through pages or the feed.
struct ServerChange {
  const char* label;
  std::function<void(ScriptedProviderServer&)> make;
};

// The rows touch the first page as originally served (c2, c4), the second page (c5) and items on
// neither page (c0, c2a).
const ServerChange kServerChanges[] = {
    // Made after the first page was taken, c0 and c2a sort before the second page's cursor: no
    // page carries them, only the change feed.
    {"created", [](ScriptedProviderServer& server) { server.create("c0", "F", "created"); }},
    {"deleted", [](ScriptedProviderServer& server) { server.remove("c5"); }},
    {"moved in", [](ScriptedProviderServer& server) { server.move("c2a", "F"); }},
    {"moved out", [](ScriptedProviderServer& server) { server.move("c2", "G"); }},
    {"renamed", [](ScriptedProviderServer& server) { server.rename("c4", "renamed"); }},
};

// The values follow the steps of the race test, which passes each of them to at() once per run.
enum class Moment { beforeListing, whileFirstPageTravels, betweenPages, whileSecondPageTravels, afterListing };

const std::pair<Moment, const char*> kMoments[] = {
    {Moment::beforeListing, "before the listing"},
    {Moment::whileFirstPageTravels, "while the first page travels"},
    {Moment::betweenPages, "between the pages"},
    {Moment::whileSecondPageTravels, "while the second page travels"},
    {Moment::afterListing, "after the listing"},
};

// Sorting the pairs of identifier and name makes a comparison depend on content alone, not on the
// order in which the index or the server returns children.
std::vector<std::pair<std::string, std::string>> namesOf(const std::vector<V3ItemRecord>& records) {
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& record : records) names.emplace_back(record.itemID.rawValue(), record.name);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::pair<std::string, std::string>> namesOf(const std::vector<ProviderLocalItem>& items) {
  std::vector<V3ItemRecord> records;
  for (const auto& item : items) records.push_back(item.record);
  return namesOf(records);
}

TEST(FolderListingRace, EveryServerChangeAtEveryMomentOfATwoPageListingEndsEqualToTheServer) {
  // Five changes at five moments give 25 runs, each with a new server and a new index, so no run
  // sees the effects of another.
  for (const auto& change : kServerChanges) {
    for (const auto& [moment, momentLabel] : kMoments) {
      const std::string label = std::string(change.label) + " " + momentLabel;
      auto server = servedTree();
      auto index = SQLiteProviderLocalIndex::inMemory(0);
      // Asks only for what follows the server's latest change, so the index takes over the anchor
      // without learning the items. F's children then have to come from the pages, or from the
      // feed at the end.
      index->apply(server.changesSince(server.anchor().seq));  // the phone is up to date before it lists
      const auto at = [&](Moment now) {
        if (now == moment) change.make(server);
      };

      at(Moment::beforeListing);
      const auto generation = index->beginListing(ItemID("F"));
      // The page is taken here but written only after the next at(). A change made in between is
      // on the server and missing from the page, as with an answer still under way.
      const auto first = server.list("F", std::nullopt, kPageSize);
      at(Moment::whileFirstPageTravels);
      index->writePage(first, generation);
      at(Moment::betweenPages);
      // Needed because the second request uses this cursor. Even when c5 is deleted or c2 moved
      // out beforehand, five children remain, one more than fits on a page.
      ASSERT_TRUE(first.nextCursor.has_value()) << label;
      const auto second = server.list("F", first.nextCursor, kPageSize);
      at(Moment::whileSecondPageTravels);
      index->writePage(second, generation);
      at(Moment::afterListing);
      // Continues from the index's own anchor. Each change was made after the index had caught up,
      // so it lies beyond that anchor unless already applied, and this step brings what the pages
      // missed. It also lifts the anchor to the pages' highest, without which the folder could
      // stay partial.
      index->apply(server.changesSince(index->serverAnchor()->seq));

      EXPECT_EQ(index->listingState(ItemID("F")).state, State::complete) << label;
      EXPECT_EQ(namesOf(index->children(ItemID("F"), std::nullopt, 100)), namesOf(server.children("F"))) << label;
      // Children that reached F through the feed alone, such as c0 created between the pages, have
      // to count as confirmed too; otherwise they would be reported as missing from the listing.
      EXPECT_TRUE(index->unconfirmedChildren(ItemID("F"), 100).empty()) << label;
    }
  }
}

TEST(FolderListingRace, ARelistedCompleteFolderKeepsChangesAppliedWhileItsPageTravelled) {
  auto server = servedTree();
  auto index = SQLiteProviderLocalIndex::inMemory(0);
  // Starts from 0, unlike the test above, so the index already knows the children of F before it
  // lists the folder.
  index->apply(server.changesSince(0));
  const auto firstGeneration = index->beginListing(ItemID("F"));
  // A limit of 10 takes all six children on one page. The feed has already brought the anchor up
  // to the server's, so this page completes the folder.
  index->writePage(server.list("F", std::nullopt, 10), firstGeneration);
  ASSERT_EQ(index->listingState(ItemID("F")).state, State::complete);

  const auto generation = index->beginListing(ItemID("F"));
  const auto page = server.list("F", std::nullopt, 10);
  // Read before the server changes, so that the feed fetched below carries all three of them.
  const auto sinceSeq = index->serverAnchor()->seq;
  server.rename("c1", "renamed");
  server.remove("c3");
  server.create("c9", "F", "new");
  // The feed overtakes the page, which still has c1 under its old name, still contains c3 and
  // lacks c9. Writing it afterwards must not undo the rename, bring c3 back or drop c9.
  index->apply(server.changesSince(sinceSeq));
  index->writePage(page, generation);

  EXPECT_EQ(index->listingState(ItemID("F")).state, State::complete);
  EXPECT_EQ(namesOf(index->children(ItemID("F"), std::nullopt, 100)), namesOf(server.children("F")));
}

}  // namespace provider_folder_listing_test
}  // namespace kestrova
