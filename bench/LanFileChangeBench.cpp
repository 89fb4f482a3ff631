// Moves and deletions of the path-based file routes, in both forms over one tree. Reports:
//   SnapshotMove/<items>    time = one rename of a file in the snapshot form: the whole provider
//                           snapshot of <items> records rewritten, one journal line appended
//   IndexMove/<items>       time = the same rename in the index form: one index mutation
//   SnapshotDelete/<items>  time = one file deleted to the Trash in the snapshot form (snapshot
//                           rewritten without it, one journal line)
//   IndexDelete/<items>     time = the same deletion in the index form
// The tree holds <items> empty files in folders of 1 000, indexed by the folder index's own crawl
// and described by a snapshot of the same files; each form works on files of its own, so the two
// never see each other's changes. Every run of a size shares one tree, built once (seconds at
// 100 000 files) in a temporary folder removed at exit. The four run in three alternating rounds
// ("<name>/round:<n>/<items>"), each round deleting files of its own.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/files/LanFileDeletion.h"
#include "agent/files/LanFileMoves.h"
#include "agent/index/IndexCrawler.h"
#include "agent/index/IndexReconciler.h"
#include "agent/index/SQLiteItemIndex.h"
#include "agent/v3/V3OriginPaths.h"
#include "core/snapshot/ProviderItemIdentity.h"
#include "core/snapshot/ProviderSnapshot.h"
#include "core/v3/V3ListRequest.h"
#include "support/BenchMachine.h"
#include "support/BenchPairs.h"
#include "support/BenchScratchFolder.h"

namespace {

using namespace kestrova;
namespace fs = std::filesystem;

constexpr int kFilesPerFolder = 1'000;
constexpr int kDeletions = 20;  // deletions timed in each run
// Files of each form kept for the deletion runs: one set for every round.
constexpr int kDeletionFiles = kDeletions * kestrova::benchPairRounds;
const Date kModified = dates::fromWholeSeconds(1'700'000'000);

BenchScratchFolder& scratch() {
  static BenchScratchFolder folder("kestrova-file-change-bench");
  return folder;
}

// Maps index records to files, as the agent's dispatcher does for the file routes.
class PathsDispatcher final : public LanV3Dispatcher {
 public:
  explicit PathsDispatcher(std::shared_ptr<AgentItemIndex> index) : paths_(std::move(index)) {}
  Bytes route(V3Route, const Bytes&, const V3RequestContext&) override { throw V3Error(V3ErrorCode::internalError); }
  Bytes encodeError(const V3Error&) const override { return {}; }
  V3OriginPaths* originPaths() override { return &paths_; }

 private:
  V3OriginPaths paths_;
};

void touch(const fs::path& file) { std::ofstream(file, std::ios::binary).flush(); }

ProviderItemSnapshot record(const std::string& id, const ItemID& parent, const RootID& rootID, const std::string& name,
                            ItemKind kind) {
  return ProviderItemSnapshot{ItemID(id), parent,       rootID,       name, kind, 0, kModified, std::nullopt,
                              std::nullopt, SyncGeneration(1), std::nullopt, SyncState::synced};
}

// One tree of a size with both forms' routes over it.
struct Tree {
  fs::path base;
  fs::path root;
  std::shared_ptr<ProviderSnapshotCache> cache;
  std::shared_ptr<SQLiteItemIndex> index;
  std::unique_ptr<LanFileMoves> snapshotMoves;
  std::unique_ptr<LanFileDeletion> snapshotDeletion;
  std::unique_ptr<LanFileMoves> indexMoves;
  std::unique_ptr<LanFileDeletion> indexDeletion;
  ItemID indexInbox{"unset"};
  std::map<std::string, ItemID> indexFiles;  // the index form's own files in Inbox, by name
  int snapshotDeleted = 0;
  int indexDeleted = 0;
  bool snapshotMoved = false;
  bool indexMoved = false;

  explicit Tree(int files) {
    base = scratch().path() / std::to_string(files);
    root = base / "Root";
    fs::create_directories(root / "Inbox");
    const RootID rootID = ProviderItemIdentity::rootID(root.string());
    const ItemID rootItem = ProviderItemIdentity::rootItemID(rootID);
    std::vector<ProviderItemSnapshot> items{record(rootItem.rawValue(), ItemID("none"), rootID, "Root", ItemKind::folder)};
    items.front().parentID.reset();
    for (int folder = 0; folder < files / kFilesPerFolder; ++folder) {
      const std::string folderName = "Folder " + std::to_string(folder);
      const std::string folderID = "folder-" + std::to_string(folder);
      fs::create_directory(root / folderName);
      items.push_back(record(folderID, rootItem, rootID, folderName, ItemKind::folder));
      for (int file = 0; file < kFilesPerFolder; ++file) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d.jpg", file);
        touch(root / folderName / name);
        items.push_back(record(folderID + "-" + std::to_string(file), ItemID(folderID), rootID, name, ItemKind::file));
      }
    }
    items.push_back(record("inbox", rootItem, rootID, "Inbox", ItemKind::folder));
    touch(root / "Inbox" / "snapshot-a.txt");
    items.push_back(record("snapshot-moved", ItemID("inbox"), rootID, "snapshot-a.txt", ItemKind::file));
    touch(root / "Inbox" / "index-a.txt");
    for (int n = 0; n < kDeletionFiles; ++n) {
      touch(root / "Inbox" / ("snapshot-del-" + std::to_string(n)));
      items.push_back(record("snapshot-del-" + std::to_string(n), ItemID("inbox"), rootID,
                             "snapshot-del-" + std::to_string(n), ItemKind::file));
      touch(root / "Inbox" / ("index-del-" + std::to_string(n)));
    }
    const fs::path snapshotDirectory = base / "snap";
    ProviderSnapshot::make(kModified, {ProviderRootSnapshot{rootID, rootItem, "Root"}}, std::move(items), 0, 0,
                           std::nullopt)
        .write(snapshotDirectory);
    cache = std::make_shared<ProviderSnapshotCache>(snapshotDirectory);

    index = std::make_shared<SQLiteItemIndex>(
        SQLiteItemIndex::Configuration::standard(base / "index.sqlite", {root}, IndexExclusions::standard()));
    IndexReconciler reconciler(*index, SystemClock::shared());
    IndexCrawler crawler(*index, reconciler, SystemClock::shared(), IndexCrawler::standardRowsPerInitialStep);
    crawler.runInitialCrawl(256);
    const ItemID indexRoot = index->hello().roots.at(0).rootItemID;
    for (const auto& child : index->list(V3ListRequest{indexRoot, std::nullopt, 1000}).items) {
      if (child.name == "Inbox") indexInbox = child.itemID;
    }
    std::optional<V3Cursor> cursor;
    do {
      const auto page = index->list(V3ListRequest{indexInbox, cursor, 1000});
      for (const auto& child : page.items) indexFiles.emplace(child.name, child.itemID);
      cursor = page.nextCursor;
    } while (cursor);

    const auto trash = std::make_shared<Trash>(base / "Trash", ::geteuid());
    const auto writes = std::make_shared<LanFileWrites>(
        LanFileWritesOptions{snapshotDirectory, cache, base / "sync-operations.jsonl", nullptr, false});
    LanFileOriginsOptions snapshotOrigins;
    snapshotOrigins.originRoots = [folder = root] { return std::vector<fs::path>{folder}; };
    snapshotOrigins.snapshotCache = cache;
    const LanFileChangeContext snapshotContext{std::make_shared<LanFileOrigins>(snapshotOrigins), writes, nullptr};
    snapshotMoves = std::make_unique<LanFileMoves>(LanFileMoves::Options{snapshotContext});
    snapshotDeletion = std::make_unique<LanFileDeletion>(LanFileDeletion::Options{snapshotContext, trash});

    LanFileOriginsOptions indexOrigins = snapshotOrigins;
    std::shared_ptr<AgentItemIndex> attached = index;
    auto dispatcher = std::make_shared<PathsDispatcher>(attached);
    indexOrigins.itemIndex = [attached] { return attached; };
    indexOrigins.dispatcher = [dispatcher] { return std::static_pointer_cast<LanV3Dispatcher>(dispatcher); };
    const LanFileChangeContext indexContext{std::make_shared<LanFileOrigins>(indexOrigins), writes, nullptr};
    indexMoves = std::make_unique<LanFileMoves>(LanFileMoves::Options{indexContext});
    indexDeletion = std::make_unique<LanFileDeletion>(LanFileDeletion::Options{indexContext, trash});
  }
};

Tree& treeOf(int files) {
  static std::map<int, std::unique_ptr<Tree>> trees;
  auto& tree = trees[files];
  if (!tree) tree = std::make_unique<Tree>(files);
  return *tree;
}

HTTPRequest moveRequest(const std::string& parentID, const std::string& name) {
  HTTPRequest request;
  request.body = bytesOf("{\"parentID\":\"" + parentID + "\",\"name\":\"" + name + "\"}");
  return request;
}

void check(const HTTPResponse& response, benchmark::State& state) {
  if (response.status != 200) state.SkipWithError(("answered " + std::to_string(response.status)).c_str());
  benchRecordMachine(state);
}

// Each run renames the file back and forth, so every run is a real change.
void SnapshotMove(benchmark::State& state) {
  Tree& tree = treeOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    tree.snapshotMoved = !tree.snapshotMoved;
    auto request = moveRequest("inbox", tree.snapshotMoved ? "snapshot-b.txt" : "snapshot-a.txt");
    check(tree.snapshotMoves->moveItemResponse("snapshot-moved", request), state);
  }
}

void IndexMove(benchmark::State& state) {
  Tree& tree = treeOf(static_cast<int>(state.range(0)));
  const std::string itemID = tree.indexFiles.at("index-a.txt").rawValue();
  for (auto _ : state) {
    tree.indexMoved = !tree.indexMoved;
    auto request = moveRequest(tree.indexInbox.rawValue(), tree.indexMoved ? "index-b.txt" : "index-a.txt");
    check(tree.indexMoves->moveItemResponse(itemID, request), state);
  }
}

void SnapshotDelete(benchmark::State& state) {
  Tree& tree = treeOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    HTTPRequest request;
    check(tree.snapshotDeletion->deleteItemResponse("snapshot-del-" + std::to_string(tree.snapshotDeleted++), request),
          state);
  }
}

void IndexDelete(benchmark::State& state) {
  Tree& tree = treeOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    HTTPRequest request;
    const ItemID& itemID = tree.indexFiles.at("index-del-" + std::to_string(tree.indexDeleted++));
    check(tree.indexDeletion->deleteItemResponse(itemID.rawValue(), request), state);
  }
}

// Both forms of one size run back to back on the same tree.
void sizes(benchmark::internal::Benchmark* benchmark, int iterations) {
  benchmark->Arg(10'000)->Arg(100'000)->Iterations(iterations)->Unit(benchmark::kMillisecond);
}

}  // namespace

// The two forms alternate, round after round (support/BenchPairs.h), so that each pair meets the same
// minute of this shared machine.
const bool fileChangeRoundsRegistered = kestrova::registerAlternatingRounds(
    {{"SnapshotMove", SnapshotMove}, {"IndexMove", IndexMove}, {"SnapshotDelete", SnapshotDelete}, {"IndexDelete", IndexDelete}},
    [](benchmark::internal::Benchmark* b) { sizes(b, kDeletions); });

BENCHMARK_MAIN();
