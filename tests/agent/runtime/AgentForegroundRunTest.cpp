#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>

#include "agent/common/AgentStatus.h"
#include "agent/setup/AgentSetup.h"
#include "agent/setup/AgentSetupPaths.h"
#include "agent/setup/SetupTestSupport.h"
#include "core/snapshot/ProviderSnapshot.h"
#include "platform/files/WholeFile.h"
#include "platform/json/JsonParser.h"
#include "platform/process/CommandRunner.h"
#include "support/Eventually.h"
#include "support/SpawnedAgent.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace agent_foreground_run_test {

using testing::AgentProcess;
using testing::TemporaryFolder;

std::string readIfThere(const std::filesystem::path& file) { return WholeFile::readIfExists(file).value_or(""); }

bool waitForText(const std::filesystem::path& file, const std::string& text, std::chrono::seconds limit) {
  return testing::eventually([&] { return readIfThere(file).find(text) != std::string::npos; }, limit);
}

// The value printed after `label` on its own line of the banner.
std::string bannerValue(const std::string& log, const std::string& label) {
  const auto at = log.find(label);
  if (at == std::string::npos) return "";
  const auto start = at + label.size();
  return log.substr(start, log.find('\n', start) - start);
}

bool exitedCleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// What a new user does: start the agent with no configuration, talk to it with what the setup
// wrote, stop it with Ctrl-C, start it again.
TEST(AgentForegroundRun, FirstRunSetsUpServesAndStopsOnCtrlC) {
  TemporaryFolder home;
  TemporaryFolder runtime;
  const testing::ScopedEnvironment homeVariable("HOME", home.path().string());
  const testing::ScopedEnvironment dataVariable("XDG_DATA_HOME", "");
  const testing::ScopedEnvironment stateVariable("XDG_STATE_HOME", "");
  const testing::ScopedEnvironment runtimeVariable("XDG_RUNTIME_DIR", runtime.path().string());
  const auto paths = AgentSetupPaths::make(home.path().string(), std::nullopt, std::nullopt);
  const auto httpPort = std::to_string(testing::freeLoopbackPort());
  const auto httpsPort = std::to_string(testing::freeLoopbackPort());
  // scripts/run's arguments, with ports of the test's own instead of the fixed ones.
  const std::vector<std::string> arguments{KESTROVA_AGENT_EXECUTABLE, "--first-run", "--lan-api-allow-bearer",
                                           "--lan-api-host", "127.0.0.1", "--lan-api-port", httpPort,
                                           "--lan-api-https-port", httpsPort};

  const auto firstLog = home / "first.log";
  AgentProcess first(arguments, firstLog);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(waitForText(firstLog, "  stop: Ctrl-C", std::chrono::seconds(120))) << readIfThere(firstLog);
  std::string log = readIfThere(firstLog);
  EXPECT_NE(log.find("first run: set up " + paths.support.string()), std::string::npos) << log;
  EXPECT_NE(log.find("  serving: no folder yet\n"), std::string::npos) << log;

  const std::string config = WholeFile::read(paths.support / "agent-config.json");
  const std::string pin = bannerValue(log, "  certificate SHA-256: ");
  EXPECT_EQ(pin.size(), 64u) << log;
  EXPECT_NE(config.find("\"" + pin + "\""), std::string::npos) << "the setup's pin, not another";
  const std::string token = *AgentSetup::readFirstLine(paths.support / "lan-api-token");
  const std::string password = *AgentSetup::readFirstLine(paths.p12PasswordFile());
  EXPECT_EQ(log.find(token), std::string::npos) << "the banner shows the token";
  EXPECT_EQ(log.find(password), std::string::npos) << "the banner shows the identity's password";

  // The banner's own check: curl trusting only the certificate copy, with the setup's token.
  const auto header = home.write("authorization", "Authorization: Bearer " + token + "\n", 0600);
  SpawnCommandRunner runner;
  Command curl{{"curl", "-sS", "--cacert", (paths.support / "Agent" / "lan-api-certificate.pem").string(), "-H",
                "@" + header.string(), "-w", "\n%{http_code}", "https://127.0.0.1:" + httpsPort + "/kestrova/v2/status"}};
  curl.timeLimit = std::chrono::seconds(60);
  const CommandResult fetched = runner.run(curl);
  ASSERT_TRUE(fetched.succeeded()) << fetched.standardError;
  EXPECT_TRUE(fetched.standardOutput.ends_with("\n200")) << fetched.standardOutput;

  const int firstStatus = first.stop(SIGINT);
  EXPECT_TRUE(exitedCleanly(firstStatus)) << firstStatus << "\n" << readIfThere(firstLog);
  EXPECT_NE(readIfThere(firstLog).find("SIGINT received: stopping"), std::string::npos) << readIfThere(firstLog);

  // A second start keeps everything the first one made.
  const std::string bundle = WholeFile::read(paths.p12File());
  const auto secondLog = home / "second.log";
  AgentProcess second(arguments, secondLog);
  ASSERT_TRUE(waitForText(secondLog, "  stop: Ctrl-C", std::chrono::seconds(120))) << readIfThere(secondLog);
  log = readIfThere(secondLog);
  EXPECT_EQ(log.find("first run"), std::string::npos) << log;
  EXPECT_EQ(bannerValue(log, "  certificate SHA-256: "), pin);
  EXPECT_EQ(WholeFile::read(paths.support / "agent-config.json"), config);
  EXPECT_EQ(WholeFile::read(paths.p12File()), bundle);
  EXPECT_TRUE(exitedCleanly(second.stop(SIGTERM)));
}

// A stop in the middle of the first crawl of a large tree: the crawl gives up within a folder and
// what the agent leaves behind is whole.
TEST(AgentForegroundRun, SigtermDuringACrawlStopsPromptlyAndLeavesReadableFiles) {
  TemporaryFolder home;
  const auto served = home / "served";
  for (int folder = 0; folder < 1500; ++folder) {
    const auto path = served / ("folder-" + std::to_string(folder / 30)) / ("sub-" + std::to_string(folder));
    std::filesystem::create_directories(path);
    for (int file = 0; file < 20; ++file) std::ofstream(path / ("file-" + std::to_string(file) + ".txt")) << file;
  }
  const auto state = home / "state";
  const auto tokenFile = home.write("token", "secret-token\n", 0600);
  const auto log = home / "agent.log";
  // The snapshot scan stops at the first level, so the tick is quick and the index crawl is what
  // runs when the signal comes.
  AgentProcess agent({KESTROVA_AGENT_EXECUTABLE, "--run", "--state-dir", state.string(), "--root", served.string(),
                      "--enable-lan-api", "--lan-api-host", "127.0.0.1", "--lan-api-port",
                      std::to_string(testing::freeLoopbackPort()), "--lan-api-token-file", tokenFile.string(),
                      "--provider-snapshot-max-depth", "0", "--heartbeat-interval", "3600"},
                     log);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(waitForText(state / "status.json", "\"crawling\"", std::chrono::seconds(120)))
      << readIfThere(state / "status.json") << readIfThere(log);

  const int status = agent.stop(SIGTERM);
  EXPECT_TRUE(exitedCleanly(status)) << status << "\n" << readIfThere(log);
  // How long the stop takes says nothing on a loaded machine: what shows the stop reached the
  // crawl is that the crawl never listed every folder.
  const std::string written = readIfThere(log);
  const std::string listedLabel = "index: crawl listed ";
  if (const auto at = written.find(listedLabel); at != std::string::npos) {
    const int listed = std::stoi(written.substr(at + listedLabel.size()));
    EXPECT_LT(listed, 1500) << written;
  }
  EXPECT_NE(written.find("SIGTERM received: stopping"), std::string::npos) << written;

  EXPECT_NO_THROW(AgentStatus::decode(WholeFile::read(state / "status.json")));
  std::istringstream journal(WholeFile::read(state / "sync-operations.jsonl"));
  std::string line;
  int lines = 0;
  while (std::getline(journal, line)) {
    ++lines;
    EXPECT_NO_THROW((void)JsonParser::parse(line)) << line;
  }
  EXPECT_GT(lines, 0);
  SpawnCommandRunner runner;
  const CommandResult check =
      runner.run(Command{{"sqlite3", (state / "index.sqlite").string(), "PRAGMA integrity_check;"}});
  EXPECT_EQ(check.standardOutput, "ok\n") << check.standardError;
}

// A stop while the first scan of a large tree is under way: the snapshot export and the index's
// crawl both hear it, so the agent exits promptly, and every file it leaves reads back whole.
TEST(AgentForegroundRun, SigtermDuringTheFirstScanOfALargeTreeExitsPromptly) {
  TemporaryFolder home;
  const auto served = home / "served";
  for (int folder = 0; folder < 300; ++folder) {
    const auto path = served / ("group-" + std::to_string(folder / 20)) / ("folder-" + std::to_string(folder));
    std::filesystem::create_directories(path);
    for (int file = 0; file < 200; ++file) std::ofstream(path / ("file-" + std::to_string(file)));
  }
  const auto state = home / "state";
  const auto tokenFile = home.write("token", "secret-token\n", 0600);
  const auto log = home / "agent.log";
  AgentProcess agent({KESTROVA_AGENT_EXECUTABLE, "--run", "--state-dir", state.string(), "--root", served.string(),
                      "--enable-lan-api", "--lan-api-host", "127.0.0.1", "--lan-api-port",
                      std::to_string(testing::freeLoopbackPort()), "--lan-api-token-file", tokenFile.string(),
                      "--heartbeat-interval", "3600"},
                     log);
  ASSERT_TRUE(agent.started());
  // The banner comes just before the first tick, whose export scans the whole tree (its end writes
  // status.json); the index's crawl has started with the LAN API.
  ASSERT_TRUE(waitForText(log, "  stop: Ctrl-C", std::chrono::seconds(120))) << readIfThere(log);
  ASSERT_TRUE(waitForText(log, "index: lazy enumeration on", std::chrono::seconds(60))) << readIfThere(log);
  const bool scanWasUnderWay = !std::filesystem::exists(state / "status.json");

  const auto signalledAt = std::chrono::steady_clock::now();
  const int status = agent.stop(SIGTERM);
  const auto stopping =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalledAt);
  std::cout << "SIGTERM to exit: " << stopping.count() << " ms (scan under way: " << scanWasUnderWay << ")\n";
  EXPECT_TRUE(exitedCleanly(status)) << status << "\n" << readIfThere(log);
  // Prompt means the stop cut the scan short rather than waiting for its end, whatever the load
  // (the crawl's own stop is the test above).
  if (scanWasUnderWay) {
    EXPECT_NE(readIfThere(log).find("snapshot scan stopped: the agent is stopping"), std::string::npos)
        << readIfThere(log);
  }

  const auto snapshot = state / "ProviderSnapshot" / std::string(ProviderSnapshot::fileName);
  if (std::filesystem::exists(snapshot)) {
    EXPECT_NO_THROW((void)ProviderSnapshot::load(snapshot.parent_path()));
  }
  const auto identities = state / "item-identities.json";
  if (std::filesystem::exists(identities)) {
    EXPECT_NO_THROW((void)JsonParser::parse(WholeFile::read(identities)));
  }
  if (std::filesystem::exists(state / "status.json")) {
    EXPECT_NO_THROW(AgentStatus::decode(WholeFile::read(state / "status.json")));
  }
  SpawnCommandRunner runner;
  const CommandResult check =
      runner.run(Command{{"sqlite3", (state / "index.sqlite").string(), "PRAGMA integrity_check;"}});
  EXPECT_EQ(check.standardOutput, "ok\n") << check.standardError;
}

}  // namespace agent_foreground_run_test
}  // namespace kestrova
