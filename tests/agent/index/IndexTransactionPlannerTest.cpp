#include <gtest/gtest.h>

#include "IndexDiskTreeSupport.h"
#include "agent/index/IndexTransactionPlanner.h"

namespace kestrova {
namespace index_transaction_planner_test {

using indextest::insertFile;
using indextest::insertFolder;
using indextest::rowOf;
using indextest::ScratchFolder;

IndexFolderPath at(std::vector<std::string> components) { return IndexFolderPath{0, std::move(components)}; }

struct PlannerFixture {
  ScratchFolder scratch;
  SQLiteItemIndex index{SQLiteItemIndex::Configuration(scratch / "index.sqlite", {scratch.folder("R")},
                                                       IndexExclusions::standard(), V3DeleteDisposition::originTrash,
                                                       256, V3Limits{}, /*maxFolderDiffsPerTransaction=*/2, 1)};
  IndexTransactionPlanner planner{index};
  std::int64_t root = index.roots()[0].rowID;

  std::vector<std::vector<IndexFolderPath>> plan(const IndexFolderListings& listings, const IndexMatch& match,
                                                 const IndexRowForPath& rowForPath) {
    std::lock_guard guard(index.lock());
    return planner.transactionPlan(listings, match, rowForPath);
  }
};

TEST(IndexTransactionPlanner, KeepsDependentFoldersTogetherAndPacksTheRest) {
  PlannerFixture fixture;
  SQLiteItemIndex& index = fixture.index;
  std::map<std::string, std::int64_t> rows;
  for (const char* name : {"E", "G", "P", "X", "Y", "Z"}) rows[name] = insertFolder(index, fixture.root, name, 1);
  const std::int64_t vanished = insertFolder(index, rows["G"], "V", 1);
  const std::int64_t deeper = insertFolder(index, vanished, "D", 1);
  const std::int64_t leaving = insertFile(index, deeper, "kept.txt");  // leaves D for P
  const std::int64_t moving = insertFile(index, rows["X"], "m.txt");   // moves from X to Y
  const std::int64_t staying = insertFile(index, rows["X"], "s.txt");  // stays in X

  IndexFolderListings listings;
  IndexMatch match;
  IndexRowForPath rowForPath;
  for (const auto& [name, rowID] : rows) {
    listings[at({name})] = {};
    match.placed.insert(at({name}));
    rowForPath[at({name})] = rowID;
  }
  for (const auto& fresh : {at({"E", "A"}), at({"E", "A", "B"})}) {
    listings[fresh] = {};
    match.placed.insert(fresh);
  }
  listings[at({"U"})] = {};  // listed but not placed: planned nowhere
  match.gone[at({"G"})] = {rowOf(index, vanished)};
  match.claims[at({"P"})].emplace(0, rowOf(index, leaving));
  match.claims[at({"Y"})].emplace(0, rowOf(index, moving));
  match.claims[at({"X"})].emplace(0, rowOf(index, staying));

  const std::vector<std::vector<IndexFolderPath>> expected{
      {at({"E"}), at({"E", "A"}), at({"E", "A", "B"})},  // a group above the limit stands alone
      {at({"G"}), at({"P"})},                            // P takes an item out of what G deletes
      {at({"X"}), at({"Y"})},
      {at({"Z"})},
  };
  EXPECT_EQ(fixture.plan(listings, match, rowForPath), expected);
}

TEST(IndexTransactionPlanner, SplitsOnlyAboveTheLimit) {
  PlannerFixture fixture;
  IndexFolderListings listings;
  IndexMatch match;
  IndexRowForPath rowForPath;
  EXPECT_TRUE(fixture.plan(listings, match, rowForPath).empty());

  std::int64_t nextRow = 100;
  const auto add = [&](const IndexFolderPath& path) {
    listings[path] = {};
    match.placed.insert(path);
    rowForPath[path] = nextRow++;
  };
  add(at({"b"}));
  add(at({"a"}));
  EXPECT_EQ(fixture.plan(listings, match, rowForPath),
            (std::vector<std::vector<IndexFolderPath>>{{at({"a"}), at({"b"})}}));

  add(IndexFolderPath{1, {"a"}});
  add(at({}));
  EXPECT_EQ(fixture.plan(listings, match, rowForPath),
            (std::vector<std::vector<IndexFolderPath>>{{at({}), at({"a"})}, {at({"b"}), IndexFolderPath{1, {"a"}}}}));
}

}  // namespace index_transaction_planner_test
}  // namespace kestrova
