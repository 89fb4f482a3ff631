// How long a paired phone is refused after a served folder of 200 000 empty files (2 000 folders of
// 100) comes back from a 1.5 s trip (renamed away and back, as a user tidying up or a sync tool
// does), beside a plain restart of the same agent on the same tree, in alternating rounds of one
// run (trip, restart; three rounds):
//   Trip/round:<n>     from the folder's return: download_s, the seconds until a download of an
//                      untouched file answers, and upload_s, until a small file's creation in the
//                      root answers (each asked again every 100 ms while refused)
//   Restart/round:<n>  the same from the SIGTERM of a restart of the agent on its state folder
// One agent (the agent's own executable, `--run`, LAN API, the default heartbeat and scan interval)
// serves the tree throughout; before each round it has settled: its index reads "ready" and a
// download and an upload answer. Pin the program with taskset (the agent inherits the cores). With
// KESTROVA_ROOT_RETURN_TREE naming a folder, the tree is made there once and kept; with
// KESTROVA_ROOT_RETURN_AGENT naming another build of the agent's executable, that one is measured.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PhoneTreeListing.h"
#include "support/BenchPairs.h"
#include "support/BenchScratchFolder.h"

namespace kestrova {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kFolders = 2000;
constexpr int kFilesPerFolder = 100;
constexpr auto kTrip = std::chrono::milliseconds(1500);
constexpr auto kProbeInterval = std::chrono::milliseconds(100);
constexpr auto kSettleLimit = std::chrono::minutes(60);

BenchScratchFolder& scratch() {
  static BenchScratchFolder folder("kestrova-root-return-bench");
  return folder;
}

std::filesystem::path treeFolder() {
  if (const char* kept = std::getenv("KESTROVA_ROOT_RETURN_TREE"); kept != nullptr && *kept != '\0') return kept;
  return scratch().path();
}

// The tree, made once (kept where KESTROVA_ROOT_RETURN_TREE says): "tree" beside "complete-tree".
std::filesystem::path servedTree() {
  const auto root = treeFolder() / "tree";
  const auto complete = treeFolder() / "complete-tree";
  if (std::filesystem::exists(complete)) return root;
  for (int folder = 0; folder < kFolders; ++folder) {
    const auto path = root / ("folder-" + std::to_string(folder));
    std::filesystem::create_directories(path);
    for (int file = 0; file < kFilesPerFolder; ++file) std::ofstream(path / ("file-" + std::to_string(file)));
  }
  std::ofstream{complete};
  return root;
}

// Runs the agent named by KESTROVA_ROOT_RETURN_AGENT in place of the one the fixture names first.
std::vector<std::string> launcher() {
  const char* other = std::getenv("KESTROVA_ROOT_RETURN_AGENT");
  if (other == nullptr || *other == '\0') return {};
  return {"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", other};
}

std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The agent serving the tree (moved into its home for its life, and back out at the end), a phone
// paired with it, and the two requests a phone makes.
class Served {
 public:
  Served() {
    tree_ = servedTree();
    agent_ = std::make_unique<testing::RunningAgent>(
        [this](const testing::TemporaryFolder& home) {
          std::filesystem::remove(home / "Served");
          std::filesystem::rename(tree_, home / "Served");
          return std::vector<std::string>{};
        },
        launcher());
    if (!agent_->ready()) return;
    phone_ = std::make_unique<indextest::PhoneTreeListing>(*agent_);
    if (!phone_->paired()) return;
    ready_ = settle();
  }
  ~Served() {
    if (agent_) agent_->stop();
    if (agent_) std::filesystem::rename(served(), tree_);
  }

  bool ready() const { return ready_; }
  testing::RunningAgent& agent() { return *agent_; }
  std::filesystem::path served() const { return agent_->home() / "Served"; }

  // A download of an untouched file over the content route, and a small file's creation in the
  // root over V3, as a phone asks them; a refusal of either is false.
  bool downloads() {
    try {
      phone_->content(*untouched_);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  bool uploads() {
    try {
      phone_->client().create(*root_, "upload-" + std::to_string(++uploaded_) + ".txt", V3ItemKind::file,
                              bytesOf("x"));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // Seconds from `from` until a download, and until an upload, answers; asked every 100 ms.
  std::pair<double, double> secondsRefused(SteadyClock::time_point from) {
    std::optional<double> download, upload;
    const auto deadline = SteadyClock::now() + kSettleLimit;
    while ((!download || !upload) && SteadyClock::now() < deadline) {
      const auto since = [&] { return std::chrono::duration<double>(SteadyClock::now() - from).count(); };
      if (!download && downloads()) download = since();
      if (!upload && uploads()) upload = since();
      if (!download || !upload) std::this_thread::sleep_for(kProbeInterval);
    }
    return {download.value_or(-1), upload.value_or(-1)};
  }

  // Until the index reads ready and both requests answer.
  bool settle() {
    const auto deadline = SteadyClock::now() + kSettleLimit;
    while (SteadyClock::now() < deadline) {
      const std::string status = readText(agent_->stateFolder() / "status.json");
      if (status.find("\"state\" : \"ready\"") != std::string::npos && findItems() && downloads() && uploads()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return false;
  }

 private:
  // The root's item and an untouched file's (folder-0/file-7), found once over V3.
  bool findItems() {
    if (untouched_) return true;
    try {
      auto& client = phone_->client();
      const auto hello = client.hello();
      if (hello.index.state != V3IndexState::ready || hello.roots.empty()) return false;
      const ItemID root = hello.roots.at(0).rootItemID;
      const auto named = [&](const ItemID& folder, const std::string& name) -> std::optional<ItemID> {
        std::optional<V3Cursor> cursor;
        do {
          const auto page = client.list(folder, cursor, 1000);
          for (const auto& item : page.items) {
            if (item.name == name) return item.itemID;
          }
          cursor = page.nextCursor;
        } while (cursor);
        return std::nullopt;
      };
      const auto folder = named(root, "folder-0");
      const auto file = folder ? named(*folder, "file-7") : std::nullopt;
      if (!file) return false;
      root_ = root;
      untouched_ = file;
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  std::filesystem::path tree_;
  std::unique_ptr<testing::RunningAgent> agent_;
  std::unique_ptr<indextest::PhoneTreeListing> phone_;
  std::optional<ItemID> root_;
  std::optional<ItemID> untouched_;
  int uploaded_ = 0;
  bool ready_ = false;
};

Served& served() {
  static Served instance;
  return instance;
}

void report(benchmark::State& state, std::pair<double, double> refused) {
  state.counters["download_s"] = refused.first;
  state.counters["upload_s"] = refused.second;
  state.SetIterationTime(std::max(refused.first, refused.second));
}

void trip(benchmark::State& state) {
  Served& bench = served();
  if (!bench.ready()) {
    state.SkipWithError("the agent did not come to serve the tree");
    return;
  }
  for (auto _ : state) {
    const auto away = bench.agent().home() / "Away";
    std::filesystem::rename(bench.served(), away);
    std::this_thread::sleep_for(kTrip);
    std::filesystem::rename(away, bench.served());
    report(state, bench.secondsRefused(SteadyClock::now()));
  }
  if (!bench.settle()) state.SkipWithError("the agent did not settle after the trip");
}

void restart(benchmark::State& state) {
  Served& bench = served();
  if (!bench.ready()) {
    state.SkipWithError("the agent did not come to serve the tree");
    return;
  }
  for (auto _ : state) {
    const auto stoppedAt = SteadyClock::now();
    if (!bench.agent().restart()) {
      state.SkipWithError("the agent did not start again");
      return;
    }
    report(state, bench.secondsRefused(stoppedAt));
  }
  if (!bench.settle()) state.SkipWithError("the agent did not settle after the restart");
}

const bool registered = registerAlternatingRounds({{"Trip", trip}, {"Restart", restart}},
                                                  [](benchmark::internal::Benchmark* round) {
                                                    round->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
                                                  });

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
