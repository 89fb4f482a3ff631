/*
 * Checks how the LAN API service starts, refuses to start, restarts and reports on itself. The
 * fixture parses a minimal command line, lets a test change the resulting configuration and builds
 * a service from it; start() then either leaves a running server or throws and leaves none. The
 * tests look at the outcome through server(), status(), the key file in the state folder, the
 * logged lines and requests over loopback. Services made in one test share one state folder, which
 * is what lets a restart find its earlier key. The last test builds its own service, because it
 * needs a served root and a disk that can refuse writes.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "support/FullDiskSQLite.h"
#include "support/TemporaryFolder.h"
#include "agent/common/AgentError.h"
#include "agent/pairing/AgentLocalOverviewPayload.h"
#include "agent/runtime/AgentLanAPIService.h"
#include "agent/server/LanServerTestSupport.h"
#include "core/transport/MacIdentityKeyStore.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"
#include "platform/time/Clock.h"

namespace kestrova {
namespace agent_lan_api_service_test {

using testing::TemporaryFolder;

std::string exchange(std::uint16_t port, const std::string& request) {
  return testing::exchangeOverLoopback(port, request);
}

struct LanAPIServiceTest : ::testing::Test {
  TemporaryFolder folder;
  std::vector<std::string> logged;
  // `logged` is declared first and so outlives this logger, whose sink appends to it.
  AgentLogLimiter logger{60, [this](const std::string& line) { logged.push_back(line); }};

  // The LAN API on 127.0.0.1, port chosen by the system, with its state in the temporary folder.
  AgentConfiguration configuration(const std::vector<std::string>& extra = {}) const {
    // These options alone do not let start() succeed: it also wants a bearer token, or a registry
    // with bearer refused.
    std::vector<std::string> arguments = {"--state-dir", (folder / "Agent").string(), "--enable-lan-api",
                                          "--lan-api-host", "127.0.0.1"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    auto parsed = AgentConfiguration::parse(arguments, AgentConfiguration::Defaults{folder / "support", DeviceID("mac-test")});
    parsed.lanAPIPort = 0;  // the option refuses 0; the system chooses the port
    return parsed;
  }

  // Takes the settings by value, so a test can go on using its own copy. The service gets no
  // roots, as the tests that use it only look at start-up and the status route.
  std::unique_ptr<AgentLanAPIService> service(AgentConfiguration settings) {
    AgentLanAPIServiceInputs inputs;
    inputs.selectedRoots = [] { return std::vector<std::string>(); };
    inputs.activeRoots = [] { return std::vector<std::string>(); };
    return std::make_unique<AgentLanAPIService>(std::move(settings), logger, SystemClock::shared(), inputs);
  }

  // Its presence tells the start-up test how far a failed start() got before it threw.
  std::filesystem::path identityFile() const { return folder / "Agent" / MacIdentityKeyStore::defaultFileName; }
};

// Each case begins with the minimal configuration, changes a few settings and names the option
// start() must complain about. Where several are missing, the order of the checks decides: first
// the token, then the TLS settings, then the sealing settings.
TEST_F(LanAPIServiceTest, StartUpNamesTheFirstMissingOption) {
  struct Case {
    const char* name;
    std::function<void(AgentConfiguration&)> adjust;
    std::optional<std::string> missing;  // none: start-up succeeds
    // The token is checked before the identity key is written, so the cases that fail over the
    // token leave no key file. The later checks run once the file exists. Cases that succeed do
    // not look at this value.
    bool keysExistAfterFailure = true;
  };
  // The three cases that use this key fail over a different option, so they only need it to be
  // set.
  const auto key = Bytes(64, 7);
  const std::vector<Case> cases = {
      {"no token without a registry", [](AgentConfiguration&) {}, "--lan-api-token-file", false},
      {"no token while bearer is allowed with a registry",
       [](AgentConfiguration& c) {
         // The file does not have to exist for these cases: the same path, with bearer refused,
         // lets start-up succeed further down.
         c.lanAPIDeviceRegistryFile = "/nonexistent/devices.json";
         // Allowing bearer brings back the need for a token, which a registry alone would lift.
         c.lanAPIAllowBearer = true;
       },
       "--lan-api-token-file", false},
      {"the token comes before the TLS settings",
       [](AgentConfiguration& c) { c.lanAPIHTTPSPort = 8443; }, "--lan-api-token-file", false},
      {"no token needed with a registry that refuses bearer",
       [](AgentConfiguration& c) { c.lanAPIDeviceRegistryFile = "/nonexistent/devices.json"; }, std::nullopt},
      {"TLS password without HTTPS port",
       [](AgentConfiguration& c) {
         // From here on the cases set a token, so that start() gets past its first check and
         // reaches the one under test.
         c.lanAPIToken = "t";
         c.lanAPITLSIdentityPassword = "";
       },
       "--lan-api-https-port"},
      {"TLS file without HTTPS port",
       [](AgentConfiguration& c) {
         c.lanAPIToken = "t";
         c.lanAPITLSIdentityPKCS12File = "/x/identity.p12";
       },
       "--lan-api-https-port"},
      {"HTTPS port without TLS file",
       [](AgentConfiguration& c) {
         c.lanAPIToken = "t";
         c.lanAPIHTTPSPort = 8443;
         c.lanAPITLSIdentityPassword = "p";
       },
       "--lan-api-tls-identity-p12"},
      {"HTTPS port and file without password",
       [](AgentConfiguration& c) {
         c.lanAPIToken = "t";
         c.lanAPIHTTPSPort = 8443;
         c.lanAPITLSIdentityPKCS12File = "/x/identity.p12";
       },
       "--lan-api-tls-identity-password"},
      {"the TLS settings come before the sealing settings",
       [](AgentConfiguration& c) {
         // TLS file, TLS password and most sealing settings are all missing here. The file must be
         // named, which shows that TLS comes before sealing and the file before the password.
         c.lanAPIToken = "t";
         c.lanAPIHTTPSPort = 8443;
         c.lanAPIEncryptedSessionID = "session";
       },
       "--lan-api-tls-identity-p12"},
      {"recipient device without a session",
       [](AgentConfiguration& c) {
         // A recipient without a session is an incomplete sealing setup, and the session is what
         // gets named.
         c.lanAPIToken = "t";
         c.lanAPIRecipientDeviceID = DeviceID("phone");
       },
       "--lan-api-encrypted-session-id"},
      {"recipient key without a session",
       [key](AgentConfiguration& c) {
         c.lanAPIToken = "t";
         c.lanAPIRecipientPublicKeyRawRepresentation = key;
       },
       "--lan-api-encrypted-session-id"},
      {"Mac device without a registry or a session",
       [](AgentConfiguration& c) {
         // A Mac device ID alone counts as part of a sealing setup and so asks for a session. With
         // a registry, as in the next case, the same ID is accepted without one.
         c.lanAPIToken = "t";
         c.lanAPIMacDeviceID = DeviceID("mac");
       },
       "--lan-api-encrypted-session-id"},
      {"Mac device with a registry and no session",
       [](AgentConfiguration& c) {
         c.lanAPIToken = "t";
         c.lanAPIMacDeviceID = DeviceID("mac");
         c.lanAPIDeviceRegistryFile = "/nonexistent/devices.json";
       },
       std::nullopt},
      {"session without a Mac device",
       [key](AgentConfiguration& c) {
         // This case and the two after it each give a session and leave out exactly one of the
         // other three sealing settings, so the option named can only be that one.
         c.lanAPIToken = "t";
         c.lanAPIEncryptedSessionID = "session";
         c.lanAPIRecipientDeviceID = DeviceID("phone");
         c.lanAPIRecipientPublicKeyRawRepresentation = key;
       },
       "--lan-api-mac-device-id"},
      {"session without a recipient device",
       [key](AgentConfiguration& c) {
         c.lanAPIToken = "t";
         c.lanAPIEncryptedSessionID = "session";
         c.lanAPIMacDeviceID = DeviceID("mac");
         c.lanAPIRecipientPublicKeyRawRepresentation = key;
       },
       "--lan-api-recipient-device-id"},
      {"session without a recipient key",
       [](AgentConfiguration& c) {
         c.lanAPIToken = "t";
         c.lanAPIEncryptedSessionID = "session";
         c.lanAPIMacDeviceID = DeviceID("mac");
         c.lanAPIRecipientDeviceID = DeviceID("phone");
       },
       "--lan-api-recipient-public-key-base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A key file left by the case before would make the check at the end of the loop see keys this
    // case never wrote.
    std::filesystem::remove_all(folder / "Agent");
    auto settings = configuration();
    // The change is made after parsing, so the refusal being tested is the one in start(), not one
    // by the option parser.
    c.adjust(settings);
    auto lan = service(settings);
    if (!c.missing) {
      EXPECT_NO_THROW(lan->start(false));
      EXPECT_NE(lan->server(), nullptr);
      continue;
    }
    try {
      lan->start(false);
      // Reached only when start() returns. An exception of another type is not caught below and
      // fails the test as well.
      ADD_FAILURE() << "start-up went on";
    } catch (const AgentError& error) {
      EXPECT_EQ(error.errorCase(), AgentError::Case::missingValue);
      EXPECT_EQ(error.subject(), *c.missing);
    }
    EXPECT_EQ(lan->server(), nullptr);
    EXPECT_EQ(std::filesystem::exists(identityFile()), c.keysExistAfterFailure);
  }
}

// Both services use the fixture's state folder, so the second must load the key the first one
// stored there.
TEST_F(LanAPIServiceTest, IdentityKeyIsCreatedOnceAndReusedAfterARestart) {
  auto first = service(configuration({"--lan-api-token", "secret"}));
  first->start(false);
  const auto created = first->macIdentityPublicKey();
  // Without this, two services that both had no key would compare equal below and the test would
  // pass.
  ASSERT_TRUE(created.has_value());
  first.reset();

  auto second = service(configuration({"--lan-api-token", "secret"}));
  second->start(false);
  EXPECT_EQ(second->macIdentityPublicKey(), created);
}

TEST_F(LanAPIServiceTest, UnwritableIdentityKeyIsLoggedAndTheServerStillStarts) {
  // A regular file stands where the key's parent folder would have to be, so the key cannot be
  // written whatever rights the test runs with.
  folder.write("blocker", "a file where a folder should be");
  auto settings = configuration({"--lan-api-token", "secret"});
  settings.lanAPIMacIdentityKeyFile = folder / "blocker" / "identity.json";
  auto lan = service(settings);
  lan->start(false);
  EXPECT_NE(lan->server(), nullptr);
  EXPECT_FALSE(lan->macIdentityPublicKey().has_value());
  // One line exactly: the failure is logged once and start-up adds nothing else. Only the
  // beginning of the message is compared, since the cause follows the colon.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("this computer's identity key unavailable, responses stay unsigned (envelope v1): "), std::string::npos);
}

TEST_F(LanAPIServiceTest, StartedServiceAnswersStatusToTheBearerFromLoopbackAndStartsOnce) {
  auto lan = service(configuration({"--lan-api-token", "secret"}));
  EXPECT_FALSE(lan->status().has_value());
  lan->start(false);
  const auto server = lan->server();
  ASSERT_NE(server, nullptr);
  const auto port = server->lastBoundHTTPPort().value_or(0);

  const auto answer = exchange(port, "GET /kestrova/v2/status HTTP/1.1\r\nHost: mac\r\nAuthorization: Bearer secret\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("\"agent\":"), std::string::npos) << answer;
  // Coming from loopback does not replace the token: the same request without the Authorization
  // header is refused.
  EXPECT_TRUE(exchange(port, "GET /kestrova/v2/status HTTP/1.1\r\nHost: mac\r\n\r\n").starts_with("HTTP/1.1 401 "));

  const auto status = lan->status();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->running);
  EXPECT_EQ(status->host, "127.0.0.1");

  // A second start() must change nothing. The same server object on the same port shows that
  // nothing was bound anew.
  lan->start(false);
  EXPECT_EQ(lan->server(), server);
  EXPECT_EQ(lan->server()->lastBoundHTTPPort(), port);
}

TEST_F(LanAPIServiceTest, PortInUseFailsStartUpAndKeepsNoServer) {
  auto first = service(configuration({"--lan-api-token", "secret"}));
  first->start(false);
  auto settings = configuration({"--lan-api-token", "secret"});
  // The first service is still running, so the port it was given by the system is certain to be
  // taken.
  settings.lanAPIPort = first->server()->lastBoundHTTPPort().value_or(0);
  auto second = service(settings);
  EXPECT_ANY_THROW(second->start(false));
  // A failed bind must leave the service as it was before start(), with neither a server nor a
  // status.
  EXPECT_EQ(second->server(), nullptr);
  EXPECT_FALSE(second->status().has_value());
}

// While the state folder's disk refuses the index's writes (status.json cannot be written then
// either) the tray's overview says so, and stops saying so once a write goes through.
TEST_F(LanAPIServiceTest, TheOverviewReportsIndexWritesTheDiskRefuses) {
  // Set up before the service opens its index. Being declared before `lan`, it is also destroyed
  // after it when an assertion leaves the test early.
  testing::FullDiskSQLite disk;
  const auto root = folder / "served";
  std::filesystem::create_directories(root);
  AgentLanAPIServiceInputs inputs;
  inputs.selectedRoots = [root] { return std::vector<std::string>{root.string()}; };
  inputs.activeRoots = inputs.selectedRoots;
  // The index logs from its own threads.
  AgentLogLimiter quietLogger{60, [](const std::string&) {}};
  // Built by hand because service() hands out empty root lists, and the index needs a folder to
  // crawl.
  auto lan = std::make_unique<AgentLanAPIService>(configuration({"--lan-api-token", "secret"}), quietLogger,
                                                  SystemClock::shared(), inputs);
  lan->start(false);
  const auto port = lan->server()->lastBoundHTTPPort().value_or(0);
  const std::string token = WholeFile::read(folder / "Agent" / "local-ui-token").substr(0, 43);
  // Asks the running service again on each call and returns the overview's index error, empty when
  // there is none.
  const auto indexError = [&] {
    const std::string answer = testing::exchangeOverLoopback(
        port, "GET /kestrova/local/overview HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Kestrova-Local-Token: " + token + "\r\n\r\n");
    return Json::decode<AgentLocalOverviewPayload>(answer.substr(answer.find("\r\n\r\n") + 4), JsonFormat{})
        .indexError;
  };
  // Waits for the first crawl to finish, so that the reading below is a settled state without an
  // error. There may be no index status at all at first, hence the test of `index`.
  ASSERT_TRUE(testing::eventually([&] {
    const auto index = lan->indexStatus();
    return index && index->state == "ready";
  }));
  EXPECT_EQ(indexError(), std::nullopt);

  // The disk is full before the new file appears, so the write that records the file is the one
  // refused. The file itself is not written through SQLite and still arrives.
  disk.setFull(true);
  std::ofstream(root / "new.txt") << "n";
  ASSERT_TRUE(testing::eventually([&] { return indexError().has_value(); }));
  EXPECT_TRUE(indexError()->starts_with("could not write the index: ")) << *indexError();

  disk.setFull(false);
  // The agent ticks the index at every heartbeat; the crawl the refused batch asked for goes
  // through at the first tick after the failed one has wound up, which may be a later one.
  EXPECT_TRUE(testing::eventually([&] {
    lan->tickIndex();
    // Leaves the index's threads some time to finish the tick before the overview is asked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return !indexError().has_value();
  }));
  lan.reset();  // the index's connections close before the full disk's file layer goes
}

}  // namespace agent_lan_api_service_test
}  // namespace kestrova
