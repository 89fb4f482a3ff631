// The phone's resumable upload of one 256 MiB file to the agent's own executable over loopback TLS,
// beside curl sending the same file to nginx, in alternating rounds of one run (sealed, anchor,
// plain; three rounds); then curl sending it to the same upload route, and the content hash beside
// the sha256sum command over the same file. Reports:
//   WriterUploadSealed  time = hash pass, 64 chunks of 4 MiB and the commit; every chunk sealed and
//                       every request signed (a paired phone), pinned TLS
//   WriterUploadPlain   the same with the bearer token, plain bodies, pinned TLS
//   CurlPutToNginx      the anchor: curl -T of the same file over loopback HTTPS to nginx, whose
//                       WebDAV PUT stores the body, then an fsync of the stored file and its folder
//                       (support/BenchNginxPut.h, the same anchor as the 1 GiB uploads')
//   CurlUpload          time = curl -T of the same bytes to the same upload route in four 64 MiB chunks
//                       (the agent's per-chunk limit; the pieces are cut before timing), then the
//                       commit; TLS without the pin check (curl cannot pin a certificate hash)
//   ContentHash         time = DirectLanContentHash::sha256Hex of the file
//   Sha256sumCommand    time = the sha256sum command over the same file
// Like with like in the rounds: one source file in shared memory for every side; nginx's folders in
// the agent's home, on the file system of its served folder; both sides end with the file flushed to
// the device (the agent's commit syncs it before answering; the anchor's fsyncs are timed). Each
// side uploads once untimed before its first round, every upload starts after a `sync`, and each
// stored file is removed outside the timing.
// Counters: MB/s everywhere; in the rounds cpuMsPerMB (this process, or curl) and serverCpuMsPerMB
// (the agent's process, or nginx) per MB uploaded, and the cores and the load.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/files/DirectLanContentHash.h"
#include "phone/lan/DirectLanMutationClient.h"
#include "phone/lan/DirectLanSnapshotDownloader.h"
#include "core/snapshot/ProviderSnapshot.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "platform/files/WholeFile.h"
#include "support/BenchMachine.h"
#include "support/BenchNginxPut.h"
#include "support/BenchPairs.h"
#include "support/BenchProcessStats.h"
#include "support/BenchScratchFolder.h"
#include "support/PairedPhone.h"

extern char** environ;

namespace kestrova {
namespace {

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kTotal = 256 * kMiB;
constexpr const char* kToken = "mutation-upload-bench-token-0123456789";

// One agent, one paired phone and one source file for the whole program.
struct Bench {
  testing::RunningAgent agent{[](const testing::TemporaryFolder&) {
    return std::vector<std::string>{"--disable-lazy-index", "--lan-api-token", kToken, "--lan-api-allow-bearer"};
  }};
  std::unique_ptr<testing::PairedPhone> phone;
  testing::TemporaryFolder phoneFolder;
  BenchScratchFolder sourceFolder{(benchSourceFolderBase(kTotal) / "kestrova-mutation-upload").string()};
  std::filesystem::path source;
  std::unique_ptr<BenchNginxPut> nginx;
  std::optional<ItemID> root;
  std::string problem;
  int uploads = 0;

  Bench() {
    if (!agent.ready()) {
      problem = agent.problem();
      return;
    }
    phone = std::make_unique<testing::PairedPhone>(agent);
    if (!phone->paired()) {
      problem = phone->problem();
      return;
    }
    std::string piece(static_cast<std::size_t>(kMiB), '\0');
    std::uint32_t state = 2463534242u;
    for (auto& character : piece) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      character = static_cast<char>(state);
    }
    source = sourceFolder.path() / "source.bin";
    {
      std::FILE* file = std::fopen(source.c_str(), "wb");
      for (std::int64_t written = 0; written < kTotal; written += kMiB) std::fwrite(piece.data(), 1, piece.size(), file);
      std::fclose(file);
    }
    const auto endpoint = phone->endpointConfig();
    const DirectLanSnapshotDownloader downloader(endpoint, DirectLanSnapshotDownloader::standardDataLoader(endpoint),
                                                 std::make_shared<DirectPairedRequestInMemorySequence>(),
                                                 [] { return SystemClock::shared().now(); }, {120, {250'000'000}});
    try {
      root = downloader.getDecodedJSON<ProviderSnapshot>("snapshot", "v1", "application/json", 1).roots.at(0).rootItemID;
    } catch (const std::exception& error) {
      problem = error.what();
    }
  }

  std::string nextName() { return "upload-" + std::to_string(++uploads) + ".bin"; }
  void removeServed(const std::string& name) { std::filesystem::remove(agent.home() / "Served" / name); }
  std::optional<pid_t> agentPid() const { return benchChildProcess("KestrovaAgent", agent.stateFolder().string()); }

  // nginx storing into a folder in the agent's home, on the agent's file system; made at first use.
  BenchNginxPut& nginxPut() {
    if (!nginx) nginx = std::make_unique<BenchNginxPut>(agent.home() / "nginx");
    return *nginx;
  }

  // Once per side: the upload before its first timed round, untimed.
  bool sealedWarm = false;
  bool plainWarm = false;
  bool nginxWarm = false;
};

Bench& bench() {
  static Bench made;
  return made;
}

void report(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * kTotal);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(kTotal) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// report, with both sides' CPU time per MB uploaded and the machine, for the rounds.
void reportRound(benchmark::State& state, double cpu, double serverCpu) {
  report(state);
  const double megabytes = static_cast<double>(state.iterations() * kTotal) / 1e6;
  state.counters["cpuMsPerMB"] = cpu * 1000.0 / megabytes;
  state.counters["serverCpuMsPerMB"] = serverCpu * 1000.0 / megabytes;
  benchRecordMachine(state);
}

void upload(benchmark::State& state, bool sealed) {
  Bench& shared = bench();
  if (!shared.problem.empty()) {
    state.SkipWithError(shared.problem.c_str());
    return;
  }
  DirectLanEndpointConfig endpoint = shared.phone->endpointConfig();
  if (!sealed) {
    endpoint.encryptedTransport.reset();
    endpoint.bearerToken = kToken;
  }
  const DirectLanMutationClient client(endpoint, std::nullopt, std::make_shared<DirectPairedRequestInMemorySequence>());
  bool& warm = sealed ? shared.sealedWarm : shared.plainWarm;
  const auto agent = shared.agentPid();
  double cpu = 0;
  double agentCpu = 0;
  try {
    if (!warm) {
      const std::string name = shared.nextName();
      benchmark::DoNotOptimize(client.createFileContent(*shared.root, name, shared.source));
      shared.removeServed(name);
      warm = true;
    }
    for (auto _ : state) {
      state.PauseTiming();
      ::sync();
      const std::string name = shared.nextName();
      state.ResumeTiming();
      const double started = benchOwnCpuSeconds();
      const double agentStarted = agent ? benchProcessCpuSeconds(*agent) : 0;
      benchmark::DoNotOptimize(client.createFileContent(*shared.root, name, shared.source));
      cpu += benchOwnCpuSeconds() - started;
      if (agent) agentCpu += benchProcessCpuSeconds(*agent) - agentStarted;
      state.PauseTiming();
      shared.removeServed(name);
      state.ResumeTiming();
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  reportRound(state, cpu, agentCpu);
}

void WriterUploadPlain(benchmark::State& state) { upload(state, false); }
void WriterUploadSealed(benchmark::State& state) { upload(state, true); }

// The exit status of the program; its standard output goes to `output` (or nowhere).
int run(std::vector<std::string> arguments, const std::string& output = "/dev/null") {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void CurlUpload(benchmark::State& state) {
  Bench& shared = bench();
  if (!shared.problem.empty()) {
    state.SkipWithError(shared.problem.c_str());
    return;
  }
  const std::string hash = DirectLanContentHash::sha256Hex(shared.source);
  constexpr std::int64_t kCurlChunk = 64 * kMiB;
  std::vector<std::filesystem::path> pieces;
  {
    const std::string whole = WholeFile::read(shared.source);
    for (std::int64_t offset = 0; offset < kTotal; offset += kCurlChunk) {
      pieces.push_back(shared.phoneFolder.write("chunk-" + std::to_string(offset),
                                                std::string_view(whole).substr(static_cast<std::size_t>(offset),
                                                                               static_cast<std::size_t>(kCurlChunk))));
    }
  }
  const std::string base = shared.agent.loopbackEndpoint() + "/kestrova/v1/items/" +
                           DirectLanMutationClient::encodedPathSegment(shared.root->rawValue()) + "/children/";
  for (auto _ : state) {
    const std::string name = shared.nextName();
    const std::string uploads = base + name + "/content/uploads/curl-" + std::to_string(shared.uploads);
    const std::vector<std::string> common = {"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "-H", std::string("Authorization: Bearer ") + kToken, "-H",
                                             "X-Kestrova-Upload-Total-Bytes: " + std::to_string(kTotal)};
    std::vector<std::vector<std::string>> steps;
    for (std::size_t index = 0; index < pieces.size(); ++index) {
      auto put = common;
      put.insert(put.end(), {"-H", "X-Kestrova-Upload-Offset: " + std::to_string(static_cast<std::int64_t>(index) * kCurlChunk),
                             "-T", pieces[index].string(), uploads + "/chunks"});
      steps.push_back(std::move(put));
    }
    auto commit = common;
    commit.insert(commit.end(), {"-X", "POST", "-H", "X-Kestrova-Upload-Content-Hash: " + hash, uploads + "/commit"});
    steps.push_back(std::move(commit));
    const auto statusFile = shared.phoneFolder / "curl-status";
    for (const auto& step : steps) {
      const int exit = run(step, statusFile.string());
      const std::string status = WholeFile::read(statusFile);
      if (exit != 0 || status.empty() || status[0] != '2') {
        const std::string why = "curl exit " + std::to_string(exit) + ", HTTP " + status;
        state.SkipWithError(why.c_str());
        return;
      }
    }
    state.PauseTiming();
    shared.removeServed(name);
    state.ResumeTiming();
  }
  for (const auto& piece : pieces) std::filesystem::remove(piece);
  report(state);
}

void CurlPutToNginx(benchmark::State& state) {
  Bench& shared = bench();
  if (!shared.problem.empty()) {
    state.SkipWithError(shared.problem.c_str());
    return;
  }
  BenchNginxPut& nginx = shared.nginxPut();
  if (!nginx.problem().empty()) {
    state.SkipWithError(nginx.problem().c_str());
    return;
  }
  if (!shared.nginxWarm) {
    const std::string name = shared.nextName();
    if (!nginx.put(shared.source, name)) {
      state.SkipWithError("curl, nginx or the flush failed");
      return;
    }
    nginx.remove(name);
    shared.nginxWarm = true;
  }
  const double curlBefore = nginx.clientCpuSeconds();
  const double nginxBefore = nginx.serverCpuSeconds();
  for (auto _ : state) {
    state.PauseTiming();
    ::sync();
    const std::string name = shared.nextName();
    state.ResumeTiming();
    if (!nginx.put(shared.source, name)) {
      state.SkipWithError("curl, nginx or the flush failed");
      return;
    }
    state.PauseTiming();
    nginx.remove(name);
    state.ResumeTiming();
  }
  reportRound(state, nginx.clientCpuSeconds() - curlBefore, nginx.serverCpuSeconds() - nginxBefore);
}

void ContentHash(benchmark::State& state) {
  Bench& shared = bench();
  if (!shared.problem.empty()) {
    state.SkipWithError(shared.problem.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(DirectLanContentHash::sha256Hex(shared.source));
  report(state);
}

void Sha256sumCommand(benchmark::State& state) {
  Bench& shared = bench();
  if (!shared.problem.empty()) {
    state.SkipWithError(shared.problem.c_str());
    return;
  }
  for (auto _ : state) {
    if (run({"sha256sum", shared.source.string()}) != 0) {
      state.SkipWithError("sha256sum failed");
      return;
    }
  }
  report(state);
}

const bool roundsRegistered = registerAlternatingRounds(
    {{"WriterUploadSealed", WriterUploadSealed}, {"CurlPutToNginx", CurlPutToNginx}, {"WriterUploadPlain", WriterUploadPlain}},
    [](benchmark::internal::Benchmark* benchmark) {
      benchmark->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
    });
BENCHMARK(CurlUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(ContentHash)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Sha256sumCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
