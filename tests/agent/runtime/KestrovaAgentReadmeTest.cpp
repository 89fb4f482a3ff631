// The README's statements that a program can check: the option list, the commands and paths it
// names, and the files a first run creates. Each fails with what to change in the README.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <sstream>
#include <set>

#include "agent/menubar/MenuBarConfiguration.h"
#include "agent/pairing/AgentLocalControl.h"
#include "agent/runtime/KestrovaAgentMain.h"
#include "agent/setup/AgentSetupOptions.h"
#include "agent/setup/AgentSetupPaths.h"
#include "agent/setup/SetupTestSupport.h"
#include "platform/files/WholeFile.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace kestrova_agent_readme_test {

// KESTROVA_TOOLS_DIR comes from the build and must have no trailing slash; parent_path would then
// only strip the slash and stay in the tools folder.
const std::filesystem::path kTop = std::filesystem::path(KESTROVA_TOOLS_DIR).parent_path();

std::string readme() { return WholeFile::read(kTop / "README.md"); }

// The text of the fenced block that follows `marker`, without its fences.
std::optional<std::string> blockAfter(const std::string& text, const std::string& marker) {
  // The fence must open on the line right after the marker; a blank line between them counts as no
  // block.
  const std::string opening = marker + "\n```text\n";
  const auto start = text.find(opening);
  if (start == std::string::npos) return std::nullopt;
  const auto end = text.find("```\n", start + opening.size());
  if (end == std::string::npos) return std::nullopt;
  // Keeps the line break before the closing fence, which an exact comparison with the help text
  // needs.
  return text.substr(start + opening.size(), end - start - opening.size());
}

TEST(Readme, ShowsTheCurrentHelp) {
  const auto block = blockAfter(readme(), "<!-- KestrovaAgent --help -->");
  ASSERT_TRUE(block) << "README.md lacks the help block";
  EXPECT_EQ(*block, KestrovaAgentMain::helpText()) << "refresh the block from build/run/KestrovaAgent --help";
}

TEST(Readme, NamesOnlyCommandsAndPathsThatExist) {
  const std::string text = readme();
  for (const char* command : {"`scripts/run", "`scripts/test"}) {
    // The backquote is left open, so a table cell that goes on with arguments after the command
    // also matches.
    EXPECT_NE(text.find("| " + std::string(command)), std::string::npos) << command << " is missing from the table";
  }
  // The last character may not be a dot or a hyphen, so the full stop of a sentence is left out:
  // "see docs/guide.md." yields "docs/guide.md".
  const std::regex repositoryPath(R"(\b(?:scripts|src|tests|tools|bench|docs)/[A-Za-z0-9_./-]*[A-Za-z0-9_/])");
  std::set<std::string> named;
  for (auto match = std::sregex_iterator(text.begin(), text.end(), repositoryPath); match != std::sregex_iterator();
       ++match) {
    named.insert(match->str());
  }
  // Guards the loop below, which would pass without checking anything if the pattern stopped
  // matching.
  EXPECT_TRUE(named.contains("scripts/run") && named.contains("scripts/test"));
  for (const auto& path : named) {
    EXPECT_TRUE(std::filesystem::exists(kTop / path)) << path << " is named in README.md but does not exist";
    if (path.starts_with("scripts/")) {
      EXPECT_EQ(::access((kTop / path).c_str(), X_OK), 0) << path << " is not executable";
    }
  }
}

// Runs the first-run setup exactly as "KestrovaAgent --first-run" does, into a fresh home.
TEST(Readme, ListsTheFilesTheFirstRunCreates) {
  const auto block = blockAfter(readme(), "<!-- files the first run creates -->");
  ASSERT_TRUE(block) << "README.md lacks the block of first-run files";
  std::set<std::string> listed;
  std::istringstream lines(*block);
  for (std::string line; std::getline(lines, line);) {
    // Takes the first word as the path and leaves the description after it; a line without a space
    // is taken whole.
    if (!line.empty()) listed.insert(line.substr(0, line.find(' ')));
  }

  testing::TemporaryFolder home;
  testing::TemporaryFolder runtime;
  // Points the runtime folder at a second temporary folder, so that nothing put there lands in the
  // user's session or among the files compared.
  testing::ScopedEnvironment runtimeFolder{"XDG_RUNTIME_DIR", runtime.path().string()};
  testing::ScopedEnvironment noRelay{AgentSetupOptions::relayBaseURLVariable, ""};
  const auto paths = AgentSetupPaths::make(home.path().string(), std::nullopt, std::nullopt);
  const char* argv[] = {"KestrovaAgent", nullptr};
  const AgentProcess process = AgentProcess::current(1, const_cast<char**>(argv));
  // Calling an empty function would throw, so its presence is checked first. The result true on
  // the next line means that setup really created the files.
  ASSERT_TRUE(process.ensureFirstRunSetup);
  ASSERT_TRUE(process.ensureFirstRunSetup(paths, KestrovaAgentMain::firstRunSetupOptions({})));

  std::set<std::string> created;
  // Writes a path the way the README does, relative to "~" and with a slash after a folder:
  // "<home>/.local/share/Kestrova" becomes "~/.local/share/Kestrova/".
  const auto named = [&](const std::filesystem::path& path) {
    const std::string relative = std::filesystem::relative(path, home.path()).string();
    created.insert("~/" + relative + (std::filesystem::is_directory(path) ? "/" : ""));
  };
  for (const auto& folder : {paths.support, paths.logs}) {
    // The recursive iterator does not yield the folder it starts from, so that one is added by
    // hand.
    named(folder);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) named(entry.path());
  }
  // Compares whole sets, so a file missing from the README and a listed file that is no longer
  // created both fail.
  EXPECT_EQ(listed, created) << "update the first-run block of README.md";
}

// The tray's setup takes no bearer token, so the README checks that agent through the local control
// channel: the header, token file and port the tray itself uses.
TEST(Readme, ChecksTheTraysAgentAsTheTrayReachesIt) {
  const auto tray = MenuBarConfiguration::fromEnvironment({}, "/HOME");
  const std::string tokenFile = "~" + tray.localTokenFile.string().substr(std::string("/HOME").size());
  const std::string header = "X-Kestrova-Local-Token";
  std::string lowerHeader = header;
  std::transform(lowerHeader.begin(), lowerHeader.end(), lowerHeader.begin(), ::tolower);
  // HTTP header names ignore case, so the README may use the readable spelling; lowered, it must
  // equal the name the agent looks for.
  ASSERT_EQ(lowerHeader, AgentLocalControl::tokenHeader);
  ASSERT_EQ(tray.localTokenFile.filename(), AgentLocalControl::tokenFileName);
  const std::string command = "curl -H \"" + header + ": $(cat " + tokenFile + ")\" http://127.0.0.1:" +
                              std::to_string(tray.agentHTTPPort) + "/kestrova/local/status\n";
  // The line breaks at both ends make the command match only as a complete line of its own.
  EXPECT_NE(readme().find("\n" + command), std::string::npos) << "README.md should check the tray's agent with\n"
                                                              << command;
}

}  // namespace kestrova_agent_readme_test
}  // namespace kestrova
