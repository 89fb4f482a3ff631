/*
 * Exercises the relay side of the setup: when it enrols, which answers it stores, and how it
 * recovers from a revoked tunnel. Fixture tests take their answers from a scripted enroller and
 * count its calls, while the others send real HTTP requests to a local RelayStandIn and read back
 * its tally. The state under test is a few one-line files in the relay folder plus
 * agent-config.json. Recovery needs both: an enrolment first, then a configuration naming that
 * tunnel.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "SetupTestSupport.h"
#include "agent/setup/AgentRunConfig.h"
#include "agent/setup/AgentService.h"
#include "agent/setup/AgentSetup.h"
#include "agent/setup/AgentSetupError.h"
#include "core/relay/RelayStandIn.h"
#include "platform/encoding/Base64.h"
#include "platform/json/Json.h"
#include "platform/net/URLError.h"

namespace kestrova {
namespace agent_setup_relay_test {

using testing::TemporaryFolder;

// Handed to the setup as the current time, so expiry cases can sit exactly on the boundary without
// depending on the clock.
constexpr std::int64_t kNow = 1'800'000'000;
// Both parts fit the patterns the setup checks, so this enrolment is stored whenever the scripted
// enroller hands it out.
const RelayEnrollment kFresh{"tun-NEWNEWNEWNEWNEWNEW", "v1.bmV3.sig"};

// Builds a token of three parts joined by dots, with the JSON claims as URL-safe Base64 in the
// middle. The last part is fixed text, because the cases below depend only on the "exp" claim.
std::string relayToken(std::int64_t expiresAt) {
  const std::string claims = R"({"scope":"enroll","tunnelID":"t","targetDeviceID":"mac-1","iat":1,"exp":)" +
                             std::to_string(expiresAt) + "}";
  return "v1." + Base64::encodeURL(ByteView(reinterpret_cast<const std::uint8_t*>(claims.data()), claims.size())) +
         ".sig";
}

std::string post(const testing::RelayStandIn& relay, const std::string& target) {
  return testing::httpExchange(relay.port(), "POST " + target +
                                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: "
                                                 "close\r\n\r\n");
}

JsonValue enrolments(const testing::RelayStandIn& relay) {
  return JsonParser::parse(testing::bodyOf(testing::get(relay.port(), "/control/enrollments")));
}

// Runs ensureRelayEnrollment with a fixed URL, device and time. Table tests replace paths_ and
// enroller_ for each case, so that neither stored files nor the call count carry over to the next
// one.
class RelayEnrolment : public ::testing::Test {
 protected:
  std::optional<std::string> ensure(const std::optional<std::string>& revoked = std::nullopt) {
    return AgentSetup::ensureRelayEnrollment(paths_, "https://relay.example/", "mac-1", enroller_.enroller(),
                                             dates::fromWholeSeconds(kNow), revoked);
  }
  // writePrivate creates missing folders, so a case can store a file in a home that is still
  // empty.
  void store(const char* file, const std::string& line) { AgentSetup::writePrivate(line + "\n", paths_.support / "relay" / file); }
  bool exists(const char* file) const { return std::filesystem::exists(paths_.support / "relay" / file); }

  // Must stay above paths_: members are initialised in the order of declaration, and paths_ is
  // computed from this folder's path.
  TemporaryFolder home_;
  AgentSetupPaths paths_ = AgentSetupPaths::make(home_.path().string(), std::nullopt, std::nullopt);
  testing::ScriptedEnroller enroller_{{kFresh}};
};

// A bridge token is enough to keep the stored tunnel. Without one, the enrolment token has to be
// readable and unexpired. A revoked ID overrides both, but only if it equals the stored one.
TEST_F(RelayEnrolment, EnrolsOnlyWhenTheStoredEnrolmentCannotServe) {
  const std::string stored = "tun-OLDOLDOLDOLDOLDOLD";
  // The expiry has to lie strictly after the current time: a token for kNow + 1 still serves, one
  // for kNow already leads to a new enrolment.
  const struct {
    const char* name;
    bool bridgeToken;
    std::optional<std::string> enrollToken;
    std::optional<std::string> revoked;
    bool enrols;
  } cases[] = {
      {"bridge token, enrolment token expired", true, relayToken(kNow - 100), std::nullopt, false},
      {"no bridge token, enrolment token valid one more second", false, relayToken(kNow + 1), std::nullopt, false},
      {"no bridge token, enrolment token expiring now", false, relayToken(kNow), std::nullopt, true},
      {"no bridge token, enrolment token unreadable", false, "v1.!!.sig", std::nullopt, true},
      {"no bridge token, no enrolment token", false, std::nullopt, std::nullopt, true},
      {"stored tunnel revoked despite a bridge token", true, relayToken(kNow + 100), stored, true},
      {"another tunnel revoked", true, std::nullopt, "tun-XXXXXXXXXXXXXXXX", false},
  };
  for (const auto& c : cases) {
    TemporaryFolder home;
    paths_ = AgentSetupPaths::make(home.path().string(), std::nullopt, std::nullopt);
    // The assignment also starts the call count at zero again, which the check for exactly 0 or 1
    // calls relies on.
    enroller_ = {{kFresh}};
    store("tunnel-id", stored);
    if (c.bridgeToken) store("bridge-token", "bridge");
    if (c.enrollToken) store("enroll-token", *c.enrollToken);

    const auto result = ensure(c.revoked);
    EXPECT_EQ(enroller_.calls, c.enrols ? 1 : 0) << c.name;
    EXPECT_EQ(result, c.enrols ? kFresh.tunnelID : stored) << c.name;
    // The old bridge token has to go along with the old tunnel. The first case shows that a bridge
    // token alone makes an enrolment count as usable, so a leftover would vouch for a tunnel it
    // was not issued for.
    if (c.enrols) {
      EXPECT_EQ(testing::readFile(paths_.relayTunnelIDFile()), kFresh.tunnelID + "\n") << c.name;
      EXPECT_EQ(testing::readFile(paths_.relayEnrollTokenFile()), kFresh.enrollToken + "\n") << c.name;
      EXPECT_FALSE(exists("bridge-token")) << c.name;
      EXPECT_EQ(testing::permissionsOf(paths_.relayTunnelIDFile()), 0600u) << c.name;
    }
  }
}

// A tunnel ID needs 16 to 64 characters; letters, '-' and '_' pass, while '.' and '/' do not. A
// token may have up to 4096 characters and may contain dots, but no slash or blank. One bad value
// is enough to refuse the pair, so neither file is written.
TEST_F(RelayEnrolment, RefusesValuesOutsideTheirPatternsAndWritesNothing) {
  const struct {
    std::string tunnelID;
    std::string token;
    bool accepted;
  } cases[] = {
      {std::string(15, 'a'), "token", false},
      {std::string(16, 'a'), "token", true},
      {std::string(64, 'Z'), "token", true},
      {std::string(65, 'a'), "token", false},
      {"tun-aaaaaaaaaaaa.b", "token", false},
      {"tun-aaaaaaaaaaaa/b", "token", false},
      {"tun_aaaa-aaaaaaaaaa", "v1.a-b_c.d", true},
      {"tun-aaaaaaaaaaaaaaa", "to/ken", false},
      {"tun-aaaaaaaaaaaaaaa", std::string(4096, 't'), true},
      {"tun-aaaaaaaaaaaaaaa", std::string(4097, 't'), false},
      {"tun-aaaaaaaaaaaaaaa", "tok en", false},
  };
  for (const auto& c : cases) {
    TemporaryFolder home;
    paths_ = AgentSetupPaths::make(home.path().string(), std::nullopt, std::nullopt);
    enroller_ = {{RelayEnrollment{c.tunnelID, c.token}}};
    // No tunnel ID is stored, so this bridge token does not prevent the enrolment and the answer
    // gets checked. Afterwards it shows whether a refused answer left the earlier files alone: it
    // is removed only when the new pair is accepted.
    store("bridge-token", "old bridge");
    const auto result = ensure();
    EXPECT_EQ(result.has_value(), c.accepted) << c.tunnelID << " " << c.token.size();
    EXPECT_EQ(exists("tunnel-id"), c.accepted) << c.tunnelID;
    EXPECT_EQ(exists("enroll-token"), c.accepted) << c.tunnelID;
    EXPECT_EQ(exists("bridge-token"), !c.accepted) << c.tunnelID;
  }

  TemporaryFolder home;
  paths_ = AgentSetupPaths::make(home.path().string(), std::nullopt, std::nullopt);
  // An enroller that yields no enrolment ends like a refused answer, with no result and no tunnel
  // file.
  enroller_ = {{std::nullopt}};
  EXPECT_EQ(ensure(), std::nullopt);
  EXPECT_FALSE(exists("tunnel-id"));
}

// The enrol path goes between the base path and the query, and a final slash is not doubled:
// "/a/?k=v" becomes "/a/v2/enroll?k=v".
TEST(RelayEnroller, AppendsTheEnrolPathToTheBaseURL) {
  const struct {
    const char* base;
    const char* expected;
  } cases[] = {
      {"https://relay.example", "https://relay.example/v2/enroll"},
      {"https://relay.example/", "https://relay.example/v2/enroll"},
      {"https://relay.example/a/b", "https://relay.example/a/b/v2/enroll"},
      {"https://relay.example:8443/a/?k=v", "https://relay.example:8443/a/v2/enroll?k=v"},
  };
  for (const auto& c : cases) EXPECT_EQ(RelayEnroller::enrollURL(c.base), c.expected) << c.base;
  EXPECT_THROW(RelayEnroller::enrollURL("no url"), AgentSetupError);
}

// Each case sends two requests, one straight through the live enroller and one through the setup.
// The enroller reports a bad answer by throwing; the setup turns the same failure into an empty
// result and stores nothing.
TEST(RelayEnroller, AcceptsOnlyAWellFormedCreatedAnswer) {
  testing::RelayStandIn relay({"--base", "/relay"});
  const std::string base = relay.url("/relay");
  const struct {
    const char* answer;
    // The HTTP status the error carries. A 200 is refused although it signals success, and a 201
    // is refused when its body is not usable.
    std::optional<std::int64_t> refusedWith;  // nothing: enrolled
    bool storedByTheSetup;
  } cases[] = {
      {"created", std::nullopt, true},
      {"ok", 200, false},
      {"array", 201, false},
      {"empty-id", 201, false},
      {"short-id", std::nullopt, false},  // the answer is read, the identifier refused afterwards
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    ASSERT_EQ(testing::statusOf(post(relay, std::string("/control/enroll?answer=") + c.answer)), 200);
    try {
      const RelayEnrollment enrollment = RelayEnroller::live().enroll(base, "mac-0123");
      EXPECT_FALSE(c.refusedWith);
      EXPECT_FALSE(enrollment.enrollToken.empty());
    } catch (const AgentSetupError& error) {
      // Has to be an ASSERT, since the next line dereferences refusedWith, which is empty in the
      // rows that expect an enrolment.
      ASSERT_TRUE(c.refusedWith) << error.what();
      EXPECT_EQ(error, AgentSetupError::relayEnrollmentFailed(*c.refusedWith));
    }

    // An empty home holds no enrolment to reuse, so the setup has to ask the relay again.
    TemporaryFolder home;
    const auto paths = AgentSetupPaths::make(home.path().string(), std::nullopt, std::nullopt);
    const auto tunnelID = AgentSetup::ensureRelayEnrollment(paths, base, "mac-0123", RelayEnroller::live(),
                                                            dates::fromWholeSeconds(kNow), std::nullopt);
    EXPECT_EQ(tunnelID.has_value(), c.storedByTheSetup);
    EXPECT_EQ(std::filesystem::exists(paths.relayTunnelIDFile()), c.storedByTheSetup);
    EXPECT_EQ(std::filesystem::exists(paths.relayEnrollTokenFile()), c.storedByTheSetup);
    if (tunnelID) {
      EXPECT_EQ(tunnelID->size(), 20u);
      EXPECT_EQ(testing::readFile(paths.relayTunnelIDFile()), *tunnelID + "\n");
    }
  }
  const JsonValue seen = enrolments(relay);
  // Five cases with two requests each make ten, so a refused answer is not retried.
  EXPECT_EQ(seen.find("count")->asInteger(), 10);
  EXPECT_EQ(seen.find("lastTargetDeviceID")->asString(), "mac-0123");
  EXPECT_EQ(seen.find("lastContentType")->asString(), "application/json");
}

TEST(RelayEnroller, ReportsATransportFailureAsIs) {
  const std::uint16_t closedPort = [] {
    testing::RelayStandIn relay({});
    return static_cast<std::uint16_t>(relay.port());
  }();
  // A failed connection arrives as URLError, not wrapped in AgentSetupError, so a direct caller of
  // enroll has to expect both types.
  EXPECT_THROW(RelayEnroller::live().enroll("http://127.0.0.1:" + std::to_string(closedPort) + "/", "mac-1"), URLError);
}

// The delay of 700 ms holds the first request open while the second process starts. If the two did
// not exclude each other, both would find no stored enrolment and the relay would count two
// requests.
TEST(RelayEnrolmentRace, TwoProcessesMakeOneRequestAndAgree) {
  testing::RelayStandIn relay({});
  ASSERT_EQ(testing::statusOf(post(relay, "/control/enroll?answer=created&delayMs=700")), 200);
  TemporaryFolder home;
  const auto paths = AgentSetupPaths::make(home.path().string(), std::nullopt, std::nullopt);

  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child has to leave through _exit. Returning would run the destructors of its copies of
    // `home` and `relay`, which the parent still uses, and would carry on with the test run in a
    // second process.
    if (pid == 0) {
      const auto tunnelID = AgentSetup::ensureRelayEnrollment(paths, relay.url("/"), "mac-race", RelayEnroller::live(),
                                                              dates::fromWholeSeconds(kNow), std::nullopt);
      // Memory is not shared after the fork, so each child reports its result in a file of its
      // own.
      AgentSetup::writePrivate(tunnelID.value_or("none"), home / ("result-" + std::to_string(child)));
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    // Both children must have ended before their result files and the relay's count are read.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(enrolments(relay).find("count")->asInteger(), 1);
  // The fallback differs from the children's "none", so a run in which nobody enrolled cannot pass
  // as agreement.
  const std::string stored = AgentSetup::readFirstLine(paths.relayTunnelIDFile()).value_or("missing");
  EXPECT_EQ(testing::readFile(home / "result-0"), stored);
  EXPECT_EQ(testing::readFile(home / "result-1"), stored);
}

// A configuration as the setup writes it, with the relay block for `tunnelID`.
AgentRunConfig setupConfig(const AgentSetupPaths& paths, const std::string& relayURL, const std::string& tunnelID) {
  AgentSetupOptions options;
  // The ports only fill the command line; no agent is started from this configuration.
  options.httpPort = 1;
  options.httpsPort = 2;
  AgentRunConfig config;
  config.source = "setup";
  config.arguments = AgentSetup::arguments(paths, options, "mac-1", "pin");
  const auto relay = AgentSetup::relayArguments(paths, relayURL, tunnelID, "mac-1");
  config.arguments.insert(config.arguments.end(), relay.begin(), relay.end());
  config.arguments.push_back("--lan-api-public-endpoint");
  config.arguments.push_back(tunnelID);  // the same text elsewhere must stay as it is
  return config;
}

// Recovery acts only on a configuration that the setup wrote, in a version it knows, with a usable
// relay URL and the running tunnel as the flag's value. Each row breaks one of these conditions in
// an otherwise renewable configuration.
TEST_F(RelayEnrolment, RecoveryLeavesForeignOrStaleConfigurationsAlone) {
  const std::string running = "tun-RUNRUNRUNRUNRUNRUN";
  const struct {
    const char* name;
    // Edits the argument list in place; `find(...) + 1` addresses the value that follows a flag.
    // The last row leaves a flag with no value behind it, where reading on would run past the end.
    void (*change)(AgentRunConfig&);
    std::string runningTunnelID;
  } cases[] = {
      {"migrated", [](AgentRunConfig& config) { config.source = "migrated-launch-agent"; }, running},
      {"another tunnel running", [](AgentRunConfig&) {}, "tun-OTHEROTHEROTHER1"},
      {"newer version", [](AgentRunConfig& config) { config.version = 2; }, running},
      {"base URL not a URL",
       [](AgentRunConfig& config) {
         *(std::find(config.arguments.begin(), config.arguments.end(), "--relay-bridge-base-url") + 1) = "not a url";
       },
       running},
      {"the placeholder relay of earlier setups",
       [](AgentRunConfig& config) {
         *(std::find(config.arguments.begin(), config.arguments.end(), "--relay-bridge-base-url") + 1) =
             AgentSetupOptions::placeholderRelayBaseURL;
       },
       running},
      {"tunnel flag last",
       [](AgentRunConfig& config) { config.arguments = {"--run", "--relay-bridge-tunnel-id"}; }, running},
  };
  for (const auto& c : cases) {
    AgentRunConfig config = setupConfig(paths_, "https://relay.example/", running);
    c.change(config);
    const auto file = paths_.support / "agent-config.json";
    config.write(file);
    const std::string before = testing::readFile(file);
    // A good answer is ready, so a wrongly attempted recovery would succeed and show up in the
    // call count and the file.
    enroller_ = {{kFresh}};
    EXPECT_EQ(AgentSetup::recoverRevokedRelay(paths_, c.runningTunnelID, enroller_.enroller(), dates::fromWholeSeconds(kNow)),
              std::nullopt)
        << c.name;
    EXPECT_EQ(enroller_.calls, 0) << c.name;
    EXPECT_EQ(testing::readFile(file), before) << c.name;
  }
}

// Records systemctl's argument vectors and answers 0.
class ServiceManagerDouble final : public CommandRunner {
 public:
  CommandResult run(const Command& command) override {
    calls.push_back(command.arguments);
    return CommandResult{0, 0, false, {}, {}};
  }
  std::vector<std::vector<std::string>> calls;
};

// Follows a revocation from the first enrolment through the renewed configuration to the restart
// command.
TEST(RelayRecovery, ARevokedTunnelIsReplacedInTheConfigurationAndTheServiceRestarted) {
  testing::RelayStandIn relay({});
  TemporaryFolder home;
  const auto paths = AgentSetupPaths::make(home.path().string(), std::nullopt, std::nullopt);
  const std::string relayURL = relay.url("/");
  const auto first = AgentSetup::ensureRelayEnrollment(paths, relayURL, "mac-1", RelayEnroller::live(),
                                                       dates::fromWholeSeconds(kNow), std::nullopt);
  ASSERT_TRUE(first);
  // With this file present the stored enrolment would normally count as usable, so recovery has to
  // set that aside for the revoked tunnel.
  AgentSetup::writePrivate("minted bridge token\n", paths.relayBridgeTokenFile());
  const auto file = paths.support / "agent-config.json";
  setupConfig(paths, relayURL, *first).write(file);
  const std::string before = testing::readFile(file);

  const auto renewed = AgentSetup::recoverRevokedRelay(paths, *first, RelayEnroller::live(), dates::fromWholeSeconds(kNow));
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, *first);
  // One request for the first enrolment and one for the renewal.
  EXPECT_EQ(enrolments(relay).find("count")->asInteger(), 2);
  // Recovery is given neither a device ID nor a relay URL, so both have to come from what was
  // stored.
  EXPECT_EQ(enrolments(relay).find("lastTargetDeviceID")->asString(), "mac-1");
  EXPECT_FALSE(std::filesystem::exists(paths.relayBridgeTokenFile()));
  EXPECT_EQ(AgentSetup::readFirstLine(paths.relayTunnelIDFile()), renewed);

  // Only the value after "--relay-bridge-tunnel-id" changed, byte for byte.
  std::string expected = before;
  // Includes the line break and indentation of the written JSON, so a change of that layout breaks
  // this search. The flag is part of the text because the same ID also stands after
  // "--lan-api-public-endpoint".
  const std::string flagLine = "\"--relay-bridge-tunnel-id\",\n    \"";
  const auto at = expected.find(flagLine + *first);
  ASSERT_NE(at, std::string::npos) << before;
  // Skips the flag and the opening quote, so only the ID itself is replaced.
  expected.replace(at + flagLine.size(), first->size(), *renewed);
  EXPECT_EQ(testing::readFile(file), expected);

  ServiceManagerDouble manager;
  AgentService::Systemd systemd;
  // Takes the address of `manager`, which therefore has to outlive the restart.
  systemd.runner = &manager;
  EXPECT_EQ(AgentService::restart(systemd), 0);
  EXPECT_EQ(manager.calls,
            (std::vector<std::vector<std::string>>{{"systemctl", "--user", "restart", "kestrova-agent.service"}}));

  // The recovered configuration names the new tunnel now; the old one is no longer running.
  EXPECT_EQ(AgentSetup::recoverRevokedRelay(paths, *first, RelayEnroller::live(), dates::fromWholeSeconds(kNow)), std::nullopt);
  EXPECT_EQ(enrolments(relay).find("count")->asInteger(), 2);
}

}  // namespace agent_setup_relay_test
}  // namespace kestrova
