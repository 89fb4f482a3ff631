// The tray role as a process: `KestrovaAgent --menu-bar` on the offscreen platform, in a home
// folder of its own: it ends with status 0 on SIGTERM, stays one per session, and hears a tray host
// that appears on its session bus after it started.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/menubar/tray/MenuBarTrayPresence.h"
#include "support/Eventually.h"
#include "support/PrivateSessionBus.h"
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
// output in `output`; nothing answers on its port, and its session bus is `busAddress` (by default
// none).
pid_t startTray(const TemporaryFolder& home, const std::filesystem::path& output, std::uint16_t port,
                const std::string& busAddress = "") {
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
      {"DBUS_SESSION_BUS_ADDRESS", busAddress.empty() ? "unix:path=" + (home / "no-bus").string() : busAddress},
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

// Waits for the handler the tray installs before its event loop starts; a signal any earlier would
// end the process.
bool untilItCatchesSigterm(pid_t child) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!catches(child, SIGTERM)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Whether the process image was started with `entry` in its environment: a process that ran exec
// shows the environment it gave the new image.
bool startedWith(pid_t pid, const std::string& entry) {
  const std::string environment = readFile("/proc/" + std::to_string(pid) + "/environ");
  return environment.starts_with(entry + '\0') || environment.find('\0' + entry + '\0') != std::string::npos;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// A desktop panel's tray host as the session bus shows it: the watcher's name, owned from the
// moment the object is made, with a host registered. Serves the bus on a thread of its own.
class TrayHostWatcher {
 public:
  explicit TrayHostWatcher(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    ready_ = sd_bus_start(bus_) >= 0 &&
             sd_bus_add_object_vtable(bus_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      kVtable, this) >= 0 &&
             sd_bus_request_name(bus_, "org.kde.StatusNotifierWatcher", 0) >= 0;
    thread_ = std::thread([this] {
      while (!stop_) {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        sd_bus_wait(bus_, 10'000);
      }
    });
  }
  ~TrayHostWatcher() {
    stop_ = true;
    thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ready() const { return ready_; }

 private:
  static int hostRegistered(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                            sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 1);
  }
  static int registerItem(sd_bus_message* call, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(call, "");
  }
  static const sd_bus_vtable kVtable[];

  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const sd_bus_vtable TrayHostWatcher::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", &TrayHostWatcher::hostRegistered, 0, 0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", &TrayHostWatcher::registerItem, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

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

// Started before the desktop's panel, as at login: the tray shows as a window until a tray host
// appears on its session bus, then starts again, once, to move its icon there (the offscreen
// platform shows no icons, so the new process keeps the window), and it is still the session's one
// tray.
TEST(MenuBarApplication, StartsAgainOnceForATrayHostThatAppearsLaterAndStaysTheOneTray) {
  PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty()) << "no dbus-daemon to run a private bus";
  TemporaryFolder home;
  const auto port = freeLoopbackPort();
  const auto output = home / "tray.log";
  const pid_t tray = startTray(home, output, port, bus.address());
  ASSERT_GT(tray, 0);
  ASSERT_TRUE(untilItCatchesSigterm(tray)) << readFile(output);
  const std::string restarted = "A tray host appeared";
  const auto hostChecks = std::chrono::milliseconds(2 * MenuBarTrayPresence::hostCheckMilliseconds + 500);
  std::this_thread::sleep_for(hostChecks);
  EXPECT_EQ(occurrences(readFile(output), restarted), 0u) << readFile(output);

  {
    TrayHostWatcher watcher(bus.address());
    ASSERT_TRUE(watcher.ready());
    ASSERT_TRUE(eventually([&] { return startedWith(tray, "KESTROVA_TRAY_RESTARTED_FOR_HOST=1"); }, std::chrono::seconds(30)))
        << readFile(output);
    ASSERT_TRUE(untilItCatchesSigterm(tray)) << readFile(output);
    std::this_thread::sleep_for(hostChecks);
    EXPECT_EQ(occurrences(readFile(output), restarted), 1u) << readFile(output);

    const pid_t second = startTray(home, home / "second.log", port, bus.address());
    ASSERT_GT(second, 0);
    const auto secondStatus = endedWithin(second, std::chrono::seconds(60));
    ASSERT_TRUE(secondStatus.has_value()) << "a second tray kept running";
    EXPECT_TRUE(WIFEXITED(*secondStatus) && WEXITSTATUS(*secondStatus) == 0) << readFile(home / "second.log");
    EXPECT_NE(readFile(home / "second.log").find("brought forward"), std::string::npos) << readFile(home / "second.log");
  }

  ::kill(tray, SIGTERM);
  const auto status = endedWithin(tray, std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(output);
}

}  // namespace menu_bar_application_test
}  // namespace kestrova::testing
