#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "agent/menubar/LiveMenuBarSystemActions.h"
#include "agent/menubar/MenuBarSystemError.h"
#include "agent/menubar/MenuBarUpdater.h"
#include "platform/files/WholeFile.h"
#include "support/Eventually.h"
#include "support/StubHTTPServer.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace live_menu_bar_system_actions_test {

using testing::StubHTTPServer;
using Answer = StubHTTPServer::Answer;

// Records every command and answers none of them.
class RecordingRunner final : public CommandRunner {
 public:
  // Reports exit status 0 without starting a process, so the caller takes the command as having
  // succeeded.
  CommandResult run(const Command& command) override {
    const std::lock_guard lock(mutex_);
    commands_.push_back(command.arguments);
    CommandResult result;
    result.exitStatus = 0;
    return result;
  }
  // Returns a copy made under the lock, so a test can poll it while a command is being added.
  std::vector<std::vector<std::string>> commands() const {
    const std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> commands_;
};

// PATH with `folder` first, for the length of a test.
class PathPrefix {
 public:
  // The old PATH stays behind the new folder, so a script there wins over the system's program of
  // the same name while other tools are still found.
  explicit PathPrefix(const std::filesystem::path& folder) {
    const char* current = std::getenv("PATH");
    // Copied before setenv, which may invalidate the pointer from getenv. An unset PATH gives
    // null, which a std::string cannot be built from.
    saved_ = current != nullptr ? current : "";
    ::setenv("PATH", (folder.string() + ":" + saved_).c_str(), 1);
  }
  ~PathPrefix() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

class LiveMenuBarSystemActionsTest : public ::testing::Test {
 protected:
  // The autostart folder lies in the scratch folder, which keeps the user's own login items out of
  // the test. It is not created here, so switching the login item on has to make it.
  LiveMenuBarSystemActions::Options options(std::string echoURL = {}) {
    LiveMenuBarSystemActions::Options options;
    options.commands = std::make_shared<SpawnCommandRunner>();
    options.http = std::make_shared<BlockingHTTPClient>();
    options.publicIPv4EchoURL = std::move(echoURL);
    options.autostartFolder = home_ / "config" / "autostart";
    options.launchCommand = {"/opt/kestrova/KestrovaAgent", "--menu-bar"};
    options.displayName = "Kestrova";
    return options;
  }

  testing::TemporaryFolder home_;
};

TEST_F(LiveMenuBarSystemActionsTest, ThePublicAddressIsTheBodyOfAGoodAnswerOnly) {
  StubHTTPServer good([](const auto&) { return Answer{200, "203.0.113.7\n", "text/plain"}; });
  EXPECT_EQ(LiveMenuBarSystemActions(options(good.url("/"))).fetchPublicIPv4(), "203.0.113.7");
  EXPECT_EQ(good.requests().at(0).method, "GET");

  // Each answer fails for one reason: a bad status with a good body, a page that merely contains
  // an address, and an address of three parts instead of four.
  const Answer refusals[] = {
      {503, "203.0.113.7\n", "text/plain"},
      {200, "<html><body>Your address is 203.0.113.7</body></html>", "text/html"},
      {200, "203.0.113\n", "text/plain"},
  };
  for (const auto& refusal : refusals) {
    StubHTTPServer server([&](const auto&) { return refusal; });
    try {
      LiveMenuBarSystemActions(options(server.url("/"))).fetchPublicIPv4();
      ADD_FAILURE() << "an address from " << refusal.status << " " << refusal.body;
    } catch (const MenuBarSystemError& error) {
      EXPECT_EQ(error, MenuBarSystemError::publicIPUnavailable());
      EXPECT_STREQ(error.what(), "Unavailable");
    }
  }

  // The server ends with the block and leaves a URL it no longer serves. That failure surfaces as
  // the client's URLError, not as the MenuBarSystemError of a bad answer.
  std::string closedURL;
  {
    StubHTTPServer closed([](const auto&) { return Answer{}; });
    closedURL = closed.url("/");
  }
  EXPECT_THROW(LiveMenuBarSystemActions(options(closedURL)).fetchPublicIPv4(), URLError);
}

TEST_F(LiveMenuBarSystemActionsTest, AFailedRestartReportsSystemctlsStatusAndOutput) {
  const auto bin = home_.folder("bin");
  const auto record = home_ / "arguments";
  // Each argument is written on a line of its own, so a label split at its space would show up as
  // two lines. The message and exit status 113 must both reach the error.
  home_.write("bin/systemctl",
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() +
                  "'\necho 'Failed to restart unit: Unit not found.'\nexit 113\n",
              0755);
  // Stays in force to the end of the test, so the second script written to the same path is found
  // too.
  const PathPrefix path(bin);
  LiveMenuBarSystemActions actions(options());
  try {
    actions.restartAgent("--now com.norrit.tovrel.agent");
    ADD_FAILURE() << "the restart did not fail";
  } catch (const MenuBarSystemError& error) {
    EXPECT_STREQ(error.what(), "Failed to restart unit: Unit not found.");
    EXPECT_EQ(error, MenuBarSystemError::systemctlFailed(113, "Failed to restart unit: Unit not found."));
  }
  // The label follows "--", so even one that looks like an option stays the unit's name.
  EXPECT_EQ(WholeFile::read(record), "--user\nrestart\n--\n--now com.norrit.tovrel.agent.service\n");

  // The agent's own label names its unit, which carries the product's name.
  home_.write("bin/systemctl",
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() + "'\nexit 0\n", 0755);
  EXPECT_NO_THROW(actions.restartAgent("com.norrit.tovrel.agent"));
  EXPECT_EQ(WholeFile::read(record), "--user\nrestart\n--\nkestrova-agent.service\n");
}

TEST_F(LiveMenuBarSystemActionsTest, TheLoginItemIsAnAutostartEntry) {
  auto withProgram = options();
  int installs = 0;
  withProgram.installProgram = [&] { ++installs; };
  withProgram.iconName = "kestrova";
  LiveMenuBarSystemActions actions(withProgram);
  EXPECT_EQ(actions.loginItemStatus(), MenuBarLoginItemStatus::disabled);
  EXPECT_EQ(actions.setLaunchAtLogin(true), MenuBarLoginItemStatus::enabled);
  EXPECT_EQ(installs, 1);  // the program the entry names is put in place first
  const auto entry = home_ / "config" / "autostart" / std::string(LiveMenuBarSystemActions::autostartFileName);
  // The line ends on both sides make this match a whole line: a longer key or an extra argument
  // would not pass.
  EXPECT_NE(WholeFile::read(entry).find("\nExec=/opt/kestrova/KestrovaAgent --menu-bar\n"), std::string::npos);
  EXPECT_NE(WholeFile::read(entry).find("\nIcon=kestrova\n"), std::string::npos);
  EXPECT_EQ(actions.loginItemStatus(), MenuBarLoginItemStatus::enabled);
  EXPECT_EQ(actions.setLaunchAtLogin(false), MenuBarLoginItemStatus::disabled);
  EXPECT_FALSE(std::filesystem::exists(entry));

  // A plain file stands where the parent folder would be, so the autostart folder cannot be
  // created whatever the user's permissions.
  home_.write("blocked", "a file, not a folder");
  auto blocked = options();
  blocked.autostartFolder = home_ / "blocked" / "autostart";
  LiveMenuBarSystemActions unwritable(blocked);
  EXPECT_EQ(unwritable.loginItemStatus(), MenuBarLoginItemStatus::unavailable);
  EXPECT_ANY_THROW(unwritable.setLaunchAtLogin(true));
}

TEST_F(LiveMenuBarSystemActionsTest, TheLogFolderGoesToTheBusFirstAndXdgOpenWithout) {
  const auto runner = std::make_shared<RecordingRunner>();
  auto withBus = options();
  withBus.commands = runner;
  std::vector<std::filesystem::path> shown;
  withBus.showItems = [&](const std::vector<std::filesystem::path>& items) {
    shown = items;
    return true;
  };
  EXPECT_TRUE(LiveMenuBarSystemActions(withBus).openLogDirectory("/var/log/Kestrova"));
  EXPECT_EQ(shown, std::vector<std::filesystem::path>{"/var/log/Kestrova"});

  // The copy shares the same runner, so the command counts below cover the calls with and without
  // the bus.
  auto withoutBus = withBus;
  withoutBus.showItems = [](const auto&) { return false; };
  {
    // The script only has to be found on PATH, since the recording runner never starts it. The
    // folder's name, with its spaces and semicolon, must arrive as one argument.
    home_.write("opener/xdg-open", "#!/bin/sh\nexit 0\n", 0755);
    const PathPrefix path(home_ / "opener");
    EXPECT_TRUE(LiveMenuBarSystemActions(withoutBus).openLogDirectory("/tmp/a folder; rm -rf ~"));
  }
  // Waits because the call may return before the command has reached the runner.
  ASSERT_TRUE(testing::eventually([&] { return !runner->commands().empty(); }));
  EXPECT_EQ(runner->commands().at(0), (std::vector<std::string>{"xdg-open", "/tmp/a folder; rm -rf ~"}));

  // Nothing here can show a folder: the caller hears so (and tells the user where the logs are).
  const char* current = std::getenv("PATH");
  // PATH becomes an empty folder alone rather than a prefix, as a prefix would leave the system's
  // own xdg-open to be found.
  const std::string saved = current != nullptr ? current : "";
  ::setenv("PATH", home_.folder("no-opener").c_str(), 1);
  const bool opened = LiveMenuBarSystemActions(withoutBus).openLogDirectory(home_ / "logs");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(opened);
  // Still the one command from before: neither the folder the bus showed nor the one without an
  // opener ran anything.
  EXPECT_EQ(runner->commands().size(), 1u);
}

TEST(MenuBarUpdater, IsAbsentAndTouchesNothing) {
  auto& updater = MenuBarUpdater::shared();
  EXPECT_EQ(&updater, &MenuBarUpdater::shared());
  EXPECT_FALSE(updater.isAvailable());
  EXPECT_FALSE(updater.canCheckForUpdates());
  // The updater outlives the test, so its observer owns what it counts.
  const auto announcements = std::make_shared<int>(0);
  updater.observe([announcements] { ++*announcements; });
  updater.setAutomaticallyChecksForUpdates(true);
  // Setting the option calls the observer once, yet the option still reads false afterwards.
  EXPECT_EQ(*announcements, 1);
  EXPECT_FALSE(updater.automaticallyChecksForUpdates());
  updater.checkForUpdates();
  EXPECT_FALSE(updater.canCheckForUpdates());
}

}  // namespace live_menu_bar_system_actions_test
}  // namespace kestrova
