#include <gtest/gtest.h>

#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <random>
#include <set>
#include <thread>

#include "SnapshotTestSupport.h"
#include "core/snapshot/ProviderDisplayOrder.h"
#include "core/snapshot/ProviderItemIdentity.h"
#include "core/snapshot/ProviderSnapshotChangePlanner.h"
#include "core/snapshot/ProviderSnapshotExportError.h"
#include "core/snapshot/ProviderSnapshotScanSession.h"

namespace kestrova {
namespace provider_snapshot_scan_test {

using namespace snapshot_test;
namespace fs = std::filesystem;

ProviderScanFileSystem fileSystem() {
  return ProviderScanFileSystem{{}, [](std::uint64_t) { return std::optional<std::string>("VOLUME-1"); }};
}

struct Pass {
  std::unique_ptr<ProviderSnapshotScanSession> session;
  explicit Pass(const fs::path& contents, std::optional<ProviderSnapshot> previous = std::nullopt,
                ProviderItemIdentityState identity = {}, bool materialize = false, Date when = at(1714558830))
      : session(std::make_unique<ProviderSnapshotScanSession>(fileSystem(), ProviderSnapshotExportOptions(materialize),
                                                              contents, when, std::move(previous),
                                                              std::move(identity))) {}
};

// Everything a phone sees of an item, by path, except the root folder's own time stamp, which a
// partial scan deliberately carries over, and the time stamps of the items in `timesLeftOut`. IDs of items new in this pass are random in both scans,
// so they show as "new"; IDs that existed before must be kept by both.
std::string nameOf(const ItemID& id, const ProviderSnapshot& before) {
  return before.item(id) ? id.rawValue().substr(0, 16) : "new";
}

std::string describe(const ProviderSnapshot& snapshot, const ProviderSnapshot& before,
                     const std::unordered_set<ItemID>& timesLeftOut = {}) {
  std::unordered_map<ItemID, const ProviderItemSnapshot*> byID;
  for (const auto& item : snapshot.items) byID[item.itemID] = &item;
  const auto pathOf = [&](const ProviderItemSnapshot& item) {
    std::string path = item.name;
    for (auto parent = item.parentID; parent && byID.contains(*parent); parent = byID[*parent]->parentID)
      path = byID[*parent]->name + "/" + path;
    return path;
  };
  std::set<std::string> lines;
  for (const auto& item : snapshot.items) {
    std::string line = pathOf(item) + " " + nameOf(item.itemID, before) + " " + std::string(rawValue(item.kind)) +
                       " " + std::to_string(item.size) + " g" + std::to_string(item.generation.value);
    if (item.parentID && !timesLeftOut.contains(item.itemID))
      line += " t" + std::to_string(dates::wholeSecondsSince1970(item.modifiedAt));
    lines.insert(line);
  }
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// The folders `patched` holds as `before` held them, record for record. A partial scan relists a
// folder's children and keeps the folder's own record (a file event names what changed in a
// folder, not the folder), while a full scan reads the folder's time anew.
std::unordered_set<ItemID> foldersKeptAsTheyWere(const ProviderSnapshot& patched, const ProviderSnapshot& before) {
  std::unordered_set<ItemID> kept;
  for (const auto& item : patched.items) {
    const ProviderItemSnapshot* earlier = before.item(item.itemID);
    if (item.kind == ItemKind::folder && earlier != nullptr && *earlier == item) kept.insert(item.itemID);
  }
  return kept;
}

std::string describe(const ProviderItemIdentityState& state, const ProviderSnapshot& before) {
  std::set<std::string> lines;
  for (const auto& [key, stored] : state.entries) {
    const auto entry = stored.entry();
    lines.insert(std::string(key.substr(key.find('|'))) + " " + nameOf(entry.itemID, before) + " " +
                 entry.birth.value_or("-") + " g" + (entry.generation ? std::to_string(*entry.generation) : "-"));
  }
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// What a partial scan promises of its patched IDs: every item outside them is in both documents as
// the same record, so whatever differs between the two lies among them.
void expectOnlyPatchedItemsDiffer(const ProviderSnapshot& before, const ProviderSnapshot& after,
                                  const std::vector<ItemID>& patched, const std::string& label) {
  const std::unordered_set<ItemID> ids(patched.begin(), patched.end());
  EXPECT_EQ(ids.size(), patched.size()) << label << ": an ID patched twice";
  std::size_t untouched = 0;
  for (const auto& item : after.items) {
    if (ids.contains(item.itemID)) continue;
    ++untouched;
    const ProviderItemSnapshot* was = before.item(item.itemID);
    ASSERT_NE(was, nullptr) << label << ": " << item.name << " is new but not patched";
    EXPECT_EQ(*was, item) << label << ": " << item.name << " changed but not patched";
  }
  const auto kept = std::count_if(before.items.begin(), before.items.end(),
                                  [&](const ProviderItemSnapshot& item) { return !ids.contains(item.itemID); });
  EXPECT_EQ(untouched, static_cast<std::size_t>(kept)) << label << ": an item vanished but was not patched";
}

TEST(ProviderSnapshotFullScan, ReadsEveryRootOnceAndCountsTheUnavailable) {
  TemporaryFolder temp;
  writeFile(temp / "served/a/one.txt", "1");
  writeFile(temp / "served/two.txt", "22");
  writeFile(temp / "plain-file", "x");
  Pass first(temp / "contents");
  const ProviderSnapshot snapshot = first.session->fullScan(
      {temp / "served", temp / "served/", temp / "missing", temp / "plain-file"});

  ASSERT_EQ(snapshot.roots.size(), 1u);  // the second URL names the same folder
  EXPECT_EQ(snapshot.unavailableRootCount, 2);
  EXPECT_EQ(snapshot.items.size(), 4u);
  ASSERT_TRUE(snapshot.skippedItems.has_value());
  EXPECT_TRUE(snapshot.skippedItems->empty());
  EXPECT_EQ(snapshot.items.front().generation.value, 1);
  EXPECT_EQ(first.session->identity().entries.size(), 3u);  // every entry below the root
  for (const auto& [key, entry] : first.session->identity().entries) EXPECT_EQ(entry.generation, 1) << key;

  // Unchanged second pass: same IDs, same generations; a renamed root item advances.
  ProviderSnapshot renamedRoot = snapshot;
  renamedRoot.items.front().name = "old name";
  Pass again(temp / "contents", renamedRoot, first.session->identity());
  const ProviderSnapshot second = again.session->fullScan({temp / "served"});
  EXPECT_EQ(second.items.front().generation.value, 2);
  for (std::size_t index = 1; index < second.items.size(); ++index) {
    EXPECT_EQ(second.items[index].itemID, snapshot.items[index].itemID);
    EXPECT_EQ(second.items[index].generation, snapshot.items[index].generation);
  }
}

// A served folder that cannot be opened is away, not empty: a pass that finds it missing, or
// something else in its place, keeps its items as they were, so the phone is told of no change;
// the pass after its return finds the same items under the same IDs, and again plans nothing.
TEST(ProviderSnapshotFullScan, AnUnavailableRootKeepsItsItemsAndPlansNothing) {
  struct Case {
    const char* label;
    std::function<void(const fs::path& served, const fs::path& aside)> takeAway;
  };
  const Case cases[] = {
      {"moved away", [](const fs::path& served, const fs::path& aside) { fs::rename(served, aside); }},
      {"a file in its place",
       [](const fs::path& served, const fs::path& aside) {
         fs::rename(served, aside);
         writeFile(served, "not a folder");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TemporaryFolder temp;
    writeFile(temp / "served/a/one.txt", "1");
    writeFile(temp / "served/a/b/two.txt", "22");
    writeFile(temp / "served/three.txt", "333");
    writeFile(temp / "other/x.txt", "x");
    const std::vector<fs::path> roots{temp / "served", temp / "other"};
    fs::create_directories(temp / "contents");  // the export makes it before its scans
    Pass first(temp / "contents", std::nullopt, {}, true);
    const ProviderSnapshot before = first.session->fullScan(roots);
    ASSERT_EQ(before.roots.size(), 2u);
    const auto copies = [&] {
      std::set<std::string> names;
      for (const auto& entry : fs::directory_iterator(temp / "contents")) names.insert(entry.path().filename().string());
      return names;
    };
    const std::set<std::string> copiesBefore = copies();

    c.takeAway(temp / "served", temp / "aside");
    writeFile(temp / "other/y.txt", "y");  // the other root is still read
    Pass away(temp / "contents", before, first.session->identity(), true);
    const ProviderSnapshot whileAway = away.session->fullScan(roots);
    away.session->collectUnreferencedCachedContents(whileAway);
    away.session->removeInvalidatedCachedContents();
    EXPECT_EQ(whileAway.unavailableRootCount, 1);
    EXPECT_EQ(whileAway.roots, before.roots);
    for (const auto& item : before.items) {
      if (item.rootID != before.roots.front().rootID) continue;
      const ProviderItemSnapshot* kept = whileAway.item(item.itemID);
      ASSERT_NE(kept, nullptr) << item.name;
      EXPECT_EQ(*kept, item) << item.name;
    }
    const std::set<std::string> copiesAway = copies();  // the cached copies of the items kept stay too
    EXPECT_TRUE(std::includes(copiesAway.begin(), copiesAway.end(), copiesBefore.begin(), copiesBefore.end()));
    const auto planned = ProviderSnapshotChangePlanner::plan(&before, whileAway, 1, at(1714558900));
    ASSERT_EQ(planned.size(), 1u);  // y.txt in the other root, nothing of the one away
    EXPECT_EQ(planned.front().name, "y.txt");

    fs::remove(temp / "served");
    fs::rename(temp / "aside", temp / "served");
    Pass back(temp / "contents", whileAway, away.session->identity(), true);
    const ProviderSnapshot afterReturn = back.session->fullScan(roots);
    EXPECT_EQ(afterReturn.unavailableRootCount, 0);
    EXPECT_TRUE(ProviderSnapshotChangePlanner::plan(&whileAway, afterReturn, 1, at(1714558960)).empty())
        << describe(afterReturn, before);

    // A root the previous document never held has nothing to keep: it stays out.
    Pass fresh(temp / "contents", afterReturn, back.session->identity(), true);
    const auto withNewcomer = fresh.session->fullScan({temp / "served", temp / "other", temp / "never-there"});
    EXPECT_EQ(withNewcomer.roots, afterReturn.roots);
    EXPECT_EQ(withNewcomer.unavailableRootCount, 1);
  }
}

TEST(ProviderSnapshotFullScan, CollectsOnlyUnreferencedCachedCopies) {
  TemporaryFolder temp;
  writeFile(temp / "served/kept.txt", "keep me");
  const fs::path contents = temp / "contents";
  writeFile(contents / "stray.bin", "old");
  writeFile(contents / ".copy.scan", "in progress");
  fs::create_directories(contents / "leftover-folder/inner");
  Pass pass(contents, std::nullopt, {}, true);
  const ProviderSnapshot snapshot = pass.session->fullScan({temp / "served"});
  pass.session->collectUnreferencedCachedContents(snapshot);
  pass.session->removeInvalidatedCachedContents();
  pass.session->removeInvalidatedCachedContents();  // nothing left to do

  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(contents)) left.insert(entry.path().filename().string());
  const std::string keptCopy = snapshot.items.back().itemID.rawValue() + ".bin";
  EXPECT_EQ(left, (std::set<std::string>{".copy.scan", keptCopy}));
  EXPECT_TRUE(pass.session->invalidatedCacheURLs().empty());
}

// Going through a large tree's items for the copies they keep hears the stop: an export stopped
// there marks nothing, so nothing is removed.
TEST(ProviderSnapshotFullScan, CollectingUnreferencedCopiesHearsTheStop) {
  TemporaryFolder temp;
  writeFile(temp / "served/kept.txt", "keep me");
  const fs::path contents = temp / "contents";
  writeFile(contents / "stray.bin", "old");
  std::stop_source stop;
  ProviderSnapshotScanSession session(fileSystem(), ProviderSnapshotExportOptions(true), contents, at(1714558830),
                                      std::nullopt, {}, stop.get_token());
  const ProviderSnapshot snapshot = session.fullScan({temp / "served"});
  stop.request_stop();
  EXPECT_THROW(session.collectUnreferencedCachedContents(snapshot), ProviderSnapshotExportError);
  EXPECT_TRUE(session.invalidatedCacheURLs().empty());
  EXPECT_TRUE(fs::exists(contents / "stray.bin"));
}

TEST(ProviderSnapshotPartialScan, AnswersNoneNothingOrASnapshot) {
  TemporaryFolder temp;
  writeFile(temp / "served/a/one.txt", "1");
  writeFile(temp / "other/x.txt", "x");
  Pass first(temp / "contents");
  const ProviderSnapshot previous = first.session->fullScan({temp / "served"});
  const ProviderItemIdentityState identity = first.session->identity();

  struct Case {
    const char* label;
    std::vector<fs::path> roots;
    std::vector<std::string> changed;
    int expected;  // 0 none, 1 nothing to rescan, 2 a snapshot
  };
  const std::string served = (temp / "served").string();
  const Case cases[] = {
      {"no paths", {temp / "served"}, {}, 1},
      {"outside every root", {temp / "served"}, {(temp / "other/x.txt").string()}, 1},
      {"hidden below the root", {temp / "served"}, {served + "/.git/index"}, 1},
      {"a file in a folder", {temp / "served"}, {served + "/a/one.txt"}, 2},
      {"root given twice", {temp / "served", temp / "served"}, {served + "/a"}, 0},
      {"another root set", {temp / "other"}, {served + "/a"}, 0},
      {"root missing on disk", {temp / "gone"}, {served + "/a"}, 0},
  };
  for (const auto& c : cases) {
    Pass pass(temp / "contents", previous, identity);
    const auto answer = pass.session->partialScan(c.roots, c.changed, previous);
    const int got = !answer ? 0 : !*answer ? 1 : 2;
    EXPECT_EQ(got, c.expected) << c.label;
    if (got != 2) {
      EXPECT_EQ(pass.session->rescannedDirectoryCount(), 0) << c.label;
      EXPECT_TRUE(pass.session->claimed().empty()) << c.label;
    }
  }

  ProviderSnapshot countsWithoutList = previous;
  countsWithoutList.skippedItems.reset();
  countsWithoutList.skippedItemCount = 3;
  Pass pass(temp / "contents", countsWithoutList, identity);
  EXPECT_FALSE(pass.session->partialScan({temp / "served"}, {served + "/a"}, countsWithoutList).has_value());
}

TEST(ProviderSnapshotPartialScan, RemovesVanishedSubtreesAndTheirCachedCopies) {
  TemporaryFolder temp;
  writeFile(temp / "served/gone/deep/file.txt", "bye");
  writeFile(temp / "served/stays.txt", "hi");
  Pass first(temp / "contents", std::nullopt, {}, true);
  const ProviderSnapshot previous = first.session->fullScan({temp / "served"});
  ASSERT_EQ(previous.items.size(), 5u);
  fs::remove_all(temp / "served/gone");

  Pass pass(temp / "contents", previous, first.session->identity(), true);
  // The deleted file's own folders no longer exist: the nearest one that does is relisted.
  const auto answer =
      pass.session->partialScan({temp / "served"}, {(temp / "served/gone/deep/file.txt").string()}, previous);
  ASSERT_TRUE(answer && *answer);
  const ProviderSnapshot& patched = **answer;
  std::set<std::string> names;
  for (const auto& item : patched.items) names.insert(item.name);
  EXPECT_EQ(names, (std::set<std::string>{"served", "stays.txt"}));
  ASSERT_EQ(pass.session->invalidatedCacheURLs().size(), 1u);
  const auto removedFile = std::find_if(previous.items.begin(), previous.items.end(),
                                        [](const ProviderItemSnapshot& item) { return item.name == "file.txt"; });
  ASSERT_NE(removedFile, previous.items.end());
  EXPECT_EQ(pass.session->invalidatedCacheURLs().front(), temp / "contents" / (removedFile->itemID.rawValue() + ".bin"));
  for (const auto& [key, entry] : pass.session->identity().entries) EXPECT_TRUE(patched.item(entry.entry().itemID)) << key;
}

// After random changes to a tree, patching the snapshot over the changed paths must give what a
// full scan from the same starting point gives, identities included.
TEST(ProviderSnapshotPartialScan, AgreesWithAFullScanAfterRandomChanges) {
  for (const unsigned seed : {7u, 21u, 1234u}) {
    TemporaryFolder temp;
    const fs::path root = temp / "served";
    for (const char* path : {"a/one.txt", "a/b/two.txt", "c/three.txt", "four.txt"}) writeFile(root / path, path);
    Pass first(temp / "contents");
    ProviderSnapshot snapshot = first.session->fullScan({root});
    ProviderItemIdentityState identity = first.session->identity();

    std::mt19937 random(seed);
    int counter = 0;
    for (int round = 0; round < 12; ++round) {
      std::vector<std::string> changed;
      const auto note = [&](const fs::path& path) {
        changed.push_back(path.string());
        changed.push_back(path.parent_path().string());  // the folder whose listing changed
      };
      const auto existing = [&](bool folders) {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(root))
          if (entry.is_directory() == folders) found.push_back(entry.path());
        return found;
      };
      for (int step = 0, steps = 1 + static_cast<int>(random() % 3); step < steps; ++step) {
        const auto folders = existing(true);
        const auto files = existing(false);
        fs::path folder = root;
        if (!folders.empty() && random() % 3 != 0) folder = folders[random() % folders.size()];
        switch (random() % 5) {
          case 0: {
            const fs::path file = folder / ("new" + std::to_string(++counter) + ".txt");
            writeFile(file, std::string(random() % 50, 'n'));
            note(file);
            break;
          }
          case 1:
            if (!files.empty()) {
              const fs::path file = files[random() % files.size()];
              writeFile(file, std::string(60 + random() % 50, 'm'));
              note(file);
            }
            break;
          case 2:
            if (!files.empty()) {
              const fs::path file = files[random() % files.size()];
              fs::remove(file);
              note(file);
            }
            break;
          case 3: {
            const fs::path made = folder / ("dir" + std::to_string(++counter));
            writeFile(made / "inner/leaf.txt", "leaf");
            note(made);
            break;
          }
          default:
            // A folder moved, with changes inside it before or after the move in the same batch.
            if (!folders.empty()) {
              const fs::path from = folders[random() % folders.size()];
              const fs::path to = root / ("moved" + std::to_string(++counter));
              std::error_code error;
              fs::rename(from, to, error);
              if (!error) {
                note(from);
                note(to);
              }
            }
            break;
        }
      }

      const Date when = at(1714558830 + round + 1);
      Pass full(temp / "contents", snapshot, identity, false, when);
      const ProviderSnapshot expected = full.session->fullScan({root});
      Pass partial(temp / "contents", snapshot, identity, false, when);
      // Odd rounds build the document on a thread of its own, as the agent has its cache do.
      int placed = 0;
      if (round % 2 == 1) {
        partial.session->setDocumentPlace([&](const std::function<void()>& work) {
          ++placed;
          std::thread(work).join();
        });
      }
      const auto answer = partial.session->partialScan({root}, changed, snapshot);
      ASSERT_TRUE(answer && *answer) << "seed " << seed << " round " << round;
      EXPECT_EQ(placed, round % 2) << "seed " << seed << " round " << round;
      expectOnlyPatchedItemsDiffer(snapshot, **answer, partial.session->patchedItemIDs(),
                                   "seed " + std::to_string(seed) + " round " + std::to_string(round));
      EXPECT_EQ(describe(**answer, snapshot), describe(expected, snapshot)) << "seed " << seed << " round " << round;
      EXPECT_EQ((*answer)->items, ProviderDisplayOrder::sortedForProviderDisplay((*answer)->items))
          << "seed " << seed << " round " << round;
      EXPECT_EQ(describe(partial.session->identity(), snapshot), describe(full.session->identity(), snapshot))
          << "seed " << seed << " round " << round;
      snapshot = **answer;
      identity = partial.session->identity();
    }
  }
}

// A served folder inside another is listed under both roots: a change inside it, reported once by
// its path, patches both roots as a full scan reads them. Each step patches the answer of the one
// before.
TEST(ProviderSnapshotPartialScan, AChangeInsideANestedRootReachesBothRoots) {
  TemporaryFolder temp;
  const fs::path outer = temp / "served";
  const fs::path inner = outer / "in";
  writeFile(inner / "old.txt", "old");
  writeFile(inner / "d/kept.txt", "kept");
  writeFile(outer / "top.txt", "top");
  const std::vector<fs::path> roots{outer, inner};
  Pass first(temp / "contents");
  ProviderSnapshot snapshot = first.session->fullScan(roots);
  ProviderItemIdentityState identity = first.session->identity();
  ASSERT_EQ(snapshot.roots.size(), 2u);

  struct Step {
    const char* label;
    std::function<void()> change;
    std::vector<fs::path> changed;
  };
  const Step steps[] = {
      {"file made", [&] { writeFile(inner / "new.txt", "new"); }, {inner / "new.txt"}},
      {"folder made with a file", [&] { writeFile(inner / "d/made/leaf.txt", "leaf"); }, {inner / "d/made"}},
      {"folder renamed", [&] { fs::rename(inner / "d", inner / "e"); }, {inner / "d", inner / "e"}},
      {"file removed", [&] { fs::remove(inner / "old.txt"); }, {inner / "old.txt"}},
      {"file rewritten", [&] { writeFile(inner / "e/kept.txt", "longer than before"); }, {inner / "e/kept.txt"}},
  };
  for (std::size_t index = 0; index < std::size(steps); ++index) {
    const Step& step = steps[index];
    step.change();
    std::vector<std::string> changed;
    for (const auto& path : step.changed) {
      changed.push_back(path.string());
      changed.push_back(path.parent_path().string());  // the folder whose listing changed
    }

    const Date when = at(1714558830 + static_cast<std::int64_t>(index) + 1);
    Pass full(temp / "contents", snapshot, identity, false, when);
    const ProviderSnapshot expected = full.session->fullScan(roots);
    Pass partial(temp / "contents", snapshot, identity, false, when);
    const auto answer = partial.session->partialScan(roots, changed, snapshot);
    ASSERT_TRUE(answer && *answer) << step.label;
    EXPECT_EQ(describe(**answer, snapshot), describe(expected, snapshot)) << step.label;
    EXPECT_EQ(describe(partial.session->identity(), snapshot), describe(full.session->identity(), snapshot))
        << step.label;
    snapshot = **answer;
    identity = partial.session->identity();
  }
}

// A folder renamed and changed inside in one batch: the patched document holds what the disk
// holds below the folder's new name, as a full scan from the same start reads it, skipped entries
// included. The batch names only what file events name, no parent folders.
TEST(ProviderSnapshotPartialScan, AFolderRenamedAndChangedInOneBatchIsReadAsTheDiskHoldsIt) {
  struct Case {
    const char* label;
    std::function<void(const fs::path& root)> change;
    std::vector<std::string> changed;  // below the root
  };
  const Case cases[] = {
      {"renamed, then a file written and one grown inside",
       [](const fs::path& root) {
         fs::rename(root / "x/a", root / "x/b");
         writeFile(root / "x/b/new.txt", "new");
         std::ofstream(root / "x/b/old.txt", std::ios::app) << "more";
       },
       {"x/a", "x/b", "x/b/new.txt", "x/b/old.txt"}},
      {"renamed, then a folder with a file made inside",
       [](const fs::path& root) {
         fs::rename(root / "x/a", root / "x/b");
         writeFile(root / "x/b/nd/z.txt", "z");
       },
       {"x/a", "x/b", "x/b/nd", "x/b/nd/z.txt"}},
      {"renamed, then a file added and one removed a level deeper",
       [](const fs::path& root) {
         fs::rename(root / "x/a", root / "x/b");
         writeFile(root / "x/b/sub/more.txt", "more");
         fs::remove(root / "x/b/sub/deep.txt");
       },
       {"x/a", "x/b", "x/b/sub/more.txt", "x/b/sub/deep.txt"}},
      {"changed under its old name, then renamed",
       [](const fs::path& root) {
         std::ofstream(root / "x/a/old.txt", std::ios::app) << "more";
         fs::rename(root / "x/a", root / "x/b");
       },
       {"x/a/old.txt", "x/a", "x/b"}},
      {"renamed, and a folder made again under the old name",
       [](const fs::path& root) {
         fs::rename(root / "x/a", root / "x/b");
         writeFile(root / "x/a/other.txt", "other");
         writeFile(root / "x/b/new.txt", "new");
       },
       {"x/a", "x/b", "x/a/other.txt", "x/b/new.txt"}},
      {"moved into another folder and changed there",
       [](const fs::path& root) {
         fs::rename(root / "x/a", root / "y/b");
         writeFile(root / "y/b/sub/more.txt", "more");
       },
       {"x/a", "y/b", "y/b/sub/more.txt"}},
  };
  const auto skippedPaths = [](const ProviderSnapshot& snapshot) {
    std::set<std::string> paths;
    for (const auto& item : snapshot.skippedItems.value_or(std::vector<ProviderSnapshotSkippedItem>{}))
      paths.insert(item.relativePath + " " + std::string(rawValue(item.reason)));
    return paths;
  };
  for (const auto& c : cases) {
    TemporaryFolder temp;
    const fs::path root = temp / "served";
    writeFile(root / "x/a/old.txt", "old");
    writeFile(root / "x/a/sub/deep.txt", "deep");
    writeFile(root / "x/a/\xff.txt", "not a UTF-8 name");
    writeFile(root / "y/kept.txt", "kept");
    // Folder times from long ago, so that a change to a folder's listing always shows in its time.
    for (const char* folder : {"", "x", "x/a", "x/a/sub", "y"}) setModified(root / folder, 1700000000);
    Pass first(temp / "contents");
    const ProviderSnapshot snapshot = first.session->fullScan({root});
    ASSERT_EQ(skippedPaths(snapshot).size(), 1u);

    c.change(root);
    std::vector<std::string> changed;
    for (const auto& path : c.changed) changed.push_back((root / path).string());
    const Date when = at(1714558831);
    Pass full(temp / "contents", snapshot, first.session->identity(), false, when);
    const ProviderSnapshot expected = full.session->fullScan({root});
    Pass partial(temp / "contents", snapshot, first.session->identity(), false, when);
    const auto answer = partial.session->partialScan({root}, changed, snapshot);
    ASSERT_TRUE(answer && *answer) << c.label;
    const auto keptFolders = foldersKeptAsTheyWere(**answer, snapshot);
    EXPECT_EQ(describe(**answer, snapshot, keptFolders), describe(expected, snapshot, keptFolders)) << c.label;
    EXPECT_EQ(skippedPaths(**answer), skippedPaths(expected)) << c.label;
    EXPECT_EQ(describe(partial.session->identity(), snapshot), describe(full.session->identity(), snapshot))
        << c.label;
    expectOnlyPatchedItemsDiffer(snapshot, **answer, partial.session->patchedItemIDs(), c.label);
  }
}

// The work of a partial scan follows the change: one changed file among 8 folders of 25 builds the
// records of its own folder (and drops the one removed), not the tree's. Each case patches the
// answer of the one before.
TEST(ProviderSnapshotPartialScan, BuildsOnlyTheRecordsOfTheRelistedFolder) {
  TemporaryFolder temp;
  const fs::path root = temp / "served";
  for (int folder = 0; folder < 8; ++folder)
    for (int file = 0; file < 25; ++file)
      writeFile(root / ("f" + std::to_string(folder)) / ("file" + std::to_string(file)), "x");
  Pass first(temp / "contents");
  ProviderSnapshot previous = first.session->fullScan({root});
  ProviderItemIdentityState identity = first.session->identity();
  ASSERT_EQ(previous.items.size(), 209u);
  EXPECT_TRUE(first.session->patchedItemIDs().empty());

  struct Case {
    const char* label;
    std::function<fs::path()> change;  // makes the change and answers the path it touched
    std::size_t patched;
    std::size_t placedBelow;  // previous items in the relisted folder
    std::size_t items;
  };
  const Case cases[] = {
      {"a file grows", [&] { writeFile(root / "f3/file7", "longer"); return root / "f3/file7"; }, 25, 25, 209},
      {"a file is removed", [&] { fs::remove(root / "f5/file0"); return root / "f5/file0"; }, 25, 25, 208},
      {"a file is added", [&] { writeFile(root / "f6/new", "n"); return root / "f6/new"; }, 26, 25, 209},
  };
  for (const auto& c : cases) {
    const fs::path changed = c.change();
    Pass pass(temp / "contents", previous, identity);
    const auto answer = pass.session->partialScan({root}, {changed.string()}, previous);
    ASSERT_TRUE(answer && *answer) << c.label;
    EXPECT_EQ(pass.session->rescannedDirectoryCount(), 1) << c.label;
    EXPECT_EQ(pass.session->patchedItemIDs().size(), c.patched) << c.label;
    // The root, the folder and what it held: the paths the scan looked at, not the tree's.
    EXPECT_EQ(pass.session->placedPreviousItemCount(), 2 + c.placedBelow) << c.label;
    EXPECT_EQ((*answer)->items.size(), c.items) << c.label;
    expectOnlyPatchedItemsDiffer(previous, **answer, pass.session->patchedItemIDs(), c.label);
    previous = **answer;
    identity = pass.session->identity();
  }

  // A previous document where two items share an ID is placed whole, the session's own way.
  ProviderSnapshot repeated = previous;
  repeated.items.push_back(repeated.items.back());
  writeFile(root / "f1/file1", "again");
  Pass pass(temp / "contents", repeated, identity);
  const auto answer = pass.session->partialScan({root}, {(root / "f1/file1").string()}, repeated);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(pass.session->placedPreviousItemCount(), previous.items.size());
}

}  // namespace provider_snapshot_scan_test
}  // namespace kestrova
