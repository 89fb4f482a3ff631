// The store fed by the real agent: a served folder listed in two pages and followed through its
// change feed over V3 (sealed, signed, certificate pinned), then changed on disk.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "phone/store/PhoneOfSpawnedAgent.h"
#include "phone/store/SQLiteProviderLocalIndex.h"
#include "core/v3/V3ChangesRequest.h"
#include "core/v3/V3ChangesResponse.h"
#include "core/v3/V3HelloRequest.h"
#include "core/v3/V3HelloResponse.h"
#include "core/v3/V3ListRequest.h"
#include "core/v3/V3ListResponse.h"
#include "support/Eventually.h"

namespace kestrova {
namespace provider_store_over_lan_end_to_end_test {

namespace fs = std::filesystem;

// Looks at one level only and returns a set, because directory iteration has no defined order.
std::set<std::string> namesOnDisk(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Asks for at most 1000 children in one call, which is ample for the handful of files here; a
// larger folder would be cut short and compare unequal.
std::set<std::string> namesInStore(const SQLiteProviderLocalIndex& store, const ItemID& folder) {
  std::set<std::string> names;
  for (const auto& child : store.children(folder, std::nullopt, 1000)) names.insert(child.record.name);
  return names;
}

// The order of the members matters: the phone and the store take their paths from home, so home
// has to be built first, and it is destroyed last, after both have let go of their files.
struct StoreFedByAgent : ::testing::Test {
  testing::TemporaryFolder home;
  testing::PhoneOfSpawnedAgent phone{home.path()};
  SQLiteProviderLocalIndex store{home.path() / "group" / "provider-index.sqlite", 0};

  // Lists the folder page by page into the store; returns the number of pages.
  int list(const ItemID& folder, std::int64_t pageLimit) {
    // The generation marks the pages of this one listing, so each writePage below has to pass the
    // same value.
    const auto generation = store.beginListing(folder);
    // An empty cursor asks for the first page. A page without a next cursor is the last one, and
    // the do loop makes sure that even an empty folder is asked for once.
    std::optional<V3Cursor> cursor;
    int pages = 0;
    do {
      const auto page = phone.call<V3ListResponse>(V3Route::list, V3ListRequest{folder, cursor, pageLimit});
      store.writePage(page, generation);
      cursor = page.nextCursor;
      ++pages;
    } while (cursor);
    return pages;
  }

  // Needs a stored server anchor, since it is dereferenced unchecked; the test applies a first
  // changes page before calling this. The anchor is read again in each round, and the loop moves
  // forward because apply stores the anchor of the page it was given.
  void followChanges() {
    for (bool more = true; more;) {
      const auto page = phone.call<V3ChangesResponse>(V3Route::changes, V3ChangesRequest{*store.serverAnchor(), 1000});
      store.apply(page);
      more = page.moreComing;
    }
  }
};

TEST_F(StoreFedByAgent, AServedFolderListedInTwoPagesFollowsItsChangesIntoTheStore) {
  fs::create_directories(home.path() / "Served" / "docs");
  for (const char* name : {"a1.txt", "a2.txt", "a3.txt", "a4.txt", "a5.txt"}) {
    std::ofstream(home.path() / "Served" / "docs" / name) << name;
  }
  std::string errors;
  ASSERT_TRUE(phone.start(errors)) << errors;

  // Kept outside the lambda because the last answer is used after the wait. An exception counts as
  // not ready yet, so the call is repeated until the index is ready with its one root or 120
  // seconds have passed.
  std::optional<V3HelloResponse> hello;
  ASSERT_TRUE(testing::eventually(
      [&] {
        try {
          hello = phone.call<V3HelloResponse>(V3Route::hello, V3HelloRequest{1, "store end-to-end"});
          return hello->index.state == V3IndexState::ready && hello->roots.size() == 1;
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(120)))
      << phone.agentLog();

  store.setRoots(hello->roots, hello->rootsVersion);
  // Starts from the anchor of the hello answer, which gives the store the first anchor that
  // followChanges depends on.
  store.apply(phone.call<V3ChangesResponse>(V3Route::changes, V3ChangesRequest{hello->anchor, 1000}));
  const ItemID rootFolder = hello->roots[0].rootItemID;
  EXPECT_EQ(list(rootFolder, 1000), 1);
  std::optional<ItemID> docs;
  for (const auto& child : store.children(rootFolder, std::nullopt, 100)) {
    if (child.record.name == "docs") docs = child.record.itemID;
  }
  ASSERT_TRUE(docs.has_value());

  // Five files at three per page make one page of 3 and one of 2, so the cursor is really used.
  EXPECT_EQ(list(*docs, 3), 2);
  followChanges();
  EXPECT_EQ(store.listingState(*docs).state, ProviderListingState::complete);
  const fs::path docsOnDisk = home.path() / "Served" / "docs";
  EXPECT_EQ(namesInStore(store, *docs), namesOnDisk(docsOnDisk));

  // One creation, one rename and one removal, so the folder should end as a1, a2-renamed, a4, a5
  // and b1. The expected names are read from disk only after the three changes are made.
  std::ofstream(docsOnDisk / "b1.txt") << "new";
  fs::rename(docsOnDisk / "a2.txt", docsOnDisk / "a2-renamed.txt");
  fs::remove(docsOnDisk / "a3.txt");
  const auto expected = namesOnDisk(docsOnDisk);
  EXPECT_TRUE(testing::eventually(
      [&] {
        try {
          followChanges();
        } catch (const std::exception&) {
          return false;  // the agent may be busy rescanning; the next round asks again
        }
        if (namesInStore(store, *docs) == expected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a TLS exchange per round: go easy
        return false;
      },
      std::chrono::seconds(60)))
      << phone.agentLog();
  // The changes arrived through the feed alone, without a new listing, and must leave the folder
  // complete with no child waiting for confirmation.
  EXPECT_EQ(store.listingState(*docs).state, ProviderListingState::complete);
  EXPECT_TRUE(store.unconfirmedChildren(*docs, 100).empty());
}

}  // namespace provider_store_over_lan_end_to_end_test
}  // namespace kestrova
