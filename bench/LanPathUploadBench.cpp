// A large path-based upload as curl makes it with the bearer token, beside a plain write of the
// same bytes to the same folder in the same run. Reports:
//   PlainWrite1GiB      time = write() of 1 GiB in 1 MiB pieces to a new file, flushed along the way
//                       as the chunk route flushes its staging file (StagedFileFlush, every 32 MiB
//                       on a parked thread, not waited for); no fsync at the end, as the route
//                       leaves that to the commit
//   PathUpload1GiB      time = 16 chunks of 64 MiB, each one PUT on its own plain-HTTP connection
//                       to the agent's server, streamed to the staging file; counters MB/s and
//                       peak_heap_MiB (heap held above the start at most, server threads included)
//   CommitHashPass      time = the commit's SHA-256 pass over the staged 1 GiB file
//   Sha256sumCommand    time = the sha256sum command over the same file
// The staging folder and the plain file lie in one scratch folder; the bytes are one 1 MiB
// pseudo-random piece repeated, so the client holds 1 MiB, not 1 GiB. Each pair runs in three
// alternating rounds ("PathUpload1GiB/round:<n>", "PlainWrite1GiB/round:<n>"), one timed run each.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/files/LanContentRoute.h"
#include "agent/files/LanFileOrigins.h"
#include "agent/files/LanFileReplacement.h"
#include "agent/files/LanFileRoutes.h"
#include "agent/files/LanFileUploads.h"
#include "agent/files/LanFileWrites.h"
#include "agent/files/StagedFileFlush.h"
#include "agent/server/LanFileAPIServer.h"
#include "agent/server/LanRequestAuthorizer.h"
#include "agent/server/LanRouteTable.h"
#include "agent/server/LanSealedExchange.h"
#include "platform/files/FileContentHash.h"
#include "support/BenchHeapCounter.h"
#include "support/BenchMachine.h"
#include "support/BenchPairs.h"
#include "support/BenchScratchFolder.h"

extern char** environ;

namespace kestrova {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kTotal = 1024 * kMiB;
constexpr std::int64_t kChunk = 64 * kMiB;
constexpr std::int64_t kPiece = kMiB;
constexpr const char* kToken = "path-upload-bench-token-0123456789";
constexpr const char* kUploadID = "bench-upload";

BenchScratchFolder& scratch() {
  static BenchScratchFolder folder("kestrova-path-upload-bench");
  return folder;
}

const std::string& piece() {
  static const std::string made = [] {
    std::string text(static_cast<std::size_t>(kPiece), '\0');
    std::uint32_t state = 2463534242u;
    for (auto& character : text) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      character = static_cast<char>(state);
    }
    return text;
  }();
  return made;
}

bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// The agent's plain-HTTP server with the file routes and a bearer token.
class BenchServer {
 public:
  BenchServer() {
    const fs::path snapshot = scratch().path() / "ProviderSnapshot";
    fs::create_directories(snapshot);
    LanRequestAuthorizer::Options authorizerOptions;
    authorizerOptions.token = kToken;
    authorizerOptions.replayGuard = std::make_shared<DirectPairedRequestReplayGuard>();
    auto authorizer = std::make_shared<LanRequestAuthorizer>(authorizerOptions);
    auto exchange = std::make_shared<LanSealedExchange>(LanSealedExchange::Options{.authorizer = authorizer});

    auto origins = std::make_shared<LanFileOrigins>(LanFileOriginsOptions{});
    auto content = std::make_shared<LanContentRoute>(LanContentRoute::Options{origins, snapshot});
    auto writes = std::make_shared<LanFileWrites>(LanFileWritesOptions{snapshot});
    auto uploads = std::make_shared<LanFileUploads>(LanFileUploadsOptions{
        .uploadsFolder = snapshot / "uploads", .uploadLocks = std::make_shared<UploadLockTable>()});
    auto replacement = std::make_shared<LanFileReplacement>(
        LanFileReplacementOptions{.origins = origins, .writes = writes, .uploads = uploads});
    uploads_ = uploads;

    LanRouteTable::Options table;
    table.authorizer = authorizer;
    table.security = exchange;
    table.files = std::make_shared<LanFileRoutes>(origins, content, writes, uploads, replacement);
    table.snapshotDirectory = snapshot;
    LanFileAPIServerOptions options;
    options.host = "127.0.0.1";
    options.token = kToken;
    options.snapshotDirectory = snapshot;
    server_ = std::make_unique<LanFileAPIServer>(options);
    server_->setRouter(std::make_shared<LanRouteTable>(table));
    server_->start();
  }

  // One chunk of the upload on a fresh connection; true for a 200 answer.
  bool putChunk(std::int64_t offset) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server_->lastBoundHTTPPort().value_or(0));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const std::string head = "PUT /kestrova/v1/files/item/content/uploads/" + std::string(kUploadID) +
                             "/chunks HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
                             "\r\nContent-Length: " + std::to_string(kChunk) +
                             "\r\nx-kestrova-upload-offset: " + std::to_string(offset) +
                             "\r\nx-kestrova-upload-total-bytes: " + std::to_string(kTotal) + "\r\n\r\n";
    ok = ok && sendAll(fd, head.data(), head.size());
    for (std::int64_t sent = 0; ok && sent < kChunk; sent += kPiece) ok = sendAll(fd, piece().data(), piece().size());
    std::string answer;
    char buffer[4096];
    ssize_t got = 0;
    while (ok && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return ok && answer.starts_with("HTTP/1.1 200");
  }

  fs::path stagingFile() const { return uploads_->uploadStagingURL(kUploadID); }

 private:
  std::unique_ptr<LanFileAPIServer> server_;
  std::shared_ptr<LanFileUploads> uploads_;
};

BenchServer& server() {
  static BenchServer made;
  return made;
}

void PlainWrite1GiB(benchmark::State& state) {
  const fs::path path = scratch().path() / "plain.bin";
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool written = fd >= 0;
    for (std::int64_t at = 0; written && at < kTotal; at += kPiece) {
      written = ::write(fd, piece().data(), piece().size()) == static_cast<ssize_t>(kPiece);
      // The same flushing along the way as the upload route's staging file gets.
      if (written) StagedFileFlush::afterWriting(fd, kPiece);
    }
    if (fd >= 0) ::close(fd);
    if (!written) state.SkipWithError("the plain write failed");
    state.PauseTiming();
    fs::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
  benchRecordMachine(state);
}

void PathUpload1GiB(benchmark::State& state) {
  BenchServer& agent = server();
  piece();
  const long long heapAtStart = benchLiveBytes.load();
  benchPeakBytes = heapAtStart;
  for (auto _ : state) {
    for (std::int64_t offset = 0; offset < kTotal; offset += kChunk) {
      if (!agent.putChunk(offset)) {
        state.SkipWithError("a chunk was refused");
        return;
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kTotal) / 1e6,
                                              benchmark::Counter::kIsRate);
  state.counters["peak_heap_MiB"] = static_cast<double>(benchPeakBytes.load() - heapAtStart) / static_cast<double>(kMiB);
  benchRecordMachine(state);
}

// The staged file of the upload, made by the upload when it ran, else written plainly.
fs::path stagedFile() {
  const fs::path staged = server().stagingFile();
  std::error_code error;
  if (static_cast<std::int64_t>(fs::file_size(staged, error)) != kTotal) {
    fs::create_directories(staged.parent_path());
    const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (std::int64_t at = 0; fd >= 0 && at < kTotal; at += kPiece) {
      if (::write(fd, piece().data(), piece().size()) != static_cast<ssize_t>(kPiece)) break;
    }
    if (fd >= 0) ::close(fd);
  }
  return staged;
}

void CommitHashPass(benchmark::State& state) {
  const fs::path staged = stagedFile();
  for (auto _ : state) benchmark::DoNotOptimize(FileContentHash::sha256Hex(staged));
  state.SetBytesProcessed(state.iterations() * kTotal);
  benchRecordMachine(state);
}

void Sha256sumCommand(benchmark::State& state) {
  std::string path = stagedFile().string();
  std::string program = "sha256sum";
  for (auto _ : state) {
    std::vector<char*> argv{program.data(), path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    int status = -1;
    if (::posix_spawnp(&child, "sha256sum", &actions, nullptr, argv.data(), environ) == 0) ::waitpid(child, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
  benchRecordMachine(state);
}

// Each pair alternates, round after round (support/BenchPairs.h), so that both sides meet the same
// minute of this shared machine: the uploads and their plain writes first, then the two hash passes.
void onceInRealTime(benchmark::internal::Benchmark* run) {
  run->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
}
const bool writeRoundsRegistered =
    registerAlternatingRounds({{"PathUpload1GiB", PathUpload1GiB}, {"PlainWrite1GiB", PlainWrite1GiB}}, onceInRealTime);
const bool hashRoundsRegistered =
    registerAlternatingRounds({{"CommitHashPass", CommitHashPass}, {"Sha256sumCommand", Sha256sumCommand}}, onceInRealTime);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
