// The index's initial crawl of a generated tree of 200 000 files in 10 000 folders, beside the
// reference `find <tree> -printf '%s %T@ %i\n' | wc -l` on the same tree in the same run. Reports:
//   FindListing      items_per_second = entries find prints per second (the lines `wc -l` counts)
//   InitialCrawl     items_per_second = entries the crawl indexes per second, from a fresh database,
//                    in steps of 256 folders as the agent runs it;
//                    find_items_per_second and crawl_to_find (the crawl's rate over find's) beside it.
//   InsertFloor      items_per_second = the same rows (one per folder and file, random item
//                    identifiers, file keys, births) inserted into the index's table in as many
//                    write transactions as the crawl commits (one per 256 folders), with no disk
//                    reading, matching or planning: what the schema alone costs; floor_to_find beside it.
// The crawl is expected to reach at least half of find's rate. Both run on a warm cache: the tree
// is walked once before anything is timed. The tree and databases live in a temporary folder
// removed at exit; with KESTROVA_CRAWL_TREE set, the tree is built once in that folder and kept
// for later runs (building 200 000 files costs far more than the crawl itself).

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/index/IndexCrawler.h"
#include "agent/index/IndexReconciler.h"
#include "agent/index/SQLiteItemIndex.h"
#include "core/v3/V3SortKey.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/encoding/Hex.h"
#include "platform/files/FileDescriptor.h"
#include "support/BenchScratchFolder.h"

extern char** environ;

namespace {

using namespace kestrova;

constexpr int kTopFolders = 100;
constexpr int kSubfoldersEach = 99;  // 100 + 100 x 99 = 10 000 folders
constexpr int kFilesPerFolder = 20;  // 200 000 files
constexpr int kCrawlStep = 256;

BenchScratchFolder& scratch() {
  static BenchScratchFolder folder("kestrova-crawl-bench");
  return folder;
}

void fillFolder(const std::filesystem::path& folder) {
  std::filesystem::create_directory(folder);
  for (int file = 0; file < kFilesPerFolder; ++file) {
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%04d.jpg", file);
    std::ofstream(folder / name) << name;
  }
}

// Built once per run, or once for good in KESTROVA_CRAWL_TREE ("complete" beside the tree marks
// a finished build; it cannot sit inside, where find would count it).
const std::filesystem::path& tree() {
  static const std::filesystem::path root = [] {
    const char* kept = std::getenv("KESTROVA_CRAWL_TREE");
    const std::filesystem::path base = kept != nullptr && *kept != '\0' ? std::filesystem::path(kept) : scratch().path();
    const auto path = base / "tree";
    const auto complete = base / "complete";
    if (std::filesystem::exists(complete)) return path;
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    for (int top = 0; top < kTopFolders; ++top) {
      const auto topFolder = path / ("album-" + std::to_string(top));
      fillFolder(topFolder);
      for (int sub = 0; sub < kSubfoldersEach; ++sub) fillFolder(topFolder / ("day-" + std::to_string(sub)));
    }
    std::ofstream(complete) << "built\n";
    return path;
  }();
  return root;
}

// Runs find with the reference format and counts the lines it prints, as `| wc -l` would.
std::int64_t findLines(const std::filesystem::path& root) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  FileDescriptor readEnd(pipeFds[0]);
  FileDescriptor writeEnd(pipeFds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, readEnd.get());
  const std::string rootText = root.string();
  std::vector<std::string> arguments{"find", rootText, "-printf", "%s %T@ %i\n"};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawned = ::posix_spawnp(&child, "find", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start find");
  writeEnd.reset();

  std::int64_t lines = 0;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got; ++at) lines += buffer[at] == '\n';
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return lines;
}

struct FindRate {
  std::int64_t lines = 0;
  double seconds = 0;
  double perSecond() const { return static_cast<double>(lines) / seconds; }
};

FindRate timeFind() {
  const auto started = std::chrono::steady_clock::now();
  const std::int64_t lines = findLines(tree());
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  return FindRate{lines, elapsed.count()};
}

// The best of three runs after one warming walk.
const FindRate& findRate() {
  static const FindRate rate = [] {
    findLines(tree());
    FindRate best = timeFind();
    for (int run = 0; run < 2; ++run) {
      const FindRate next = timeFind();
      if (next.seconds < best.seconds) best = next;
    }
    return best;
  }();
  return rate;
}

void FindListing(benchmark::State& state) {
  const FindRate& rate = findRate();
  for (auto _ : state) state.SetIterationTime(rate.seconds);
  state.SetItemsProcessed(rate.lines);
}
BENCHMARK(FindListing)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void InitialCrawl(benchmark::State& state) {
  const FindRate& find = findRate();
  std::int64_t indexed = 0;
  double seconds = 0;
  int run = 0;
  for (auto _ : state) {
    const auto database = scratch().path() / ("crawl-" + std::to_string(run++) + ".sqlite");
    SQLiteItemIndex index(SQLiteItemIndex::Configuration::standard(database, {tree()}, IndexExclusions::standard()));
    IndexReconciler reconciler(index, SystemClock::shared());
    IndexCrawler crawler(index, reconciler, SystemClock::shared());

    const auto started = std::chrono::steady_clock::now();
    crawler.runInitialCrawl(kCrawlStep);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    state.SetIterationTime(elapsed.count());
    seconds += elapsed.count();

    indexed = index.reading([](IndexView& view, const IndexReadState&) { return view.status().itemCount; });
  }
  const double crawlRate = static_cast<double>(indexed) * static_cast<double>(state.iterations()) / seconds;
  state.SetItemsProcessed(indexed * static_cast<std::int64_t>(state.iterations()));
  state.counters["find_items_per_second"] = find.perSecond();
  state.counters["crawl_to_find"] = crawlRate / find.perSecond();
  if (indexed != find.lines) state.SkipWithError("the crawl did not index every entry find printed");
}
BENCHMARK(InitialCrawl)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void InsertFloor(benchmark::State& state) {
  const FindRate& find = findRate();
  constexpr int folders = kTopFolders * (1 + kSubfoldersEach);
  constexpr int rowsPerFolder = 1 + kFilesPerFolder;
  Bytes random(32 * static_cast<std::size_t>(folders * rowsPerFolder));
  SecureRandom::fill(random.data(), random.size());
  double seconds = 0;
  int run = 0;
  for (auto _ : state) {
    const auto base = scratch().path() / ("floor-" + std::to_string(run++));
    std::filesystem::create_directories(base / "Root");
    SQLiteItemIndex index(
        SQLiteItemIndex::Configuration::standard(base / "index.sqlite", {base / "Root"}, IndexExclusions::standard()));
    const IndexRootContext& root = index.roots()[0];
    std::int64_t row = 0;
    std::int64_t parent = root.rowID;
    const auto insert = [&](const std::string& name, V3ItemKind kind, std::int64_t parentRowID) {
      const ItemID itemID("item-" + Hex::encode(ByteView(random.data() + 32 * row, 32)));
      index.writer().run(
          "INSERT INTO items(item_id, root_id, parent_rowid, name, sort_key, kind, size, mtime, content_hash,\n"
          "  generation, seq, file_key, birth, version_seq, listed_at)\n"
          "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {itemID.rawValue(), root.rootID.rawValue(), parentRowID, name, V3SortKey::make(name, kind),
           IndexItemRow::kindCode(kind), std::int64_t{12}, std::int64_t{1'700'000'000}, nullptr, std::int64_t{1},
           std::int64_t{0}, root.fileKey(root.device, static_cast<std::uint64_t>(20'000'000 + row)),
           "1700000000." + std::to_string(row), std::int64_t{0}, nullptr});
      ++row;
      return index.writer().lastInsertRowID();
    };

    const auto started = std::chrono::steady_clock::now();
    for (int first = 0; first < folders; first += kCrawlStep) {
      index.write([&] {
        for (int folder = first; folder < std::min(folders, first + kCrawlStep); ++folder) {
          // Each folder hangs below one inserted earlier, as a crawl finds them level by level.
          parent = insert("day-" + std::to_string(folder), V3ItemKind::folder, folder == 0 ? root.rowID : parent);
          for (int file = 0; file < kFilesPerFolder; ++file) {
            char name[32];
            std::snprintf(name, sizeof name, "IMG_%04d.jpg", file);
            insert(name, V3ItemKind::file, parent);
          }
        }
      });
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    state.SetIterationTime(elapsed.count());
    seconds += elapsed.count();
  }
  const double rows = static_cast<double>(folders * rowsPerFolder) * static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(rows));
  state.counters["floor_to_find"] = rows / seconds / find.perSecond();
}
BENCHMARK(InsertFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
