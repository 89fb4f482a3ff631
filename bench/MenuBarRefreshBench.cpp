// One refresh of the tray's view model (status, overview, device list, then the changes on its main
// executor) against the agent's own executable, beside curl making the same three loopback
// requests in one process (one connection), timed by curl's own clock so that its process start does not
// count, after one untimed call on each side. Three alternating rounds ("refresh/ours/round:<n>").
// Goal: a refresh well under 100 ms.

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
#include <string>
#include <thread>
#include <vector>

#include "agent/menubar/MenuBarAgentClient.h"
#include "agent/menubar/MenuBarViewModel.h"
#include "platform/network/LocalNetworkAddresses.h"
#include "platform/time/Clock.h"
#include "support/BenchLoopbackListener.h"
#include "support/BenchMachine.h"
#include "support/BenchPairs.h"
#include "support/BenchScratchFolder.h"

extern char** environ;

namespace kestrova {
namespace {

pid_t spawnQuietly(const std::vector<std::string>& arguments, const std::filesystem::path& output) {
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv;
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

class NoDesktop final : public MenuBarSystemActions {
 public:
  MenuBarLoginItemStatus setLaunchAtLogin(bool) override { return MenuBarLoginItemStatus::unavailable; }
  std::string fetchPublicIPv4() override { return "203.0.113.7"; }
  MenuBarLoginItemStatus loginItemStatus() override { return MenuBarLoginItemStatus::unavailable; }
  bool openLogDirectory(const std::filesystem::path&) override { return true; }
  void restartAgent(const std::string&) override {}
  void openLoginItemSettings() override {}
};

// The agent with local control and a device registry on a loopback port, for the whole program.
class BenchAgent {
 public:
  static BenchAgent& shared() {
    static BenchAgent agent;
    return agent;
  }
  ~BenchAgent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      waitFor(pid_);
    }
  }

  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::filesystem::path support() const { return folder_.path() / "support"; }
  MenuBarConfiguration configuration() const {
    return MenuBarConfiguration::fromEnvironment(
        {{"KESTROVA_MENU_BAR_SUPPORT_DIR", support().string()}, {"KESTROVA_MENU_BAR_PORT", std::to_string(port_)}},
        folder_.path().string());
  }

 private:
  BenchAgent() : folder_("kestrova-menubar-bench") {
    const auto support = folder_.path() / "support";
    std::filesystem::create_directories(support);
    std::filesystem::create_directories(folder_.path() / "Served");
    std::ofstream(support / "lan-api-token") << "bench-token\n";
    port_ = unusedLoopbackPort();
    pid_ = spawnQuietly({KESTROVA_AGENT_BINARY, "--run", "--state-dir", (support / "Agent").string(), "--root",
                         (folder_.path() / "Served").string(), "--enable-lan-api", "--lan-api-host", "127.0.0.1",
                         "--lan-api-port", std::to_string(port_), "--lan-api-token-file",
                         (support / "lan-api-token").string(), "--lan-api-device-registry",
                         (support / "paired-devices.json").string(), "--lan-api-allow-bearer", "--disable-lazy-index",
                         "--disable-file-events"},
                        folder_.path() / "agent.log");
    const MenuBarAgentClient client(configuration(), std::make_shared<BlockingHTTPClient>());
    for (int attempt = 0; attempt < 300 && pid_ > 0 && !ready_; ++attempt) {
      try {
        client.overview();
        client.devices();
        ready_ = true;
      } catch (const MenuBarAgentError&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }

  BenchScratchFolder folder_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

void viewModelRefresh(benchmark::State& state) {
  BenchAgent& agent = BenchAgent::shared();
  if (!agent.ready()) {
    state.SkipWithError("the agent did not start");
    return;
  }
  ManualMenuBarExecutor executor;
  MenuBarViewModel::Dependencies dependencies;
  dependencies.configuration = agent.configuration();
  dependencies.api = std::make_shared<MenuBarAgentClient>(dependencies.configuration, std::make_shared<BlockingHTTPClient>());
  dependencies.system = std::make_shared<NoDesktop>();
  dependencies.mainExecutor = &executor;
  dependencies.sleeper = std::make_shared<BootClockMenuBarSleeper>();
  dependencies.service.state = [] { return AgentService::State::unavailable; };
  dependencies.service.install = [](const AgentSetupPaths&, const AgentSetupOptions&) {};
  dependencies.service.restart = [] {};
  dependencies.now = [] { return SystemClock::shared().now(); };
  dependencies.lanIPv4 = [] { return LocalNetworkAddresses::currentIPv4(); };
  dependencies.setupPaths = [] { return AgentSetupPaths{}; };
  MenuBarViewModel model(std::move(dependencies));
  const auto refreshOnce = [&] {
    auto refreshed = model.refresh();
    executor.runUntil([&] { return refreshed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    refreshed.get();
  };
  refreshOnce();  // untimed, as curl's side has one untimed call too
  for (auto _ : state) refreshOnce();
  if (!model.status()) state.SkipWithError("the refresh did not reach the agent");
  state.counters["roots"] = static_cast<double>(model.roots().size());
  benchRecordMachine(state);
}

void curlSameThreeRequests(benchmark::State& state) {
  BenchAgent& agent = BenchAgent::shared();
  if (!agent.ready()) {
    state.SkipWithError("the agent did not start");
    return;
  }
  const auto configuration = agent.configuration();
  const auto token = MenuBarAgentClient::readToken(configuration.localTokenFile);
  if (!token) {
    state.SkipWithError("no local token");
    return;
  }
  BenchScratchFolder scratch("kestrova-menubar-curl");
  // The token travels in a header file, never on the command line.
  const auto headers = scratch.path() / "headers";
  std::ofstream(headers) << "X-Kestrova-Local-Token: " << *token << "\n";
  const std::string base = "http://127.0.0.1:" + std::to_string(agent.port()) + "/kestrova/local/";
  const std::vector<std::string> arguments = {
      "curl", "--silent", "--fail", "--noproxy", "*", "-H", "@" + headers.string(), "-w", "%{time_total}\n",
      "-o", "/dev/null", base + "status", "-o", "/dev/null", base + "overview", "-o", "/dev/null", base + "devices"};
  // One untimed call, as the view model's side makes one too.
  const pid_t warming = spawnQuietly(arguments, scratch.path() / "curl.log");
  if (warming <= 0 || waitFor(warming) != 0) {
    state.SkipWithError("curl failed");
    return;
  }
  for (auto _ : state) {
    const pid_t pid = spawnQuietly(arguments, scratch.path() / "curl.log");
    if (pid <= 0 || waitFor(pid) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    // curl's own clock for each of its three transfers: the process's start and exit are no part of
    // a refresh, which runs in the tray's long-lived process.
    std::ifstream times(scratch.path() / "curl.log");
    double seconds = 0;
    int transfers = 0;
    for (double transfer = 0; times >> transfer; ++transfers) seconds += transfer;
    if (transfers != 3) {
      state.SkipWithError("curl did not report three transfers");
      return;
    }
    state.SetIterationTime(seconds);
  }
  benchRecordMachine(state);
}

// The view model and curl alternate, round after round (support/BenchPairs.h), so that both meet the
// same minute of this shared machine.
const bool refreshRoundsRegistered = registerAlternatingRounds(
    {{"refresh/ours", viewModelRefresh},
     {"refresh/curl", curlSameThreeRequests, [](benchmark::internal::Benchmark* run) { run->UseManualTime(); }}},
    [](benchmark::internal::Benchmark* run) { run->Iterations(30)->Unit(benchmark::kMillisecond); });

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
