/*
 * Runs the agent's LAN API service on loopback and talks to its plain HTTP port over real sockets.
 * One test plays a paired phone, whose answer comes back sealed; the other plays the tray, which
 * proves itself with a token read from the state folder. The sealed exchange needs an order: the
 * registry is written, the service is started, and the phone then takes the agent's public half
 * from the key file that start-up left. Folder, TLS identity and HTTPS port belong to the fixture,
 * so a second start in the same test meets the same state.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/pairing/AgentLocalControl.h"
#include "agent/pairing/MacAgreementKeyStore.h"
#include "agent/runtime/AgentLanAPIService.h"
#include "agent/server/LanServerTestSupport.h"
#include "agent/server/LanTLSTestSupport.h"
#include "agent/server/PairedPhoneFixture.h"
#include "core/pairing/DirectEndpointList.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace agent_lan_api_service_local_test {

using testing::SimulatedPhone;
using testing::TemporaryFolder;

struct Answer {
  int status = 0;
  Bytes body;
};

// Splits a raw HTTP answer at its first blank line. "HTTP/1.1 " is nine characters long, so the
// status is the three characters from offset 9: "HTTP/1.1 200 OK" gives 200. Text with no blank
// line, or with fewer than 9 + 3 characters, keeps status 0, which no test expects.
Answer parseAnswer(const std::string& wire) {
  Answer answer;
  const auto split = wire.find("\r\n\r\n");
  if (split == std::string::npos || wire.size() < 12) return answer;
  answer.status = std::stoi(wire.substr(9, 3));
  answer.body = bytesOf(wire.substr(split + 4));
  return answer;
}

// A port nothing listens on at the moment of asking.
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed sin_port asks bind() for any free port; getsockname() then writes the chosen one
  // back into the same structure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The LAN API of an agent with a device registry and HTTPS, as a paired phone and the tray meet it.
struct LanAPIWithRegistry : ::testing::Test {
  TemporaryFolder folder;
  testing::TLSTestIdentity identity;
  std::vector<std::string> logged;
  // Members are destroyed in reverse order, so `logged` outlives the logger that appends to it.
  AgentLogLimiter logger{60, [this](const std::string& line) { logged.push_back(line); }};
  SimulatedPhone phone;
  std::filesystem::path registry = folder / "paired-devices.json";
  // Picked once per fixture, so that a restarted service uses the same port and the tests can
  // compare it with what the service reports.
  std::uint16_t httpsPort = freePort();

  // Builds and starts a service over the fixture's state. It may be called again once the earlier
  // service is gone, because both would want the same HTTPS port.
  std::unique_ptr<AgentLanAPIService> start() {
    std::vector<std::string> arguments = {
        "--state-dir", (folder / "Agent").string(), "--enable-lan-api", "--lan-api-host", "127.0.0.1",
        "--lan-api-device-registry", registry.string(), "--lan-api-mac-device-id", phone.macDeviceID,
        "--lan-api-https-port", std::to_string(httpsPort), "--lan-api-tls-identity-p12", identity.path("identity.p12"),
        "--lan-api-tls-identity-password", testing::TLSTestIdentity::password,
        "--lan-api-public-endpoint", "https://files.example.org:9443"};
    auto configuration = AgentConfiguration::parse(arguments, AgentConfiguration::Defaults{folder / "support", DeviceID("mac-test")});
    // With port 0 the system picks the plain HTTP port, so port() has to ask the running server
    // for it.
    configuration.lanAPIPort = 0;
    AgentLanAPIServiceInputs inputs;
    inputs.selectedRoots = [] { return std::vector<std::string>{"/srv/photos"}; };
    inputs.activeRoots = [] { return std::vector<std::string>{"/srv/photos"}; };
    // This root is in neither list above; it is known only through its access status, and the
    // overview must still show it.
    inputs.rootAccessStatuses = [] {
      return std::vector<SelectedRootAccessStatus>{{"/srv/music", true, false, false, "bookmark_stale"}};
    };
    auto service = std::make_unique<AgentLanAPIService>(std::move(configuration), logger, SystemClock::shared(), inputs);
    service->start(true);
    return service;
  }

  std::uint16_t port(const AgentLanAPIService& service) const {
    return service.server()->lastBoundHTTPPort().value_or(0);
  }
};

TEST_F(LanAPIWithRegistry, SealsWithTheAgreementKeyFileAndServesTheEndpointList) {
  ASSERT_TRUE(identity.ok()) << identity.errors();
  // Written before start(), so that the service finds this phone in the registry from its first
  // request.
  phone.writeRegistry(registry);
  auto service = start();
  const auto agreementFile = folder / "Agent" / "lan-api-mac-agreement.json";
  ASSERT_TRUE(std::filesystem::exists(agreementFile)) << (logged.empty() ? "" : logged[0]);
  // The phone seals to the key the file holds, as a pairing would have told it.
  phone.macAgreementKey = MacAgreementKeyStore::loadOrCreate(agreementFile);

  const auto sent = phone.send("GET", "/kestrova/v2/endpoints", "", 1, SystemClock::shared().now());
  // The sealed request travels over the plain HTTP port, although the endpoints in the answer are
  // HTTPS addresses.
  const auto answer = parseAnswer(testing::exchangeOverLoopback(port(*service), SimulatedPhone::wire(sent)));
  ASSERT_EQ(answer.status, 200) << textOf(answer.body);
  const auto list = Json::decode<DirectEndpointList>(
      textOf(phone.open(sent, answer.body, "application/json", 200, DirectTransportEnvelopeEncoding::json)),
      JsonFormat{});
  // An empty list would pass the loop below without checking anything.
  ASSERT_FALSE(list.endpoints.empty());
  for (const auto& endpoint : list.endpoints) {
    EXPECT_TRUE(endpoint.url.starts_with("https://")) << endpoint.url;
    // A LAN endpoint must carry the port this service was given, while the public endpoint keeps
    // its own 9443.
    if (endpoint.kind == DirectPairingEndpointKind::lan) {
      EXPECT_TRUE(endpoint.url.ends_with(":" + std::to_string(httpsPort))) << endpoint.url;
    }
  }
  EXPECT_NE(std::find(list.endpoints.begin(), list.endpoints.end(),
                      DirectPairingEndpoint{DirectPairingEndpointKind::publicInternet, "https://files.example.org:9443"}),
            list.endpoints.end());
  EXPECT_NEAR(static_cast<double>(list.generatedAt), dates::secondsSince1970(SystemClock::shared().now()), 5);

  // A restart keeps the same key: the file is created once.
  const auto keyText = WholeFile::read(agreementFile);
  // The old service must go first. In `service = start()` the right side runs before the
  // assignment destroys the old object, so the new service would meet an HTTPS port still in use.
  service.reset();
  service = start();
  EXPECT_EQ(WholeFile::read(agreementFile), keyText);
}

TEST_F(LanAPIWithRegistry, LocalRoutesAnswerTheTrayHoldingTheToken) {
  ASSERT_TRUE(identity.ok()) << identity.errors();
  // This test writes no registry file; the local routes depend on the token instead.
  auto service = start();
  const std::string token = WholeFile::read(folder / "Agent" / "local-ui-token");
  // Checked before the cut below: the file holds 44 characters and the header carries the first
  // 43.
  ASSERT_EQ(token.size(), 44u);
  // `tokenHeader` is either empty or a whole header line with its own CRLF, so the last CRLF added
  // here forms the blank line that ends the request.
  const auto ask = [&](const std::string& method, const std::string& path, const std::string& tokenHeader) {
    return parseAnswer(testing::exchangeOverLoopback(
        port(*service), method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + tokenHeader + "\r\n"));
  };
  const std::string withToken = "X-Kestrova-Local-Token: " + token.substr(0, 43) + "\r\n";

  const auto overview = ask("GET", "/kestrova/local/overview", withToken);
  ASSERT_EQ(overview.status, 200) << textOf(overview.body);
  const auto payload = Json::decode<AgentLocalOverviewPayload>(textOf(overview.body), JsonFormat{});
  // Row 0 is the selected and active root, row 1 the one known only by its access status.
  ASSERT_EQ(payload.roots.size(), 2u);
  // The root was given as "/srv/photos"; the overview reports it with a closing slash.
  EXPECT_EQ(payload.roots[0].path, "/srv/photos/");
  EXPECT_TRUE(payload.roots[0].accessActive);
  EXPECT_EQ(payload.roots[1].error, "bookmark_stale");
  // The port really bound is reported, not the 0 from the configuration.
  EXPECT_EQ(payload.httpPort, port(*service));
  EXPECT_EQ(payload.httpsPort, httpsPort);

  // A missing token and a wrong one get the same 401. With the right token a wrong method gets
  // 405, so the refusals can be told apart.
  EXPECT_EQ(ask("GET", "/kestrova/local/overview", "").status, 401);
  EXPECT_EQ(ask("GET", "/kestrova/local/overview", "X-Kestrova-Local-Token: nope\r\n").status, 401);
  EXPECT_EQ(ask("POST", "/kestrova/local/overview", withToken).status, 405);
  // In this setup an invite is refused with 409 even with the right token, while the pairing
  // payload further down is served.
  EXPECT_EQ(ask("POST", "/kestrova/local/pairing/invite", withToken).status, 409);
  const auto status = ask("GET", "/kestrova/local/status", withToken);
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(textOf(status.body).find("\"agent\""), std::string::npos) << textOf(status.body);
  const auto payloadAnswer = ask("POST", "/kestrova/local/pairing/payload", withToken);
  EXPECT_EQ(payloadAnswer.status, 200) << textOf(payloadAnswer.body);
}

}  // namespace agent_lan_api_service_local_test
}  // namespace kestrova
