// The relay's agent side: relay frames encoded and decoded per second with the bytes copied per
// payload byte, and one relayed 1 GiB answer pumped through an origin stream whose relay grants
// credit back as soon as each frame leaves (MB/s and the most bytes the stream held in memory),
// beside curl fetching the same answer from the same listener of the spawned agent in the same run.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/relay/DirectRelayFrame.h"
#include "core/relay/DirectRelayOriginSession.h"
#include "core/relay/DirectRelayOriginStream.h"
#include "support/BenchLoopbackListener.h"
#include "support/BenchScratchFolder.h"

// Times three things in one process: an in-memory frame round trip, and two downloads that share
// one spawned agent through BenchAgent::shared(). Whichever download runs first pays for writing
// the snapshot file and starting the agent, before its own clock starts; the other reuses both.
// Each download reads steady_clock itself and hands the span to SetIterationTime, and marks its
// run as failed when the agent is not ready or the fetch did not succeed. The environment declared
// here is passed on to the spawned children.
extern char** environ;

namespace kestrova {
namespace {

// 1,073,741,824 bytes. The snapshot is written in whole 1 MiB blocks, so this must stay a multiple
// of 1 MiB: otherwise the file would be larger than this value and the completeness check on the
// relayed body would fail.
constexpr std::int64_t answerBytes = std::int64_t{1} << 30;
constexpr const char* token = "relay-bench-token-0123456789";

void frameEncodeDecode(benchmark::State& state) {
  // Built once outside the loop, so filling the payload is not timed.
  const DirectRelayFrame frame{DirectRelayFrameType::responseBody, 3, 1, Bytes(static_cast<std::size_t>(state.range(0)), 'p')};
  std::int64_t copied = 0;
  for (auto _ : state) {
    const Bytes wire = frame.encoded();
    const DirectRelayFrame decoded = DirectRelayFrame::decode(wire);
    // One copy of the payload into the wire form, one out of it.
    copied += static_cast<std::int64_t>(wire.size() - DirectRelayFrame::headerBytes + decoded.payload.size());
    benchmark::DoNotOptimize(decoded.payload.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
  // Derived from the buffer sizes, not measured. With a 64-byte payload, a wire form of header
  // plus payload adds 64 and the decoded payload another 64, so the counter reads 128 / 64 = 2.
  state.counters["copied_per_payload_byte"] =
      static_cast<double>(copied) / static_cast<double>(state.iterations() * state.range(0));
}
BENCHMARK(frameEncodeDecode)->ArgName("payload")->Arg(64)->Arg(16 * 1024)->Arg(1024 * 1024);

// Connects and closes at once without sending a request, so true only means that something is
// listening on the port.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Returns the child's pid, or -1 when it could not be started. The caller has to wait for the
// child. The argv pointers refer to the strings in `arguments`, which stay alive until
// posix_spawnp returns.
pid_t spawn(const std::vector<std::string>& arguments, const char* quietTo = "/dev/null") {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, quietTo, O_WRONLY, 0);
  pid_t pid = -1;
  // The p variant searches PATH, which is how plain "curl" is found. It reports failure through
  // its return value, so 0 means success.
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// The real agent with no roots and no index, whose plain listener serves a 1 GiB snapshot file
// as "/kestrova/v1/snapshot". Shared by both benchmarks so they fetch the same answer.
class BenchAgent {
 public:
  static BenchAgent& shared() {
    static BenchAgent agent;
    return agent;
  }
  bool ready() const { return ready_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/kestrova/v1/snapshot"; }
  // This body runs before folder_ is destroyed, so the agent has exited before its files go. The
  // pid_ check matters because kill with -1 would signal every process this user may signal.
  ~BenchAgent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  BenchAgent() : folder_("kestrova-relay-bench") {
    const auto& root = folder_.path();
    std::filesystem::create_directories(root / "snapshot");
    std::filesystem::create_directories(root / "home");
    std::ofstream(root / "token") << token;
    {
      // The inner scope closes the stream, so the whole file is flushed before the agent is
      // spawned.
      std::ofstream snapshot(root / "snapshot/provider-snapshot.json", std::ios::binary);
      const std::string block(1 << 20, 'r');
      for (std::int64_t written = 0; written < answerBytes; written += static_cast<std::int64_t>(block.size())) {
        snapshot.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    port_ = unusedLoopbackPort();
    pid_ = spawn({KESTROVA_AGENT_BINARY, "--run", "--state-dir", (root / "state").string(), "--provider-snapshot-dir",
                  (root / "snapshot").string(), "--enable-lan-api", "--lan-api-host", "127.0.0.1", "--lan-api-port",
                  std::to_string(port_), "--lan-api-token-file", (root / "token").string(), "--lan-api-allow-bearer",
                  "--disable-lazy-index", "--disable-file-events", "--scan-interval", "100000"});
    // Up to 300 tries 100 ms apart, so about 30 s. A failed spawn ends the loop at once and leaves
    // ready_ false, which makes the downloads skip.
    for (int i = 0; i < 300 && pid_ > 0 && !ready_; ++i) {
      ready_ = accepts(port_);
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  BenchScratchFolder folder_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

void relayedAnswerThroughOneStream(benchmark::State& state) {
  BenchAgent& agent = BenchAgent::shared();
  if (!agent.ready()) {
    state.SkipWithError("the agent did not start");
    return;
  }
  BenchScratchFolder spoolState("kestrova-relay-spool-bench");
  auto spoolDirectory = std::make_shared<DirectRelaySpoolDirectory>(spoolState.path());
  DirectRelayOriginSession session(std::chrono::seconds(60));
  std::int64_t peakMemory = 0;
  std::int64_t bodyBytes = 0;
  double seconds = 0;
  for (auto _ : state) {
    DirectRelayRequestHead head{1, "GET", "/kestrova/v1/snapshot", "", {}, std::nullopt, std::nullopt};
    URLRequest request{"GET", agent.url(), {{"Authorization", std::string("Bearer ") + token}}, {}};
    auto stream = std::make_shared<DirectRelayOriginStream>(1, head, request, spoolDirectory, SystemClock::shared());
    // Reset for each iteration, because the check after the loop compares one answer's bytes, not
    // a sum.
    bodyBytes = 0;
    const auto start = std::chrono::steady_clock::now();
    stream->startOrigin(session);
    stream->pump([&](const DirectRelayFrame& frame) {
      // Encoding each frame puts the cost of producing its wire form into the measured time.
      benchmark::DoNotOptimize(frame.encoded().data());
      if (frame.type == DirectRelayFrameType::responseBody) {
        bodyBytes += static_cast<std::int64_t>(frame.payload.size());
        // Gives back exactly what the frame carried: a 16,384-byte payload returns 16,384 bytes of
        // credit. Other frame types return none.
        stream->addCredit(static_cast<std::uint32_t>(frame.payload.size()));
      }
    });
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    peakMemory = std::max(peakMemory, stream->peakResponseMemoryBytes());
  }
  if (bodyBytes != answerBytes) state.SkipWithError("the relayed answer was incomplete");
  // MB here is 10^6 bytes while the memory counter uses 2^20: 1 GiB in 2 s reads as about 537
  // MB/s.
  state.counters["MB_per_s"] = static_cast<double>(bodyBytes) / 1e6 / seconds;
  state.counters["peak_stream_memory_MiB"] = static_cast<double>(peakMemory) / (1 << 20);
}
BENCHMARK(relayedAnswerThroughOneStream)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void curlFetchesTheSameAnswer(benchmark::State& state) {
  BenchAgent& agent = BenchAgent::shared();
  if (!agent.ready()) {
    state.SkipWithError("the agent did not start");
    return;
  }
  double seconds = 0;
  bool fetched = false;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The time includes starting the curl process. With -f an HTTP error status gives a non-zero
    // exit, so an error page does not count as a fetch.
    const pid_t pid = spawn({"curl", "-s", "-f", "-o", "/dev/null", "-H", std::string("Authorization: Bearer ") + token, agent.url()});
    int status = 0;
    // pid is tested first because waitpid with -1 would wait for any child, the shared agent
    // included.
    fetched = pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
  }
  if (!fetched) state.SkipWithError("curl failed");
  state.counters["MB_per_s"] = static_cast<double>(answerBytes) / 1e6 / seconds;
}
BENCHMARK(curlFetchesTheSameAnswer)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
