// The tray role as a process: `KestrovaAgent --menu-bar` on the offscreen platform, in a home
// folder of its own, ends with status 0 on SIGTERM.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/SpawnedAgent.h"
#include "support/TemporaryFolder.h"

extern char** environ;

namespace kestrova::testing {
namespace menu_bar_application_test {

// Whether the process has a handler for `signal` (the SigCgt mask of /proc/<pid>/status).
bool catches(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
  }
  return false;
}

// Starts `KestrovaAgent --menu-bar` offscreen with everything it reads or writes in `home`, its
// output in `output`; nothing answers on its port and there is no session bus.
pid_t startTray(const TemporaryFolder& home, const std::filesystem::path& output, std::uint16_t port) {
  std::filesystem::create_directories(home / "runtime");
  std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
  const std::vector<std::pair<std::string, std::string>> overrides = {
      {"QT_QPA_PLATFORM", "offscreen"},
      {"HOME", home.path().string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_STATE_HOME", (home / "state").string()},
      {"XDG_RUNTIME_DIR", (home / "runtime").string()},
      {"KESTROVA_MENU_BAR_PORT", std::to_string(port)},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()},
  };
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    bool replaced = false;
    for (const auto& [name, value] : overrides) replaced = replaced || text.rfind(name + "=", 0) == 0;
    if (!replaced) environment.push_back(text);
  }
  for (const auto& [name, value] : overrides) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string program = KESTROVA_AGENT_EXECUTABLE, role = "--menu-bar";
  char* argv[] = {program.data(), role.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t child = 0;
  if (::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) child = 0;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

// The child's wait status once it has ended, or nothing when it still runs after `patience`.
std::optional<int> endedWithin(pid_t child, std::chrono::seconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

TEST(MenuBarApplication, EndsWithStatusZeroOnSigterm) {
  TemporaryFolder home;
  const auto output = home / "tray.log";
  const pid_t child = startTray(home, output, freeLoopbackPort());
  ASSERT_GT(child, 0);

  // The handler goes in before the event loop starts; a signal any earlier would end the process.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!catches(child, SIGTERM) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the start-up work begin
  ::kill(child, SIGTERM);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n"
                                 << readFile(output);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << readFile(output);
}

TEST(MenuBarApplication, ASecondStartBringsTheFirstForwardAndEndsWithStatusZero) {
  TemporaryFolder home;
  const auto port = freeLoopbackPort();
  const pid_t first = startTray(home, home / "first.log", port);
  ASSERT_GT(first, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!catches(first, SIGTERM) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  const pid_t second = startTray(home, home / "second.log", port);
  ASSERT_GT(second, 0);
  const auto secondStatus = endedWithin(second, std::chrono::seconds(60));
  ASSERT_TRUE(secondStatus.has_value()) << "a second tray kept running";
  EXPECT_TRUE(WIFEXITED(*secondStatus) && WEXITSTATUS(*secondStatus) == 0) << readFile(home / "second.log");
  EXPECT_NE(readFile(home / "second.log").find("brought forward"), std::string::npos) << readFile(home / "second.log");
  EXPECT_FALSE(endedWithin(first, std::chrono::seconds(0)).has_value()) << "the first tray ended";

  ::kill(first, SIGTERM);
  const auto firstStatus = endedWithin(first, std::chrono::seconds(60));
  ASSERT_TRUE(firstStatus.has_value());
  EXPECT_TRUE(WIFEXITED(*firstStatus) && WEXITSTATUS(*firstStatus) == 0) << readFile(home / "first.log");
}

}  // namespace menu_bar_application_test
}  // namespace kestrova::testing
