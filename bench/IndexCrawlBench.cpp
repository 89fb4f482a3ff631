// The index's initial crawl of generated trees of 200 000 and 1 000 000 files (20 files a folder),
// each beside its two anchors on the same tree, in three alternating rounds (support/BenchPairs.h):
// each round runs find, then the floor, then the crawl, and each of them is one timed run.
//   find/<files>/round:<n>   items_per_second = entries `find <tree> -printf '%s %T@ %i\n' | wc -l`
//                            counts per second
//   floor/<files>/round:<n>  items_per_second = the same rows (one per folder and file, random item
//                            identifiers, file keys, births) inserted into the index's schema in
//                            write transactions as large as the crawl's steps (about
//                            IndexCrawler::standardRowsPerInitialStep rows each), under the first
//                            crawl's settings (unsynced, bulk load), with no disk reading, matching or
//                            planning: what the schema alone costs; floor_to_find beside it
//   crawl/<files>/round:<n>  items_per_second = entries the crawl indexes per second, from a new
//                            database, in steps of 256 folders as the agent runs it, final sync
//                            included; crawl_to_find and crawl_to_floor against the same round's
//                            find and floor
// and, at 200 000 files, the crawl under other storage settings, to weigh each of them (one run each):
//   InitialCrawlSynced     synchronous=NORMAL throughout (FirstCrawlWrites::synced), 16 KiB pages
//   InitialCrawl4KPages    unsynced, on a database file created beforehand with 4 KiB pages
//   InitialCrawlSynced4K   both: the settings the crawl had before it ran unsynced
// Everything runs on a warm cache: each tree is walked once before anything is timed, so find and
// the crawl read the same cached directories; the floor and the crawl write their databases to the
// same temporary folder, both unsynced until one final sync. The trees and databases live in a
// temporary folder removed at exit; with KESTROVA_CRAWL_TREE set, the trees are built once in that
// folder and kept for later runs (building them costs far more than crawling them).

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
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
#include "platform/sqlite/SQLiteConnection.h"
#include "support/BenchMachine.h"
#include "support/BenchPairs.h"
#include "support/BenchScratchFolder.h"

extern char** environ;

namespace {

using namespace kestrova;

constexpr int kSubfoldersEach = 99;  // each top folder holds 99 folders: 100 folders a top folder
constexpr int kFilesPerFolder = 20;
constexpr int kFilesPerTopFolder = (1 + kSubfoldersEach) * kFilesPerFolder;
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

// The tree of `files` files, built once per run, or once for good in KESTROVA_CRAWL_TREE
// ("complete-<files>" beside the tree marks a finished build; it cannot sit inside, where find
// would count it).
const std::filesystem::path& tree(int files) {
  static std::map<int, std::filesystem::path> built;
  if (const auto found = built.find(files); found != built.end()) return found->second;
  const char* kept = std::getenv("KESTROVA_CRAWL_TREE");
  const std::filesystem::path base = kept != nullptr && *kept != '\0' ? std::filesystem::path(kept) : scratch().path();
  const auto path = base / ("tree-" + std::to_string(files));
  const auto complete = base / ("complete-" + std::to_string(files));
  if (!std::filesystem::exists(complete)) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    for (int top = 0; top < files / kFilesPerTopFolder; ++top) {
      const auto topFolder = path / ("album-" + std::to_string(top));
      fillFolder(topFolder);
      for (int sub = 0; sub < kSubfoldersEach; ++sub) fillFolder(topFolder / ("day-" + std::to_string(sub)));
    }
    std::ofstream(complete) << "built\n";
  }
  return built.emplace(files, path).first->second;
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

struct Rate {
  std::int64_t items = 0;
  double seconds = 0;
  double perSecond() const { return static_cast<double>(items) / seconds; }
};

Rate timeFind(int files) {
  const auto started = std::chrono::steady_clock::now();
  const std::int64_t lines = findLines(tree(files));
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  return Rate{lines, elapsed.count()};
}

// The tree walked once, untimed, so that every timed side reads a warm cache; returns the entry
// count every crawl must reach.
std::int64_t warmedEntries(int files) {
  static std::map<int, std::int64_t> counted;
  if (const auto found = counted.find(files); found != counted.end()) return found->second;
  return counted.emplace(files, findLines(tree(files))).first->second;
}

// The latest figure of each side, per tree: a round runs find, floor and crawl in that order, so the
// crawl's ratios are against its own round.
std::map<int, Rate>& latestFind() {
  static std::map<int, Rate> rates;
  return rates;
}
std::map<int, Rate>& latestFloor() {
  static std::map<int, Rate> rates;
  return rates;
}

std::filesystem::path freshFolder(const std::string& name) {
  static int made = 0;
  const auto folder = scratch().path() / (name + "-" + std::to_string(made++));
  std::filesystem::create_directories(folder);
  return folder;
}

// The same rows the crawl writes, without reading the disk.
Rate insertFloorOnce(int files) {
  const int folders = files / kFilesPerFolder;
  const int rowsPerFolder = 1 + kFilesPerFolder;
  Bytes random(32 * static_cast<std::size_t>(folders * rowsPerFolder));
  SecureRandom::fill(random.data(), random.size());
  const auto base = freshFolder("floor");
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
  {
    std::lock_guard guard(index.lock());
    index.writer().beginUnsyncedFirstCrawl();
    index.writer().setBulkLoad(true);
  }
  // Each commit rewrites much of the random item_id index, so the floor commits as often as the
  // crawl does, not more.
  const int foldersPerTransaction = std::max(kCrawlStep, IndexCrawler::standardRowsPerInitialStep / rowsPerFolder);
  for (int first = 0; first < folders; first += foldersPerTransaction) {
    index.write([&] {
      for (int folder = first; folder < std::min(folders, first + foldersPerTransaction); ++folder) {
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
  {
    std::lock_guard guard(index.lock());
    index.writer().syncFirstCrawl();
    index.write([&] { index.writer().clearFirstCrawlMarker(); });
    index.writer().setBulkLoad(false);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  return Rate{row, elapsed.count()};
}

struct CrawlSettings {
  IndexCrawler::FirstCrawlWrites writes = IndexCrawler::FirstCrawlWrites::unsynced;
  int pageSize = IndexDatabase::pageSize;
};

// One initial crawl from a new database. Throws when the settings did not take or the crawl missed
// an entry.
Rate crawlOnce(int files, const CrawlSettings& settings) {
  const auto database = freshFolder("crawl") / "index.sqlite";
  if (settings.pageSize != IndexDatabase::pageSize) {
    // A file with a page already written keeps its page size when the index opens it.
    SQLiteConnection connection(database.string(), SQLiteConnection::readWrite | SQLiteConnection::create);
    connection.execute("PRAGMA page_size=" + std::to_string(settings.pageSize));
    connection.execute("PRAGMA journal_mode=WAL");
    connection.execute("CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  }
  SQLiteItemIndex index(SQLiteItemIndex::Configuration::standard(database, {tree(files)}, IndexExclusions::standard()));
  IndexReconciler reconciler(index, SystemClock::shared());
  IndexCrawler crawler(index, reconciler, SystemClock::shared(), IndexCrawler::standardRowsPerInitialStep,
                       settings.writes);
  const std::int64_t pageSize =
      index.writer().first("PRAGMA page_size", {}, [](const IndexRow& row) { return row.integer(0); }).value_or(0);
  if (pageSize != settings.pageSize) throw std::runtime_error("the database has another page size");

  const auto started = std::chrono::steady_clock::now();
  crawler.runInitialCrawl(kCrawlStep);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  const std::int64_t indexed =
      index.reading([](IndexView& view, const IndexReadState&) { return view.status().itemCount; });
  if (indexed != warmedEntries(files)) throw std::runtime_error("the crawl did not index every entry find printed");
  return Rate{indexed, elapsed.count()};
}

void report(benchmark::State& state, const Rate& rate) {
  for (auto _ : state) state.SetIterationTime(rate.seconds);
  state.SetItemsProcessed(rate.items);
  benchRecordMachine(state);
}

void FindListing(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  warmedEntries(files);
  const Rate find = timeFind(files);
  latestFind()[files] = find;
  report(state, find);
}

void InsertFloor(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  warmedEntries(files);
  const Rate floor = insertFloorOnce(files);
  latestFloor()[files] = floor;
  report(state, floor);
  if (latestFind().contains(files)) state.counters["floor_to_find"] = floor.perSecond() / latestFind()[files].perSecond();
}

void runCrawl(benchmark::State& state, const CrawlSettings& settings) {
  const int files = static_cast<int>(state.range(0));
  try {
    warmedEntries(files);
    const Rate crawl = crawlOnce(files, settings);
    report(state, crawl);
    if (latestFind().contains(files)) state.counters["crawl_to_find"] = crawl.perSecond() / latestFind()[files].perSecond();
    if (latestFloor().contains(files)) {
      state.counters["crawl_to_floor"] = crawl.perSecond() / latestFloor()[files].perSecond();
    }
  } catch (const std::exception& failure) {
    state.SkipWithError(failure.what());
  }
}

void InitialCrawl(benchmark::State& state) { runCrawl(state, {}); }
void InitialCrawlSynced(benchmark::State& state) {
  runCrawl(state, {.writes = IndexCrawler::FirstCrawlWrites::synced});
}
void InitialCrawl4KPages(benchmark::State& state) { runCrawl(state, {.pageSize = 4096}); }
void InitialCrawlSynced4K(benchmark::State& state) {
  runCrawl(state, {.writes = IndexCrawler::FirstCrawlWrites::synced, .pageSize = 4096});
}

// Each figure is one timed run: the trees are large, and every run starts from a new database.
void timedOnce(benchmark::internal::Benchmark* run) {
  run->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
}

const bool crawlRoundsRegistered = registerAlternatingRounds(
    {{"find", FindListing}, {"floor", InsertFloor}, {"crawl", InitialCrawl}},
    [](benchmark::internal::Benchmark* run) { run->Apply(timedOnce)->ArgName("files")->Arg(200'000)->Arg(1'000'000); });

BENCHMARK(InitialCrawlSynced)->Apply(timedOnce)->Arg(200'000);
BENCHMARK(InitialCrawl4KPages)->Apply(timedOnce)->Arg(200'000);
BENCHMARK(InitialCrawlSynced4K)->Apply(timedOnce)->Arg(200'000);

}  // namespace

BENCHMARK_MAIN();
