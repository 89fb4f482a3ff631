/*
 * Checks how a stored run configuration becomes command-line arguments and how it is written back.
 * Expansion replaces the first --run-config flag with the arguments of a JSON file, either the one
 * in the support folder or one named after the flag, and reads no file when the flag is absent.
 * The stored version and the shape of the JSON are judged before any argument is used, and writing
 * must leave the earlier file alone when the new content is refused.
 */
#include <gtest/gtest.h>

#include <system_error>

#include "agent/setup/AgentRunConfig.h"
#include "agent/setup/AgentSetupError.h"
#include "support/TemporaryFolder.h"
#include "platform/json/JsonError.h"

namespace kestrova {
namespace agent_run_config_test {

using testing::TemporaryFolder;
using Arguments = std::vector<std::string>;

TEST(AgentRunConfig, ExpandsTheFirstRunConfigFlag) {
  TemporaryFolder home;
  const auto paths = AgentSetupPaths::make(home.path().string(), std::nullopt, std::nullopt);
  home.write(".local/share/Kestrova/agent-config.json",
             R"({"version": 1, "source": "setup", "arguments": ["--run", "--scan-interval", "60"]})");
  // The keys stand in another order here and one is unknown; neither may stop the file from being
  // read.
  const std::string other = home.write("other.json", R"({"arguments": ["--status"], "version": 1, "source": "x", "extra": 1})")
                                .string();
  struct Case {
    Arguments arguments;
    Arguments expected;
  };
  // The stored arguments go to the front, even ahead of ones that stood before the flag, as --a
  // does in the last case. The word after the flag is taken as a file unless it is an option
  // itself, so --once stays an argument. A second --run-config is passed through unexpanded.
  const Case cases[] = {
      {{"--run-config"}, {"--run", "--scan-interval", "60"}},
      {{"--run-config", other, "--once"}, {"--status", "--once"}},
      {{"--run-config", "--once"}, {"--run", "--scan-interval", "60", "--once"}},
      {{"--a", "--run-config", "--b", "--run-config"}, {"--run", "--scan-interval", "60", "--a", "--b", "--run-config"}},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentRunConfig::expand(c.arguments, paths), c.expected) << c.arguments[0];

  // Without the flag nothing is read, so a support folder that does not exist is no error.
  const auto nowhere = AgentSetupPaths::make("/nonexistent-home", std::nullopt, std::nullopt);
  EXPECT_EQ(AgentRunConfig::expand({"--once", "--status"}, nowhere), (Arguments{"--once", "--status"}));
  EXPECT_THROW(AgentRunConfig::expand({"--run-config"}, nowhere), std::system_error);
}

TEST(AgentRunConfig, JudgesTheStoredVersionAndShape) {
  TemporaryFolder folder;
  const auto expandFile = [&](std::string_view contents) {
    const auto file = folder.write("config.json", contents);
    return AgentRunConfig::expand({"--run-config", file.string()}, AgentSetupPaths{});
  };
  // Versions below the current one are accepted, even 0 and a negative one; 2 is refused with an
  // error that names it.
  EXPECT_EQ(expandFile(R"({"version": 0, "arguments": [], "source": "setup"})"), Arguments{});
  EXPECT_EQ(expandFile(R"({"version": -4, "arguments": ["--once"], "source": "setup"})"), Arguments{"--once"});
  try {
    expandFile(R"({"version": 2, "arguments": [], "source": "setup"})");
    ADD_FAILURE() << "a newer version must stop start-up";
  } catch (const AgentSetupError& error) {
    EXPECT_EQ(error, AgentSetupError::unsupportedConfigVersion(2));
    EXPECT_STREQ(error.what(), "The settings file is from a newer version (2).");
  }
  const char* malformed[] = {
      R"({"version": 1, "arguments": []})",
      R"({"version": 1, "arguments": "--once", "source": "setup"})",
      R"({"version": "1", "arguments": [], "source": "setup"})",
      R"({"version": 1, "arguments": [3], "source": "setup"})",
      "{",
  };
  for (const char* contents : malformed) EXPECT_THROW(expandFile(contents), JsonError) << contents;
}

TEST(AgentRunConfig, WritesTheExactFilePrivately) {
  TemporaryFolder folder;
  const auto file = folder / "support" / "agent-config.json";
  const AgentRunConfig config{1, {"--run", "--state-dir", "/home/ana/.local/share/Kestrova/Agent/"}, "setup"};
  config.write(file);
  // The keys come out in alphabetical order and there is no newline at the end.
  EXPECT_EQ(testing::readFile(file),
            "{\n  \"arguments\" : [\n    \"--run\",\n    \"--state-dir\",\n"
            "    \"/home/ana/.local/share/Kestrova/Agent/\"\n  ],\n  \"source\" : \"setup\",\n  \"version\" : 1\n}");
  EXPECT_EQ(testing::permissionsOf(file), 0600u);
  EXPECT_EQ(AgentRunConfig::read(file), config);

  // Arguments that carry the Mac's private key must not reach the disk, so write() throws and
  // leaves the file as it was.
  const AgentRunConfig withKey{1, {"--run", "--lan-api-mac-private-key-base64", "AQ=="}, "migrated-launch-agent"};
  EXPECT_THROW(withKey.write(file), AgentSetupError);
  EXPECT_EQ(AgentRunConfig::read(file), config);  // the earlier file stays
}

}  // namespace agent_run_config_test
}  // namespace kestrova
