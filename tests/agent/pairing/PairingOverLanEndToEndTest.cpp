// The tray and a new phone against the real agent process: KestrovaAgent --run with HTTPS on
// 127.0.0.1 and a device registry. The tray's side is curl with the local token; the phone's side
// is the phone-side pairing code over TLS with the certificate the invitation pins, then signed and
// sealed requests with the keys it paired with.

#include <gtest/gtest.h>

#include <sched.h>

#include <cstring>

#include <thread>

#include "agent/pairing/AgentPairedDevicePayload.h"
#include "agent/pairing/AgentPairingIssuedInvitation.h"
#include "agent/pairing/AgentPairingInviteStatus.h"
#include "agent/server/LanTLSTestSupport.h"
#include "agent/server/PairedPhoneFixture.h"
#include "core/pairing/DirectPairRequest.h"
#include "core/pairing/DirectPairResponse.h"
#include "core/pairing/DirectPairingInvitation.h"
#include "core/transport/DirectDeviceRegistry.h"
#include "platform/encoding/Hex.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"
#include "support/Eventually.h"
#include "support/SpawnedAgent.h"

namespace kestrova {
namespace pairing_over_lan_end_to_end_test {

using testing::HTTPAnswer;
using testing::TemporaryFolder;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Chooses the header that local() sends: the agent's own token, a fixed wrong one, or no token
// header at all.
enum class Token { right, wrong, missing };

// Runs one real agent per test and plays both of its clients: local() is the tray over plain HTTP,
// overTLS() the phone over pinned TLS. Both use ports that arguments() picks, so the agent must be
// started before either is called.
class PairingAgent : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running without a certificate.
  void SetUp() override { ASSERT_TRUE(identity_.ok()) << identity_.errors(); }

  // Besides building the command line, this sets the pinned digest and both ports for the later
  // requests. A second call would pick new ports and point the helpers away from an agent already
  // running.
  std::vector<std::string> arguments(const std::string& host) {
    // The digest covers the bytes of the DER file. The agent gets it in hex, and the phone's side
    // compares the raw bytes.
    pinnedCertificate_ = Sha256::hash(WholeFile::read(identity_.path("cert.der")));
    const auto passwordFile = home_.write("p12.password", testing::TLSTestIdentity::password, 0600);
    httpPort_ = testing::freeLoopbackPort();
    httpsPort_ = testing::freeLoopbackPort();
    return {KESTROVA_AGENT_EXECUTABLE, "--run", "--state-dir", (home_ / "state").string(), "--root",
            home_.folder("Served").string(), "--enable-lan-api", "--lan-api-host", host, "--lan-api-port",
            std::to_string(httpPort_), "--lan-api-https-port", std::to_string(httpsPort_),
            "--lan-api-tls-identity-p12", identity_.path("identity.p12"), "--lan-api-tls-identity-password-file",
            passwordFile.string(), "--lan-api-tls-certificate-sha256",
            Hex::encode(ByteView(pinnedCertificate_.data(), pinnedCertificate_.size())), "--lan-api-device-registry",
            registry().string(), "--lan-api-mac-device-id", "mac-e2e"};
  }

  // Starts the agent and waits until the tray can reach it.
  void start() {
    agent_ = std::make_unique<testing::AgentProcess>(arguments("127.0.0.1"), home_ / "agent.log");
    ASSERT_TRUE(agent_->started());
    // Each try reads the token file again, so the wait covers both the listening port and a token
    // that is written late. The agent's log is added to the failure text.
    ASSERT_TRUE(testing::eventually(
        [&] {
          if (local("GET", "/kestrova/local/overview").status == 200) return true;
          std::this_thread::sleep_for(50ms);
          return false;
        },
        30s))
        << testing::readFile(home_ / "agent.log");
  }

  // The agent gets this same path on its command line, so a test can load the file and see what
  // the agent stored.
  fs::path registry() const { return home_ / "paired-devices.json"; }

  // One request of the tray, made by curl; the token travels in a header file, never on argv.
  HTTPAnswer local(const std::string& method, const std::string& path, Token token = Token::right,
                   const std::string& body = {}, const std::string& host = "127.0.0.1",
                   const std::string& sourceAddress = {}) {
    // The body goes to a file and only the status code is printed, so a finished run prints
    // exactly three characters, such as 200.
    std::vector<std::string> command = {"curl", "-s", "-o", (home_ / "curl-body").string(), "-w", "%{http_code}",
                                        "--max-time", "10"};
    // With -X HEAD curl would still wait for the body that Content-Length announces; --head makes
    // it stop after the headers.
    if (method == "HEAD") {
      command.push_back("--head");
    } else {
      command.insert(command.end(), {"-X", method});
    }
    if (token != Token::missing) {
      // Only the first 43 characters of the token file are sent, so anything after them, such as a
      // line end, stays out of the header.
      const std::string value =
          token == Token::right ? testing::readFile(home_ / "state" / "local-ui-token").substr(0, 43) : "not-the-token";
      command.insert(command.end(),
                     {"-H", "@" + home_.write("curl-headers", "X-Kestrova-Local-Token: " + value + "\n").string()});
    }
    // --data-binary sends the file's bytes unchanged, where plain --data would strip line ends.
    if (!body.empty()) command.insert(command.end(), {"--data-binary", "@" + home_.write("curl-request", body).string()});
    // Binds curl to a chosen source address, which is the peer address the agent then sees.
    if (!sourceAddress.empty()) command.insert(command.end(), {"--interface", sourceAddress});
    command.push_back("http://" + host + ":" + std::to_string(httpPort_) + path);
    // Without this, an answer that leaves no body file would be given the body of the request
    // before it.
    fs::remove(home_ / "curl-body");
    const auto run = testing::runTool(home_.folder("curl"), command);
    HTTPAnswer answer;
    // When curl cannot connect it prints 000 and exits with an error. Such a run returns the
    // answer untouched, so a polling caller simply tries again.
    if (run.exitStatus != 0 || run.output.size() != 3) return answer;
    answer.status = std::stoi(run.output);
    if (fs::exists(home_ / "curl-body")) answer.body = testing::readFile(home_ / "curl-body");
    return answer;
  }

  // The request is the complete HTTP text, headers included, and the exchange is tied to the
  // certificate digest from arguments().
  HTTPAnswer overTLS(const std::string& request) {
    return testing::parsedAnswer(testing::exchangePinned(httpsPort_, pinnedCertificate_, request));
  }

  // Members are destroyed in reverse order, so agent_ comes last: it goes before the folder and
  // the identity files that it was started with.
  TemporaryFolder home_;
  testing::TLSTestIdentity identity_;
  Sha256::Digest pinnedCertificate_{};
  std::uint16_t httpPort_ = 0;
  std::uint16_t httpsPort_ = 0;
  std::unique_ptr<testing::AgentProcess> agent_;
};

TEST_F(PairingAgent, TheLocalRoutesAnswerOnlyTheTokenAndTheirMethods) {
  start();
  const char* const paths[] = {"/kestrova/local/overview", "/kestrova/local/pairing/invite", "/kestrova/local/devices",
                               "/kestrova/local/pairing/invites/abc", "/kestrova/local/nowhere"};
  // Five paths, four methods and two bad tokens make 40 requests. All get 401, even the unknown
  // path and the unsupported methods, so a caller without the token cannot learn which routes
  // exist.
  for (const auto* path : paths) {
    for (const char* method : {"GET", "POST", "HEAD", "DELETE"}) {
      for (const Token token : {Token::wrong, Token::missing}) {
        const auto answer = local(method, path, token);
        EXPECT_EQ(answer.status, 401) << method << " " << path;
        // A HEAD answer has no body, and curl writes its headers to the output file instead, so
        // the text is compared for the other methods only.
        if (std::string(method) != "HEAD") {
          EXPECT_EQ(answer.body, "local token required\n") << method << " " << path;
        }
      }
    }
  }
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  // With the right token, a known path refuses a wrong method with 405 and an unknown path gives
  // 404. The invite abc was never issued, yet HEAD on it gives 405: the method is judged before
  // the ID.
  const Case cases[] = {
      {"GET", "/kestrova/local/overview", 200},
      {"POST", "/kestrova/local/overview", 405},
      {"GET", "/kestrova/local/pairing/invite", 405},
      {"HEAD", "/kestrova/local/overview", 405},
      {"HEAD", "/kestrova/local/pairing/payload", 405},
      {"HEAD", "/kestrova/local/pairing/invite", 405},
      {"HEAD", "/kestrova/local/devices", 405},
      {"HEAD", "/kestrova/local/devices/revoke", 405},
      {"HEAD", "/kestrova/local/status", 405},
      {"HEAD", "/kestrova/local/pairing/invites/abc", 405},
      {"HEAD", "/kestrova/local/nowhere", 404},
      {"GET", "/kestrova/local/devices", 200},
      {"GET", "/kestrova/local/status", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(local(c.method, c.path).status, c.status) << c.method << " " << c.path;
}

// Follows one phone from invitation to revocation. Each stage uses values from the one before, so
// the steps that later ones depend on are ASSERTs.
TEST_F(PairingAgent, APhonePairsIsServedAndIsShutOutWhenRevoked) {
  start();
  const auto issuedAnswer = local("POST", "/kestrova/local/pairing/invite");
  ASSERT_EQ(issuedAnswer.status, 200) << issuedAnswer.body;
  const auto issued = Json::decode<AgentPairingIssuedInvitation>(issuedAnswer.body, JsonFormat{});

  // The phone's side: read the invitation, pin its certificate, prove the code.
  const auto invitation = DirectPairingInvitation::decode(issued.payload);
  // The agent is a separate process on real time, so the invitation is judged by the system clock
  // and not by a fake one.
  ASSERT_NO_THROW(invitation.validate(SystemClock::shared().now()));
  ASSERT_EQ(invitation.tlsCertificateSHA256, Bytes(pinnedCertificate_.begin(), pinnedCertificate_.end()));
  testing::SimulatedPhone phone;
  phone.deviceID = "phone-e2e";
  // Must equal the --lan-api-mac-device-id value in arguments().
  phone.macDeviceID = "mac-e2e";
  const auto request = DirectPairRequest::make(invitation, DeviceID(phone.deviceID), "Test Phone",
                                               PlatformKind::iPhone, phone.clientKeyRaw());
  const std::string body = Json::encode(request, DirectPairRequest::jsonFormat());
  const auto paired = overTLS("POST /kestrova/v2/pair HTTP/1.1\r\nHost: mac\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_EQ(paired.status, 200) << paired.body;
  const auto response = Json::decode<DirectPairResponse>(paired.body, JsonFormat{});
  // The answer is checked against the request and the identity key from the invitation before its
  // session ID is used.
  ASSERT_NO_THROW(response.verify(request, invitation.macIdentityPublicKey));

  const auto record = DirectDeviceRegistry::load(registry()).record(DeviceID(phone.deviceID));
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->revokedAt);

  // From now on the phone speaks with what it paired with, and nothing else.
  phone.sessionID = response.sessionID;
  phone.pinnedMacIdentityKey = invitation.macIdentityPublicKey;
  phone.pairedMacAgreementPublicKey = invitation.macAgreementPublicKey;
  const auto status = phone.send("GET", "/kestrova/v2/status", "", 1, SystemClock::shared().now(), true, true,
                                 "X-Kestrova-Envelope: 2");
  const auto served = overTLS(testing::SimulatedPhone::wire(status));
  ASSERT_EQ(served.status, 200) << served.body;
  // Opening the sealed answer takes the request it belongs to, which is why status is kept after
  // it was sent.
  const auto opened = phone.open(status, bytesOf(served.body), "application/json", 200,
                                 DirectTransportEnvelopeEncoding::json);
  EXPECT_NE(textOf(opened).find("\"agent\""), std::string::npos) << textOf(opened);

  const auto state = Json::decode<AgentPairingInviteStatus>(
      local("GET", "/kestrova/local/pairing/invites/" + issued.inviteID).body, JsonFormat{});
  EXPECT_EQ(state.state, AgentPairingInviteStatus::State::paired);
  EXPECT_EQ(state.deviceID, phone.deviceID);
  const auto devices = Json::decode<std::vector<AgentPairedDevicePayload>>(local("GET", "/kestrova/local/devices").body,
                                                                            JsonFormat{});
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].displayName, "Test Phone");

  const std::string revokeBody = R"({"deviceID":"phone-e2e"})";
  const auto first = local("POST", "/kestrova/local/devices/revoke", Token::right, revokeBody);
  ASSERT_EQ(first.status, 200) << first.body;
  // With whole seconds stored, two quick revocations could carry the same time by chance. After
  // 1.1 seconds a second stamp would have to differ: 10.0 and 11.1 are kept as 10 and 11.
  std::this_thread::sleep_for(1100ms);  // the file keeps whole seconds
  const auto second = local("POST", "/kestrova/local/devices/revoke", Token::right, revokeBody);
  ASSERT_EQ(second.status, 200) << second.body;
  // Equal times show that revoking again succeeds but keeps the time of the first revocation.
  EXPECT_EQ(Json::decode<AgentPairedDevicePayload>(second.body, JsonFormat{}).revokedAt,
            Json::decode<AgentPairedDevicePayload>(first.body, JsonFormat{}).revokedAt);

  // Number 2 has not been used before, so the 401 comes from the revocation and not from a
  // repeated number.
  const auto afterRevocation = phone.send("GET", "/kestrova/v2/status", "", 2, SystemClock::shared().now(), true, true,
                                          "X-Kestrova-Envelope: 2");
  EXPECT_EQ(overTLS(testing::SimulatedPhone::wire(afterRevocation)).status, 401);

  // The code, the proof and the keys never reach the agent's log.
  const std::string log = testing::readFile(home_ / "agent.log");
  // Finding this line first shows that the log was written and read; otherwise the searches below
  // would pass on an empty text.
  EXPECT_NE(log.find("pairing invite issued (1 endpoints, expires "), std::string::npos) << log;
  for (const auto& secret : {request.pairingCode, request.proof, request.signingPublicKey}) {
    EXPECT_EQ(log.find(secret), std::string::npos);
  }
}

// A peer that is not this machine: the agent listens on every address of a network namespace of
// the test's own, and curl speaks from the far end of a veth pair there (nothing leaves it).
TEST_F(PairingAgent, APeerOnTheNetworkIsRefusedTheLocalRoutes) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
  // GTEST_SKIP only returns from the function it stands in, so the thread records its reason here
  // and the test body skips after the join.
  std::string skipReason;
  std::vector<HTTPAnswer> remote;
  HTTPAnswer loopback;
  // unshare moves only the calling thread to the new namespace. A thread of its own keeps the rest
  // of the test process on the normal network.
  std::thread isolated([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skipReason = std::string("unshare(CLONE_NEWNET) refused: ") + std::strerror(errno);
      return;
    }
    // Returns the tool's exit status. Only making the veth pair is checked, as the sign that the
    // tool works here at all.
    const auto ip = [&](std::vector<std::string> arguments) {
      arguments.insert(arguments.begin(), "ip");
      return testing::runTool(home_.folder("ip"), arguments).exitStatus;
    };
    if (ip({"link", "add", "kvpair0", "type", "veth", "peer", "name", "kvpair1"}) != 0) {
      skipReason = "the ip tool cannot make a veth pair here";
      return;
    }
    // In a new namespace even the loopback interface is down, and the polling below needs it.
    ip({"link", "set", "lo", "up"});
    ip({"address", "add", "198.51.100.1/24", "dev", "kvpair0"});
    ip({"address", "add", "198.51.100.2/24", "dev", "kvpair1"});
    ip({"link", "set", "kvpair0", "up"});
    ip({"link", "set", "kvpair1", "up"});
    // Started from this thread, the agent and curl live in its namespace.
    agent_ = std::make_unique<testing::AgentProcess>(arguments("0.0.0.0"), home_ / "agent.log");
    // The result is not checked here: loopback keeps the last answer, and the test body asserts it
    // after the join.
    testing::eventually(
        [&] {
          loopback = local("GET", "/kestrova/local/overview");
          if (loopback.status == 200) return true;
          std::this_thread::sleep_for(50ms);
          return false;
        },
        30s);
    for (const char* path : {"/kestrova/local/overview", "/kestrova/local/pairing/invite", "/kestrova/local/nowhere"}) {
      // The token is right, so a refusal can only come from the peer's address. The unknown path
      // is refused the same way, before any route is looked up.
      remote.push_back(local("GET", path, Token::right, {}, "198.51.100.1", "198.51.100.2"));
    }
    agent_.reset();
  });
  // After the join the results can be read without a lock.
  isolated.join();
  if (!skipReason.empty()) GTEST_SKIP() << skipReason;

  // The same agent and token worked over loopback, so the 403 answers below are not the result of
  // an agent that failed to start.
  ASSERT_EQ(loopback.status, 200) << testing::readFile(home_ / "agent.log");
  for (const auto& answer : remote) {
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.body, "local routes accept loopback peers only\n");
  }
}

}  // namespace pairing_over_lan_end_to_end_test
}  // namespace kestrova
