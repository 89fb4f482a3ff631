#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "agent/common/AgentLogFile.h"
#include "agent/setup/AgentRunConfig.h"
#include "agent/setup/AgentService.h"
#include "agent/setup/AgentSetupPaths.h"
#include "platform/desktop/AutostartEntry.h"
#include "platform/files/WholeFile.h"
#include "platform/process/CommandRunner.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace agent_autostart_entry_test {

namespace fs = std::filesystem;

mode_t permissionsOf(const fs::path& path) {
  struct stat facts {};
  EXPECT_EQ(::stat(path.c_str(), &facts), 0) << path;
  return facts.st_mode & 0777;
}

// The entry that starts the agent at login where no service manager does, run by an autostart
// runner of another desktop (dex, which reads the Exec value by its own rules and starts the
// command without a shell): the agent starts from its stored configuration, and what it says,
// here why it refuses that configuration, is in agent.log, in a log folder the agent makes
// private. Spaces in every path make the entry quote them.
TEST(AgentAutostartEntry, AnotherDesktopsRunnerStartsTheAgentWithItsOutputInTheLog) {
  testing::TemporaryFolder place;
  const fs::path home = place.folder("home folder");
  const AgentSetupPaths paths =
      AgentSetupPaths::make(home.string(), (home / "data home").string(), (home / "state home").string());
  fs::create_directories(paths.support);
  AgentRunConfig{AgentRunConfig::kCurrentVersion, {"--scan-interval", "banana"}, "setup"}.write(
      paths.support / "agent-config.json");
  // The installed program's place, as the tray installs it, with the path the entry names.
  const fs::path program = paths.support / "the agent" / "KestrovaAgent";
  fs::create_directories(program.parent_path());
  fs::create_symlink(KESTROVA_AGENT_EXECUTABLE, program);
  const fs::path log = paths.logs / AgentLogFile::fileName;

  const AutostartEntry entry(home / ".config" / "autostart", "kestrova-agent.desktop");
  entry.install("Kestrova agent", AgentService::autostartCommand(program, log), "kestrova", program);

  Command dex;
  dex.arguments = {"dex", "--wait", entry.file().string()};
  dex.environment = {{"HOME", home.string()},
                     {"XDG_DATA_HOME", (home / "data home").string()},
                     {"XDG_STATE_HOME", (home / "state home").string()},
                     {"XDG_CONFIG_HOME", (home / ".config").string()}};
  dex.timeLimit = std::chrono::minutes(5);  // only a hang gets there; the agent ends on the value
  SpawnCommandRunner runner;
  CommandResult ran;
  try {
    ran = runner.run(dex);
  } catch (const CommandError& missing) {
    FAIL() << "dex is missing (scripts/install-deps installs it): " << missing.what();
  }
  const std::string entryText = WholeFile::readIfExists(entry.file()).value_or("");
  ASSERT_TRUE(ran.succeeded()) << ran.standardError << "\n" << entryText;
  EXPECT_EQ(ran.standardError, "") << entryText;
  EXPECT_EQ(WholeFile::readIfExists(log).value_or("(no log)"),
            "KestrovaAgent error: Invalid value for --scan-interval: banana\n")
      << entryText;
  EXPECT_EQ(permissionsOf(paths.logs), 0700u);
  EXPECT_EQ(permissionsOf(log), 0600u);
  EXPECT_NE(entryText.find("\nTryExec=" + program.string() + "\n"), std::string::npos) << entryText;
}

}  // namespace agent_autostart_entry_test
}  // namespace kestrova
