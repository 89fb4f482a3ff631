#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "SetupTestSupport.h"
#include "agent/setup/AgentSetup.h"
#include "platform/json/Json.h"
#include "support/SpawnedAgent.h"

namespace kestrova {
namespace agent_setup_spawned_agent_test {

using testing::TemporaryFolder;

// The whole path a user takes: the setup writes agent-config.json, the agent starts from it alone,
// and a client that trusts only the setup's certificate reaches it and is told the same pin.
TEST(SetupThenAgent, TheAgentStartedFromTheStoredConfigurationPresentsTheSetupsIdentity) {
  TemporaryFolder home;
  TemporaryFolder runtime;
  const testing::ScopedEnvironment runtimeVariable("XDG_RUNTIME_DIR", runtime.path().string());
  const auto paths = AgentSetupPaths::make(home.path().string(), std::nullopt, std::nullopt);
  AgentSetupOptions options;
  options.httpPort = testing::freeLoopbackPort();
  options.httpsPort = testing::freeLoopbackPort();
  testing::ScriptedEnroller enroller;
  SpawnCommandRunner runner;
  const AgentSetupResult setup = AgentSetup::ensure(paths, options, "/usr/bin/openssl", enroller.enroller(), runner);

  const std::string password = testing::readFile(paths.p12PasswordFile()).substr(0, 48);
  const auto certificate = home / "cert.pem";
  const CommandResult extracted =
      runner.run(Command{{"openssl", "pkcs12", "-in", paths.p12File().string(), "-nokeys", "-clcerts", "-passin",
                          "env:P12_PASS", "-out", certificate.string()},
                         {{"P12_PASS", password}}});
  ASSERT_TRUE(extracted.succeeded()) << extracted.standardError;
  const auto header = home.write("authorization", "Authorization: Bearer " +
                                                      *AgentSetup::readFirstLine(paths.support / "lan-api-token") + "\n");

  testing::AgentProcess agent({KESTROVA_AGENT_EXECUTABLE, "--run-config", (paths.support / "agent-config.json").string()},
                              home / "agent.log");
  ASSERT_TRUE(agent.started());
  const std::string target = "127.0.0.1:" + std::to_string(options.httpsPort);
  const std::string url = "https://" + target + "/kestrova/v1/status";
  // Any HTTP answer means the handshake passed curl's check against the setup's certificate alone
  // (the answer itself is the authorizer's business).
  Command curl{{"curl", "-sS", "--retry", "60", "--retry-connrefused", "--retry-delay", "1", "--cacert",
                certificate.string(), "-H", "@" + header.string(), "-o", "/dev/null", "-w", "%{http_code}", url}};
  curl.timeLimit = std::chrono::seconds(120);
  const CommandResult fetched = runner.run(curl);
  ASSERT_TRUE(fetched.succeeded()) << fetched.standardError << testing::readFile(home / "agent.log");
  EXPECT_NE(fetched.standardOutput, "000");

  const CommandResult untrusted =
      runner.run(Command{{"curl", "-sS", "-o", "/dev/null", "-H", "@" + header.string(), url}});
  EXPECT_FALSE(untrusted.succeeded());

  // The certificate the agent presents hashes to the setup's pin ...
  Command presented{{"sh", "-c",
                     "openssl s_client -connect \"$1\" </dev/null 2>/dev/null | openssl x509 -outform der | sha256sum",
                     "sh", target}};
  EXPECT_EQ(runner.run(presented).standardOutput.substr(0, 64), setup.certificatePin);

  // ... and the agent reports that pin in its status.
  const auto statusFile = paths.support / "Agent" / "status.json";
  std::string reported;
  for (int attempt = 0; attempt < 120 && reported.find(setup.certificatePin) == std::string::npos; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    reported = testing::readFile(statusFile);
  }
  EXPECT_NE(reported.find("\"tlsCertificateSHA256\" : \"" + setup.certificatePin + "\""), std::string::npos)
      << reported;
}

}  // namespace agent_setup_spawned_agent_test
}  // namespace kestrova
