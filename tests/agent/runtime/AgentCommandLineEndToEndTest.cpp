/*
 * Runs the built agent executable as a separate process and judges it from outside, by its log,
 * its exit status, the files it leaves and the ports it answers on. The tests poll with generous
 * limits for a line, a file or the end of the process, then stop it with a signal and decode the
 * wait status. Two of them redirect HOME and related variables to a temporary folder, so that
 * stored configuration passes from one step to the next without touching the real user's files.
 * The order of the steps matters: a later run depends on what an earlier one wrote.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "agent/menubar/MenuBarConfiguration.h"
#include "agent/setup/AgentSetupPaths.h"
#include "agent/setup/SetupTestSupport.h"
#include "platform/files/WholeFile.h"
#include "support/Eventually.h"
#include "support/SpawnedAgent.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace agent_command_line_end_to_end_test {

using testing::AgentProcess;
using testing::TemporaryFolder;

// A log that does not exist yet reads as empty, so polling can begin before the process has
// created it.
std::string logOf(const std::filesystem::path& file) { return WholeFile::readIfExists(file).value_or(""); }

bool loopbackAnswers(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The home folder of a new user, in this process's environment and so in the agent's.
struct FreshHome {
  // Must stay the first member: the initialisers below read its path. Members are destroyed in
  // reverse order, so the folder also outlives the variables that point to it.
  TemporaryFolder home;
  testing::ScopedEnvironment homeVariable{"HOME", home.path().string()};
  // Under the XDG rules an empty value counts as unset, so the data folder falls back to one below
  // HOME even if the person running the test has set their own.
  testing::ScopedEnvironment dataVariable{"XDG_DATA_HOME", ""};
  testing::ScopedEnvironment stateVariable{"XDG_STATE_HOME", ""};
  testing::ScopedEnvironment relayVariable{"KESTROVA_RELAY_BASE_URL", ""};
  AgentSetupPaths paths = AgentSetupPaths::make(home.path().string(), std::nullopt, std::nullopt);
};

// A first run given its own ports records them: the next plain run from the stored configuration
// serves on them, and the tray looks for the agent there.
TEST(AgentCommandLineEndToEnd, TheNextRunAndTheTrayUseThePortsTheFirstRunWasGiven) {
  FreshHome fresh;
  const std::uint16_t httpPort = testing::freeLoopbackPort();
  // Two requests can yield the same free port, hence the loop that draws again until they differ.
  std::uint16_t httpsPort = testing::freeLoopbackPort();
  while (httpsPort == httpPort) httpsPort = testing::freeLoopbackPort();
  const std::string listening = "  listening: http://127.0.0.1:" + std::to_string(httpPort) +
                                ", https://127.0.0.1:" + std::to_string(httpsPort) + "\n";

  const auto firstLog = fresh.home / "first.log";
  AgentProcess first({KESTROVA_AGENT_EXECUTABLE, "--first-run", "--lan-api-host", "127.0.0.1", "--lan-api-port",
                      std::to_string(httpPort), "--lan-api-https-port", std::to_string(httpsPort)},
                     firstLog);
  // The stop hint is the signal that the banner is out. The address line is looked up right after
  // without more polling, so it has to be printed before the hint.
  ASSERT_TRUE(testing::eventually([&] { return logOf(firstLog).find("  stop: Ctrl-C") != std::string::npos; },
                                  std::chrono::seconds(120)))
      << logOf(firstLog);
  EXPECT_NE(logOf(firstLog).find(listening), std::string::npos) << logOf(firstLog);
  // The first agent must be gone before the second starts, because both listen on the same two
  // ports.
  const int firstStatus = first.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(firstStatus) && WEXITSTATUS(firstStatus) == 0) << logOf(firstLog);

  // Only the host is given again: the LAN addresses are no business of a test.
  const auto secondLog = fresh.home / "second.log";
  // No port is given here, so finding the same address line in the second log shows that the ports
  // came from the stored configuration.
  AgentProcess second({KESTROVA_AGENT_EXECUTABLE, "--run-config", "--lan-api-host", "127.0.0.1"}, secondLog);
  ASSERT_TRUE(testing::eventually([&] { return logOf(secondLog).find("  stop: Ctrl-C") != std::string::npos; },
                                  std::chrono::seconds(120)))
      << logOf(secondLog);
  EXPECT_NE(logOf(secondLog).find(listening), std::string::npos) << logOf(secondLog);

  // The environment passed in is empty, which leaves the home folder as the place the tray can
  // learn the port from.
  const auto tray = MenuBarConfiguration::fromEnvironment({}, fresh.home.path().string());
  EXPECT_EQ(tray.agentHTTPPort, httpPort);
  EXPECT_TRUE(loopbackAnswers(static_cast<std::uint16_t>(tray.agentHTTPPort)));
  const int secondStatus = second.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(secondStatus) && WEXITSTATUS(secondStatus) == 0) << logOf(secondLog);
}

// A set-up agent whose support folder became read-only stops with one clear line before it
// announces anything, instead of serving while every scan and status write fails.
TEST(AgentCommandLineEndToEnd, AReadOnlySupportFolderStopsTheAgentBeforeTheBanner) {
  // The superuser passes permission bits: the agent then runs without the capabilities that let it.
  std::vector<std::string> prefix;
  if (::geteuid() == 0) {
    if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "running as root without setpriv";
    // When root executes a program, its capabilities are limited by the bounding set. Removing
    // these three makes the permission bits count for the agent as they do for an ordinary user.
    prefix = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner", "--"};
  }
  const auto agentCommand = [&](std::vector<std::string> arguments) {
    // The executable goes in first and the prefix then goes before it, giving prefix, executable,
    // arguments. With an empty prefix the second insertion changes nothing.
    arguments.insert(arguments.begin(), KESTROVA_AGENT_EXECUTABLE);
    arguments.insert(arguments.begin(), prefix.begin(), prefix.end());
    return arguments;
  };
  FreshHome fresh;
  const auto served = fresh.home / "served";
  fresh.home.write("served/a.txt", "a");
  const auto state = fresh.paths.support / "Agent";
  fresh.home.write(".local/share/Kestrova/agent-config.json",
                   testing::agentRunConfiguration({"--run", "--state-dir", state.string(), "--root", served.string(),
                                                   "--heartbeat-interval", "3600"}));
  const auto onceLog = fresh.home / "once.log";
  // A complete single pass, with the same privileges, creates the state folder and its status
  // file. The later failure can then be put down to the permissions and not to a folder that was
  // never set up.
  AgentProcess once(agentCommand({"--run-config", "--once"}), onceLog);
  ASSERT_TRUE(testing::eventually([&] { return !once.running(); }, std::chrono::seconds(120)));
  const int onceStatus = once.stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(onceStatus) && WEXITSTATUS(onceStatus) == 0) << logOf(onceLog);
  ASSERT_TRUE(std::filesystem::exists(state / "status.json"));

  // Read and execute let the agent list and enter the folders, while creating, renaming or
  // deleting entries in them is denied. The walk below also needs both bits to descend into
  // folders it has just changed.
  const auto readOnly = std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(fresh.paths.support)) {
    if (entry.is_directory()) std::filesystem::permissions(entry.path(), readOnly);
  }
  std::filesystem::permissions(fresh.paths.support, readOnly);

  const auto runLog = fresh.home / "run.log";
  AgentProcess run(agentCommand({"--run-config"}), runLog);
  const bool ended = testing::eventually([&] { return !run.running(); }, std::chrono::seconds(60));
  const int runStatus = run.stop(SIGTERM);
  // The permissions come back before the assertions, since a failed ASSERT leaves the test at once
  // and the temporary folder could then not be emptied.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(fresh.paths.support)) {
    if (entry.is_directory()) std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all);
  }
  std::filesystem::permissions(fresh.paths.support, std::filesystem::perms::owner_all);

  ASSERT_TRUE(ended) << logOf(runLog);
  EXPECT_TRUE(WIFEXITED(runStatus) && WEXITSTATUS(runStatus) == 1) << logOf(runLog);
  EXPECT_NE(logOf(runLog).find("KestrovaAgent error: Cannot write to " + state.string() + " (Permission denied)"),
            std::string::npos)
      << logOf(runLog);
  EXPECT_EQ(logOf(runLog).find("Kestrova agent "), std::string::npos) << "no banner: " << logOf(runLog);
}

// "--status" of a state folder: the agent's own status while it runs; after it stopped, cleanly or
// killed with no chance to tidy up, the last status still, but also that it is not running.
TEST(AgentCommandLineEndToEnd, StatusSaysWhenTheAgentIsNotRunning) {
  TemporaryFolder home;
  const auto served = home.folder("served");
  home.write("served/a.txt", "a");
  const auto state = home / "state";
  const auto tokenFile = home.write("token", "secret-token\n", 0600);
  const std::vector<std::string> agentArguments{
      KESTROVA_AGENT_EXECUTABLE, "--run", "--state-dir", state.string(), "--root", served.string(),
      "--enable-lan-api", "--lan-api-host", "127.0.0.1", "--lan-api-port", std::to_string(testing::freeLoopbackPort()),
      "--lan-api-token-file", tokenFile.string(), "--heartbeat-interval", "3600"};
  struct StatusRun {
    int exitStatus;
    std::string output;  // standard output and error
  };
  const auto status = [&] {
    const auto output = home / "status.out";
    AgentProcess run({KESTROVA_AGENT_EXECUTABLE, "--status", "--state-dir", state.string()}, output);
    // Recorded before the kill, which ends a hung process too and would hide that it had not
    // finished by itself.
    const bool ended = testing::eventually([&] { return !run.running(); }, std::chrono::seconds(60));
    const int waitStatus = run.stop(SIGKILL);
    EXPECT_TRUE(ended && WIFEXITED(waitStatus)) << waitStatus;
    return StatusRun{WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1, logOf(output)};
  };
  const auto stoppedLine = [](pid_t pid) {
    return "\nKestrovaAgent is not running: the agent that wrote this status (pid " + std::to_string(pid) +
           ") has stopped\n";
  };

  for (const int signal : {SIGTERM, SIGKILL}) {
    // Without this the second round would find the status file of the first agent and stop waiting
    // before the new one had written its own. In the first round there is nothing to remove, which
    // is not an error.
    std::filesystem::remove(state / "status.json");
    AgentProcess agent(agentArguments, home / "agent.log");
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(state / "status.json"); },
                                    std::chrono::seconds(120)))
        << logOf(home / "agent.log");
    const std::string pidKey = "\"processIdentifier\" : " + std::to_string(agent.pid());

    const StatusRun running = status();
    EXPECT_EQ(running.exitStatus, 0) << running.output;
    EXPECT_NE(running.output.find(pidKey), std::string::npos) << running.output;
    EXPECT_EQ(running.output.find("not running"), std::string::npos) << running.output;

    // Kept before the stop, so the expected line does not depend on what the process object
    // reports afterwards.
    const pid_t stoppedPid = agent.pid();
    agent.stop(signal);
    const StatusRun stopped = status();
    // Exit status 3 tells a script that the agent has stopped, against 0 while it runs. The old
    // status is still printed, with the notice as its last line.
    EXPECT_EQ(stopped.exitStatus, 3) << "signal " << signal << "\n" << stopped.output;
    EXPECT_NE(stopped.output.find(pidKey), std::string::npos) << stopped.output;
    EXPECT_TRUE(stopped.output.ends_with(stoppedLine(stoppedPid))) << "signal " << signal << "\n" << stopped.output;
  }
}

}  // namespace agent_command_line_end_to_end_test
}  // namespace kestrova
