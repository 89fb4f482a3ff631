// The first listing of one folder of 500 000 empty files through the index, as a phone's listing
// reaches it: SQLiteItemIndex::list of a folder never listed has it listed on demand
// (IndexReconciler: the folder read from the disk, its rows matched and committed) before it answers
// the first page. A folder is listed for the first time only once, so each program run times one
// first listing, on a new database:
//   FirstListing   real time = the time to the first full listing: the first page and every page
//                  after it, 1 000 a page, to the end
//                  first_page_s = the time to the first page (the listing on demand included)
//                  entries = the entries of the full listing (500 000, or the run reports an error)
//                  other_creates = the files created in a second served folder ("Other") through
//                  the index (a phone's create as the index records it) meanwhile, one after
//                  another from the first listing's start to its end
//                  other_create_max_s, other_create_median_s = how long one of those waited for its
//                  answer, at most and in the middle: a create in another folder waits for the
//                  index's writer while the big folder's rows are written
// The comparison is across code versions: the same file built on two trees, run in turn (ours, the
// other, ours, ...), each run on the same warm folder. The folder is made once in the temporary
// folder and removed at exit; with KESTROVA_FIRST_LISTING_TREE set, it is made there once and kept
// for later runs, by this tree's build and the other's alike (making it costs more than listing it).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/index/IndexReconciler.h"
#include "agent/index/SQLiteItemIndex.h"
#include "platform/time/Clock.h"
#include "support/BenchMachine.h"
#include "support/BenchScratchFolder.h"

namespace {

using namespace kestrova;

constexpr int kEntries = 500'000;
constexpr std::int64_t kPageSize = 1000;

BenchScratchFolder& scratch() {
  static BenchScratchFolder folder("kestrova-first-listing-bench");
  return folder;
}

// The served folder, holding "Big" with the empty files "IMG_<number>.jpg"; made once, or kept in
// KESTROVA_FIRST_LISTING_TREE ("complete" beside it marks a finished one).
const std::filesystem::path& servedFolder() {
  static const std::filesystem::path served = [] {
    const char* kept = std::getenv("KESTROVA_FIRST_LISTING_TREE");
    const std::filesystem::path base = kept != nullptr && *kept != '\0' ? std::filesystem::path(kept) : scratch().path();
    const auto path = base / "Served";
    const auto complete = base / ("complete-" + std::to_string(kEntries));
    if (!std::filesystem::exists(complete)) {
      std::filesystem::remove_all(path);
      std::filesystem::create_directories(path / "Big");
      const int folder = ::open((path / "Big").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (folder < 0) throw std::runtime_error("cannot open the big folder");
      for (int number = 0; number < kEntries; ++number) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%06d.jpg", number);
        const int made = ::openat(folder, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (made < 0) throw std::runtime_error("cannot make a file of the big folder");
        ::close(made);
      }
      ::close(folder);
      std::ofstream(complete) << "made\n";
    }
    // Walked once, untimed: every run reads the same warm cache.
    std::size_t seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(path / "Big")) seen += entry.is_regular_file();
    if (seen != static_cast<std::size_t>(kEntries)) throw std::runtime_error("the big folder is not whole");
    return path;
  }();
  return served;
}

// Creates files in the served folder `otherID` at `otherFolder` through the index, one after
// another until `listed` is set, and returns how long each waited for its answer.
std::vector<double> createMeanwhile(SQLiteItemIndex& index, const ItemID& otherID,
                                    const std::filesystem::path& otherFolder, const std::atomic<bool>& listed) {
  std::vector<double> waits;
  for (int number = 0; !listed.load(); ++number) {
    const std::string name = "made-" + std::to_string(number) + ".txt";
    std::ofstream(otherFolder / name) << "made while the big folder is listed\n";
    const auto asked = std::chrono::steady_clock::now();
    index.mutate({otherID}, [&](AgentIndexMutation& mutation) {
      return mutation.created(otherID, name, V3ItemKind::file, otherFolder / name);
    });
    waits.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
  }
  return waits;
}

void FirstListing(benchmark::State& state) {
  const std::filesystem::path& served = servedFolder();
  static int databases = 0;
  for (auto _ : state) {
    const auto base = scratch().path() / ("index-" + std::to_string(databases++));
    std::filesystem::create_directories(base);
    const auto other = base / "Other";
    std::filesystem::create_directories(other);
    SQLiteItemIndex index(SQLiteItemIndex::Configuration::standard(base / "index.sqlite", {served, other},
                                                                   IndexExclusions::standard()));
    IndexReconciler reconciler(index, SystemClock::shared());
    index.setFolderLister(&reconciler);
    // The served folder's own listing, untimed: it gives the big folder its row, never listed.
    std::optional<ItemID> bigID;
    for (const auto& child : index.list(V3ListRequest{index.roots()[0].rootItemID, std::nullopt, kPageSize}).items) {
      if (child.name == "Big") bigID = child.itemID;
    }
    if (!bigID) {
      state.SkipWithError("the served folder's listing has no big folder");
      break;
    }

    const ItemID otherID = index.roots()[1].rootItemID;
    index.list(V3ListRequest{otherID, std::nullopt, kPageSize});  // listed, as a served folder a phone looked at

    std::atomic<bool> listed{false};
    auto creates = std::async(std::launch::async, [&] { return createMeanwhile(index, otherID, other, listed); });
    const auto started = std::chrono::steady_clock::now();
    V3ListResponse page = index.list(V3ListRequest{*bigID, std::nullopt, kPageSize});
    const auto firstPage = std::chrono::steady_clock::now();
    listed = true;
    std::vector<double> waits = creates.get();
    std::int64_t entries = static_cast<std::int64_t>(page.items.size());
    while (page.nextCursor) {
      page = index.list(V3ListRequest{*bigID, page.nextCursor, kPageSize});
      entries += static_cast<std::int64_t>(page.items.size());
    }
    const auto ended = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(ended - started).count());
    state.counters["first_page_s"] = std::chrono::duration<double>(firstPage - started).count();
    state.counters["entries"] = static_cast<double>(entries);
    std::sort(waits.begin(), waits.end());
    state.counters["other_creates"] = static_cast<double>(waits.size());
    state.counters["other_create_max_s"] = waits.empty() ? 0.0 : waits.back();
    state.counters["other_create_median_s"] = waits.empty() ? 0.0 : waits[waits.size() / 2];
    if (entries != kEntries) state.SkipWithError("the full listing is not the folder's");
    index.setFolderLister(nullptr);
  }
  benchRecordMachine(state);
}

BENCHMARK(FirstListing)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
