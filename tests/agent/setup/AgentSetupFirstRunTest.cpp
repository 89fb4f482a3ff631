/*
 * Runs the agent's setup against temporary home folders and checks the files it leaves, the result
 * it returns and what a repeated run does. The fixture tests call ensure() one or more times on
 * the same home, so each call starts from the files of the one before, edited in between where a
 * test needs a special state. A scripted enroller stands in for the relay and a recording runner
 * is handed in for commands; both keep their counts across calls, which is how a test shows that a
 * later run did no new work. Cases that must not see each other's files get a home of their own
 * inside the loop.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "SetupTestSupport.h"
#include "agent/menubar/MenuBarViewModel.h"
#include "agent/setup/AgentRunConfig.h"
#include "agent/setup/AgentSetup.h"
#include "agent/setup/AgentSetupError.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace agent_setup_first_run_test {

using testing::TemporaryFolder;
using Arguments = std::vector<std::string>;

constexpr const char* kRelay = "https://relay.example/base";
const RelayEnrollment kEnrolled{"tun-AAAAAAAAAAAAAAAA", "v1.e30.sig"};

class FirstRunSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.httpPort = 18765;
    options_.httpsPort = 18766;
  }

  // Each call shares the fixture's enroller and runner, so calls and commands add up over a test.
  // The openssl path can be replaced to make the certificate steps fail.
  AgentSetupResult ensure(const std::filesystem::path& openssl = "/usr/bin/openssl") {
    return AgentSetup::ensure(paths_, options_, openssl, enroller_.enroller(), runner_);
  }

  std::string read(const std::filesystem::path& relative) const { return testing::readFile(paths_.support / relative); }

  // The order of these members matters: they are initialised from top to bottom, and
  // runtimeVariable_ and paths_ take their values from the two folders, which must exist by then.
  TemporaryFolder home_;
  TemporaryFolder runtime_;
  testing::ScopedEnvironment runtimeVariable_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  AgentSetupPaths paths_ = AgentSetupPaths::make(home_.path().string(), std::nullopt, std::nullopt);
  AgentSetupOptions options_;
  testing::ScriptedEnroller enroller_;
  testing::RecordingRunner runner_;
};

TEST_F(FirstRunSetup, PreparesAnEmptyHomeAndThenWritesNothing) {
  const AgentSetupResult first = ensure();

  for (const auto& folder : {paths_.support, paths_.support / "Agent", paths_.support / "TLS", paths_.logs}) {
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
  }
  EXPECT_EQ(testing::permissionsOf(paths_.support), 0700u);
  const JsonValue roots = JsonParser::parse(read("roots.json"));
  // Stops the test here when the key is missing, since the next line dereferences the pointer.
  ASSERT_NE(roots.find("roots"), nullptr);
  EXPECT_TRUE(roots.find("roots")->asArray().empty());

  const std::string token = read("lan-api-token");
  // 64 hex digits and a newline make 65. The size is asserted first because the checks below index
  // into the text.
  ASSERT_EQ(token.size(), 65u);
  EXPECT_TRUE(testing::isLowerHex(token.substr(0, 64))) << token;
  EXPECT_EQ(token.back(), '\n');
  const std::string deviceID = read("mac-device-id");
  // "mac-" is 4 characters, then 24 hex digits and a newline: 4 + 24 + 1 = 29. The result carries
  // the same identifier without the newline, hence the 28 below.
  ASSERT_EQ(deviceID.size(), 29u);
  EXPECT_EQ(deviceID.substr(0, 4), "mac-");
  EXPECT_TRUE(testing::isLowerHex(deviceID.substr(4, 24))) << deviceID;
  EXPECT_EQ(first.macDeviceID, deviceID.substr(0, 28));
  EXPECT_TRUE(std::filesystem::is_regular_file(paths_.p12File()));
  EXPECT_TRUE(std::filesystem::is_regular_file(paths_.p12PasswordFile()));
  for (const char* file : {"roots.json", "lan-api-token", "mac-device-id", "agent-config.json"}) {
    EXPECT_EQ(testing::permissionsOf(paths_.support / file), 0600u) << file;
  }

  const AgentRunConfig stored = AgentRunConfig::read(paths_.support / "agent-config.json");
  EXPECT_EQ(stored.version, 1);
  EXPECT_EQ(stored.source, "setup");
  // The stored arguments must be exactly what arguments() builds from the device identifier and
  // certificate pin of this result, so the file and the returned values cannot drift apart.
  EXPECT_EQ(stored.arguments, AgentSetup::arguments(paths_, options_, first.macDeviceID, first.certificatePin));
  EXPECT_EQ(first.config, stored);
  EXPECT_TRUE(first.configChanged);
  EXPECT_FALSE(first.relayConfigured);
  EXPECT_FALSE(first.migratedFromLaunchAgent);
  EXPECT_EQ(enroller_.calls, 0);

  // Taken after the first run, so that any file the second run adds, drops or alters shows up as a
  // difference. The command count does the same for started tools.
  const auto before = testing::snapshotOf(home_.path());
  const std::size_t commandsBefore = runner_.commands().size();
  AgentSetupResult second = ensure();
  EXPECT_EQ(testing::snapshotOf(home_.path()), before);
  EXPECT_EQ(runner_.commands().size(), commandsBefore);
  EXPECT_FALSE(second.configChanged);
  // The flag is the one field that should differ between the runs. Setting it by hand lets the
  // next line compare everything else in a single step.
  second.configChanged = true;
  EXPECT_EQ(second, first);
}

TEST_F(FirstRunSetup, AppendsTheRelayBlockOnceEnrolmentSucceeds) {
  options_.relayBaseURL = kRelay;
  // The first attempt gets no enrolment and the second gets one. A refusal must not end the setup:
  // it still writes a configuration, only without the relay.
  enroller_.answers = {std::nullopt, kEnrolled};

  const AgentSetupResult refused = ensure();
  EXPECT_TRUE(refused.configChanged);
  EXPECT_FALSE(refused.relayConfigured);
  const Arguments withoutRelay = refused.config.arguments;

  const AgentSetupResult enrolled = ensure();
  EXPECT_TRUE(enrolled.configChanged);
  EXPECT_TRUE(enrolled.relayConfigured);
  EXPECT_EQ(enroller_.lastDeviceID, enrolled.macDeviceID);
  // Enrolment may only add to the end: the arguments written without the relay stay as they were,
  // in the same order.
  Arguments expected = withoutRelay;
  const auto relay = AgentSetup::relayArguments(paths_, kRelay, kEnrolled.tunnelID, enrolled.macDeviceID);
  expected.insert(expected.end(), relay.begin(), relay.end());
  EXPECT_EQ(enrolled.config.arguments, expected);
  EXPECT_EQ(AgentRunConfig::read(paths_.support / "agent-config.json").arguments, expected);

  const AgentSetupResult again = ensure();
  EXPECT_FALSE(again.configChanged);
  EXPECT_EQ(again.config.arguments, expected);
  // Three runs but two enrolments: once the relay is configured, a further run does not ask again.
  EXPECT_EQ(enroller_.calls, 2);
}

TEST_F(FirstRunSetup, EnrolsOnTheFirstCallWhenTheRelayAnswers) {
  options_.relayBaseURL = kRelay;
  enroller_.answers = {kEnrolled};
  const AgentSetupResult result = ensure();
  EXPECT_TRUE(result.relayConfigured);
  const Arguments& arguments = result.config.arguments;
  // 32 arguments without a relay and 13 for it, 45 in all. This has to be an assertion, because
  // end() - 13 below is undefined on a shorter vector.
  ASSERT_EQ(arguments.size(), 32u + 13u);
  EXPECT_EQ(Arguments(arguments.end() - 13, arguments.end()),
            AgentSetup::relayArguments(paths_, kRelay, kEnrolled.tunnelID, result.macDeviceID));
  EXPECT_EQ(read("relay/tunnel-id"), kEnrolled.tunnelID + "\n");
}

// Every relay request of the setup (and the name lookup before it) goes through the enroller, so
// an enroller never called means nothing left the machine for a relay.
TEST_F(FirstRunSetup, TheTraysOptionsContactNoRelayUnlessOneIsNamed) {
  testing::ScopedEnvironment noRelay{AgentSetupOptions::relayBaseURLVariable, ""};
  // Replaces the fixture's options as a whole, including the ports from SetUp.
  options_ = MenuBarViewModel::setupOptions();
  EXPECT_EQ(options_.relayBaseURL, std::nullopt);
  const AgentSetupResult fresh = ensure();
  EXPECT_FALSE(fresh.relayConfigured);
  EXPECT_EQ(std::count(fresh.config.arguments.begin(), fresh.config.arguments.end(), "--enable-relay-bridge"), 0);
  EXPECT_FALSE(std::filesystem::exists(paths_.support / "relay"));

  // What an earlier tray passed: the placeholder counts as no relay, also on a repair.
  options_.relayBaseURL = AgentSetupOptions::placeholderRelayBaseURL;
  EXPECT_FALSE(ensure().configChanged);
  // With the stored configuration gone, the next run has to build one anew, so the placeholder is
  // also tested on that path and not just where an existing file is kept.
  std::filesystem::remove(paths_.support / "agent-config.json");
  EXPECT_FALSE(ensure().relayConfigured);
  EXPECT_EQ(enroller_.calls, 0);
  EXPECT_FALSE(std::filesystem::exists(paths_.support / "relay"));

  // A relay named in the environment is enrolled with on the next install, once.
  testing::ScopedEnvironment named{AgentSetupOptions::relayBaseURLVariable, kRelay};
  // The options hold the value from when they were built, so they are built again now that the
  // variable names a relay.
  options_ = MenuBarViewModel::setupOptions();
  enroller_.answers = {kEnrolled};
  const AgentSetupResult enrolled = ensure();
  EXPECT_TRUE(enrolled.configChanged);
  EXPECT_TRUE(enrolled.relayConfigured);
  EXPECT_EQ(enroller_.calls, 1);
}

TEST_F(FirstRunSetup, TakesOverAScriptAgentAndLeavesItsConfigurationAlone) {
  home_.write("Library/LaunchAgents/com.norrit.tovrel.agent.plist",
              "<plist version=\"1.0\"><dict><key>ProgramArguments</key><array><string>/opt/agent</string>"
              "<string>--run</string><string>--lan-api-port</string><string>1</string></array></dict></plist>");
  // A relay is named and would answer, so the zero calls at the end show that a migrated
  // configuration is left without one, not that there was nothing to ask.
  options_.relayBaseURL = kRelay;
  enroller_.answers = {kEnrolled};

  const AgentSetupResult migrated = ensure();
  // The first of the four strings in the property list is the program's path and is dropped; the
  // other three are taken over in order.
  EXPECT_EQ(migrated.config.arguments, (Arguments{"--run", "--lan-api-port", "1"}));
  EXPECT_EQ(migrated.config.source, "migrated-launch-agent");
  EXPECT_TRUE(migrated.migratedFromLaunchAgent);
  EXPECT_TRUE(migrated.configChanged);
  EXPECT_FALSE(migrated.relayConfigured);

  const AgentSetupResult later = ensure();
  EXPECT_FALSE(later.configChanged);
  // Still true on a run that changed nothing: the flag tells where the configuration came from,
  // not what this call did.
  EXPECT_TRUE(later.migratedFromLaunchAgent);
  EXPECT_EQ(later.config, migrated.config);
  EXPECT_EQ(enroller_.calls, 0);
}

TEST_F(FirstRunSetup, ReplacesAConfigurationItCannotUse) {
  const struct {
    const char* name;
    const char* contents;
  } cases[] = {
      {"newer version", R"({"version": 2, "arguments": ["--run"], "source": "setup"})"},
      {"no source", R"({"version": 1, "arguments": ["--run"]})"},
      {"not JSON", "{"},
  };
  for (const auto& c : cases) {
    // A fresh home for each case, so a configuration repaired in one case cannot satisfy the next.
    TemporaryFolder home;
    const auto paths = AgentSetupPaths::make(home.path().string(), std::nullopt, std::nullopt);
    home.write(".local/share/Kestrova/agent-config.json", c.contents);
    const AgentSetupResult result = AgentSetup::ensure(paths, options_, "/usr/bin/openssl", enroller_.enroller(), runner_);
    EXPECT_TRUE(result.configChanged) << c.name;
    EXPECT_EQ(result.config.version, 1) << c.name;
    EXPECT_EQ(result.config.source, "setup") << c.name;
    EXPECT_EQ(AgentRunConfig::read(paths.support / "agent-config.json"), result.config) << c.name;
  }
}

TEST_F(FirstRunSetup, KeepsUsableFilesAndRemakesBlankOnes) {
  // An existing roots file is kept without being parsed, and an identifier with blanks around it
  // is kept without being tidied.
  home_.write(".local/share/Kestrova/roots.json", "not even JSON");
  home_.write(".local/share/Kestrova/mac-device-id", "  \n mac-kept\n\n");
  ensure();
  EXPECT_EQ(read("roots.json"), "not even JSON");
  EXPECT_EQ(read("mac-device-id"), "  \n mac-kept\n\n");
  // The table below points into this string, which therefore has to outlive the loop.
  const std::string token = read("lan-api-token");

  // A token file whose first line is blank would lock every client out: it is made anew. One
  // that reads is kept byte for byte.
  const struct {
    const char* contents;
    // Leading empty lines do not count against a token, so "\n\nabc  \n" is kept, while a first
    // line of only a space and a tab makes the file blank even with text after it.
    bool kept;
  } tokens[] = {{"", false}, {" \t\nsecond-line\n", false}, {"\n\nabc  \n", true}, {token.c_str(), true}};
  for (const auto& c : tokens) {
    home_.write(".local/share/Kestrova/lan-api-token", c.contents);
    ensure();
    const std::string now = read("lan-api-token");
    if (c.kept) {
      EXPECT_EQ(now, c.contents);
    } else {
      EXPECT_EQ(now.size(), 65u) << c.contents;
      EXPECT_TRUE(testing::isLowerHex(now.substr(0, 64))) << now;
    }
  }

  home_.write(".local/share/Kestrova/mac-device-id", " \t\n");
  const AgentSetupResult renewed = ensure();
  EXPECT_EQ(renewed.macDeviceID.size(), 28u);
  EXPECT_EQ(read("mac-device-id"), renewed.macDeviceID + "\n");
}

// Only the returned value is trimmed at both ends; a line break inside stays, so "a\nb\n" gives
// "a\nb". The last case has non-ASCII bytes at each end, so stripping ASCII blanks alone would not
// pass.
TEST(AgentSetupDeviceID, TrimsTheEndsOnly) {
  TemporaryFolder home;
  const auto paths = AgentSetupPaths::make(home.path().string(), std::nullopt, std::nullopt);
  const struct {
    const char* contents;
    const char* expected;
  } cases[] = {
      {"mac-1\n", "mac-1"},
      {"\n  mac-2 \t\r\n", "mac-2"},
      {"a\nb\n", "a\nb"},
      {"\xE2\x80\xA8 mac-3\xC2\xA0\n", "mac-3"},
  };
  for (const auto& c : cases) {
    home.write(".local/share/Kestrova/mac-device-id", c.contents);
    EXPECT_EQ(AgentSetup::ensureMacDeviceID(paths), c.expected) << c.contents;
  }
}

TEST_F(FirstRunSetup, AFailingOpensslStepEndsTheSetupNamingIt) {
  const struct {
    const char* subcommand;
    const char* step;
  } cases[] = {{"ecparam", "key"}, {"req", "certificate"}, {"pkcs12", "bundle"}};
  for (const auto& c : cases) {
    TemporaryFolder home;
    const auto paths = AgentSetupPaths::make(home.path().string(), std::nullopt, std::nullopt);
    // The script fails for one subcommand and hands every other call to the real tool. With "req",
    // for example, the key is made for real and the setup stops at the certificate.
    const auto fake = testing::writeScript(home, "bin/openssl",
                                           std::string("[ \"$1\" = ") + c.subcommand +
                                               " ] && exit 1\nexec /usr/bin/openssl \"$@\"\n");
    try {
      AgentSetup::ensure(paths, options_, fake, enroller_.enroller(), runner_);
      ADD_FAILURE() << c.step << " did not fail";
    } catch (const AgentSetupError& error) {
      EXPECT_EQ(error, AgentSetupError::opensslFailed(c.step));
      EXPECT_EQ(std::string(error.what()), std::string("Could not create the security certificate (") + c.step + ").");
    }
    // The token, the device identifier and the roots do not depend on the certificate, so they are
    // there after a failure. The identity files and the run configuration, which needs the pin,
    // must not be.
    EXPECT_TRUE(std::filesystem::exists(paths.support / "lan-api-token")) << c.step;
    EXPECT_TRUE(std::filesystem::exists(paths.support / "mac-device-id")) << c.step;
    EXPECT_TRUE(std::filesystem::exists(paths.support / "roots.json")) << c.step;
    EXPECT_FALSE(std::filesystem::exists(paths.p12File())) << c.step;
    EXPECT_FALSE(std::filesystem::exists(paths.p12PasswordFile())) << c.step;
    EXPECT_FALSE(std::filesystem::exists(paths.support / "agent-config.json")) << c.step;
    EXPECT_TRUE(std::filesystem::is_empty(runtime_.path())) << c.step << ": the key's folder was left behind";
  }
  try {
    // When the tool cannot be started at all, the error names the first step that needs it, the
    // key.
    ensure(home_ / "no-such-openssl");
    ADD_FAILURE() << "a missing openssl did not fail";
  } catch (const AgentSetupError& error) {
    EXPECT_EQ(error, AgentSetupError::opensslFailed("key"));
  }
  EXPECT_TRUE(std::filesystem::is_empty(runtime_.path()));
}

}  // namespace agent_setup_first_run_test
}  // namespace kestrova
