/*
 * Checks how a set of environment variables and a home folder become the tray's configuration: the
 * token, roots and log paths, the agent's port and its label. The variables are passed in as a
 * map, so the tests never change the process's own environment. The port has three sources, tried
 * in order: a valid port variable, the port option stored in agent-config.json, and the default
 * 18783. That file is looked for in the support folder, so moving the folder moves the file as
 * well. Tests that need the file write it into temporary folders, while the others use fixed paths
 * and just compare the results.
 */
#include <gtest/gtest.h>

#include "agent/menubar/MenuBarConfiguration.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace menu_bar_configuration_test {

using Environment = MenuBarConfiguration::Environment;

TEST(MenuBarConfiguration, WithoutVariablesDescribesTheSetupsLayout) {
  const auto configuration = MenuBarConfiguration::fromEnvironment({}, "/home/ada");
  EXPECT_EQ(configuration.agentHost, "127.0.0.1");
  // The default appears because no run configuration is found under this home folder; the other
  // tests that use the same home and expect 18783 depend on that too.
  EXPECT_EQ(configuration.agentHTTPPort, 18783);
  EXPECT_EQ(configuration.launchAgentLabel, "com.norrit.tovrel.agent");
  EXPECT_EQ(configuration.lanTokenFile, "/home/ada/.local/share/Kestrova/lan-api-token");
  EXPECT_EQ(configuration.rootsFile, "/home/ada/.local/share/Kestrova/roots.json");
  EXPECT_EQ(configuration.localTokenFile, "/home/ada/.local/share/Kestrova/Agent/local-ui-token");
  EXPECT_EQ(configuration.logDirectory, "/home/ada/.local/state/Kestrova");

  // The XDG folders of the same environment move the defaults, as they move the setup's files.
  const auto xdg = MenuBarConfiguration::fromEnvironment(
      {{"XDG_DATA_HOME", "/data"}, {"XDG_STATE_HOME", "/state"}}, "/home/ada");
  EXPECT_EQ(xdg.lanTokenFile, "/data/Kestrova/lan-api-token");
  EXPECT_EQ(xdg.localTokenFile, "/data/Kestrova/Agent/local-ui-token");
  EXPECT_EQ(xdg.logDirectory, "/state/Kestrova");
}

// A refused value is ignored without an error, and the default takes its place. A plus sign and
// leading zeros are accepted; blanks, hexadecimal and trailing letters are not. "-1" is a proper
// decimal but lies outside 1 to 65535, and the twenty-digit value does not fit the number type at
// all.
TEST(MenuBarConfiguration, ThePortVariableTakesOnlyASignedDecimalInRange) {
  struct Case {
    const char* value;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"8080", 8080},   {"+8080", 8080},  {"08080", 8080}, {"65535", 65535}, {"1", 1},
      {"0", 18783},     {"-1", 18783},    {"65536", 18783}, {" 8080", 18783}, {"8080 ", 18783},
      {"80a", 18783},   {"+", 18783},     {"-", 18783},     {"", 18783},      {"12345678901234567890", 18783},
      {"++80", 18783},  {"0x50", 18783},  {"٨٠", 18783},  // Arabic-Indic digits are not ASCII digits
  };
  for (const auto& c : cases) {
    const auto configuration =
        MenuBarConfiguration::fromEnvironment({{"KESTROVA_MENU_BAR_PORT", c.value}}, "/home/ada");
    // The quotes around the value make blanks and the empty string visible in a failure.
    EXPECT_EQ(configuration.agentHTTPPort, c.expected) << "\"" << c.value << "\"";
  }
}

// The parser covers all signed 64-bit numbers, and the port's narrower range is applied
// separately. The smallest value has a magnitude one above the largest, so reading the digits as a
// positive number and negating it afterwards would overflow.
TEST(MenuBarConfiguration, DecimalTextCoversTheWholeSignedRange) {
  EXPECT_EQ(MenuBarConfiguration::parseDecimal("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(MenuBarConfiguration::parseDecimal("+9223372036854775807"), INT64_MAX);
  // One past the largest value gives none instead of wrapping round to a negative number.
  EXPECT_EQ(MenuBarConfiguration::parseDecimal("9223372036854775808"), std::nullopt);
  EXPECT_EQ(MenuBarConfiguration::parseDecimal("-0"), 0);
}

TEST(MenuBarConfiguration, FolderVariablesMoveTheirFilesAndNeverTheLogFolder) {
  const auto support =
      MenuBarConfiguration::fromEnvironment({{"KESTROVA_MENU_BAR_SUPPORT_DIR", "/srv/k"}}, "/home/ada");
  EXPECT_EQ(support.lanTokenFile, "/srv/k/lan-api-token");
  EXPECT_EQ(support.rootsFile, "/srv/k/roots.json");
  // The support variable names the parent folder, so "Agent" is still added for the local token.
  EXPECT_EQ(support.localTokenFile, "/srv/k/Agent/local-ui-token");
  EXPECT_EQ(support.logDirectory, "/home/ada/.local/state/Kestrova");

  // The state variable names the token's own folder, so no "Agent" is added: /run/k gives
  // /run/k/local-ui-token. The LAN token and the roots file stay in the support folder.
  const auto state = MenuBarConfiguration::fromEnvironment({{"KESTROVA_MENU_BAR_STATE_DIR", "/run/k"}}, "/home/ada");
  EXPECT_EQ(state.localTokenFile, "/run/k/local-ui-token");
  EXPECT_EQ(state.lanTokenFile, "/home/ada/.local/share/Kestrova/lan-api-token");
  EXPECT_EQ(state.rootsFile, "/home/ada/.local/share/Kestrova/roots.json");
  EXPECT_EQ(state.logDirectory, "/home/ada/.local/state/Kestrova");

  // Used as given: blanks are part of the folder's name.
  const auto blanks = MenuBarConfiguration::fromEnvironment({{"KESTROVA_MENU_BAR_SUPPORT_DIR", " /srv/k "}}, "/h");
  EXPECT_EQ(blanks.rootsFile, std::filesystem::path(" /srv/k ") / "roots.json");
}

// The tray finds the agent where its stored command line puts it; the port variable still wins.
TEST(MenuBarConfiguration, ThePortComesFromTheStoredRunConfiguration) {
  struct Case {
    const char* name;
    std::optional<std::string> config;  // agent-config.json in the support folder; none: no file
    std::int64_t expected;
  };
  // Wraps the arguments, given as ready-made JSON text, in a run configuration document. Version 1
  // is the one the tray reads; the row with version 2 falls back to the default.
  const auto stored = [](const std::string& arguments, int version = 1) {
    return R"({"version": )" + std::to_string(version) + R"(, "source": "setup", "arguments": [)" + arguments + "]}";
  };
  // An unusable file is never an error. A refused port, an option at the end of the list with no
  // value, a newer version and a document without version or source all give 18783, the same as no
  // file.
  const Case cases[] = {
      {"no run configuration", std::nullopt, 18783},
      {"the setup's port", stored(R"("--run", "--lan-api-port", "19783", "--lan-api-https-port", "19784")"), 19783},
      {"the last one wins, as in the agent", stored(R"("--lan-api-port", "19783", "--lan-api-port", "+20001")"), 20001},
      {"no port option", stored(R"("--run", "--enable-lan-api")"), 18783},
      {"a port the agent refuses", stored(R"("--lan-api-port", "0")"), 18783},
      {"an option without its value", stored(R"("--run", "--lan-api-port")"), 18783},
      {"a newer version", stored(R"("--lan-api-port", "19783")", 2), 18783},
      {"not a run configuration", std::string(R"({"arguments": ["--lan-api-port", "19783"]})"), 18783},
  };
  for (const auto& c : cases) {
    // New folders for each row, so that a file from the row before cannot supply the port.
    testing::TemporaryFolder home;
    if (c.config) home.write(".local/share/Kestrova/agent-config.json", *c.config);
    EXPECT_EQ(MenuBarConfiguration::fromEnvironment({}, home.path().string()).agentHTTPPort, c.expected) << c.name;
    // The support folder variable moves the file that is read.
    testing::TemporaryFolder moved;
    if (c.config) moved.write("agent-config.json", *c.config);
    // The home is one with no file of its own, so a stored port can come from the moved folder
    // alone.
    EXPECT_EQ(MenuBarConfiguration::fromEnvironment({{"KESTROVA_MENU_BAR_SUPPORT_DIR", moved.path().string()}}, "/h")
                  .agentHTTPPort,
              c.expected)
        << c.name;
  }

  testing::TemporaryFolder home;
  home.write(".local/share/Kestrova/agent-config.json", stored(R"("--lan-api-port", "19783")"));
  // Both sources are valid here, and the variable's 8080 wins over the stored 19783.
  EXPECT_EQ(MenuBarConfiguration::fromEnvironment({{"KESTROVA_MENU_BAR_PORT", "8080"}}, home.path().string())
                .agentHTTPPort,
            8080);
  // An invalid variable counts as not set, so the stored 19783 is used and not the default 18783.
  EXPECT_EQ(MenuBarConfiguration::fromEnvironment({{"KESTROVA_MENU_BAR_PORT", "0"}}, home.path().string())
                .agentHTTPPort,
            19783);
}

// An empty variable counts as not set. Any other text is taken as it is, including the blanks
// around it, which are not trimmed.
TEST(MenuBarConfiguration, TheLabelVariableReplacesTheLabelUnlessEmpty) {
  const auto empty = MenuBarConfiguration::fromEnvironment({{"KESTROVA_MENU_BAR_AGENT_LABEL", ""}}, "/home/ada");
  EXPECT_EQ(empty.launchAgentLabel, "com.norrit.tovrel.agent");
  const auto blanks =
      MenuBarConfiguration::fromEnvironment({{"KESTROVA_MENU_BAR_AGENT_LABEL", " my agent "}}, "/home/ada");
  EXPECT_EQ(blanks.launchAgentLabel, " my agent ");
}

}  // namespace menu_bar_configuration_test
}  // namespace kestrova
