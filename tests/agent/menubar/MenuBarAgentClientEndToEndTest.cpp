// The tray's loopback client against the real agent process (KestrovaAgent --run with HTTPS on
// 127.0.0.1, a device registry and a LAN token), through the folders the tray reads.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "agent/menubar/MenuBarAgentClient.h"
#include "agent/menubar/MenuBarStatusInterpreter.h"
#include "agent/menubar/MenuBarTestPrinting.h"
#include "agent/server/LanTLSTestSupport.h"
#include "platform/encoding/Hex.h"
#include "platform/files/WholeFile.h"
#include "support/Eventually.h"
#include "support/SpawnedAgent.h"

namespace kestrova {
namespace menu_bar_agent_client_end_to_end_test {

using Case = MenuBarAgentError::Case;
using testing::TemporaryFolder;
using namespace std::chrono_literals;

class MenuBarAgentEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(identity_.ok()) << identity_.errors();
    const auto pinned = Sha256::hash(WholeFile::read(identity_.path("cert.der")));
    const auto passwordFile = home_.write("p12.password", testing::TLSTestIdentity::password, 0600);
    home_.write("support/lan-api-token", "lan-e2e-token\n", 0600);  // read back without the line end
    // The ports are picked free but bound only by the agent later, so a test running beside this
    // one can take one first: then the agent is started again on others.
    for (int attempt = 0; attempt < 3 && !startAgent(passwordFile, pinned); ++attempt) {
    }
    ASSERT_TRUE(agent_ && agent_->running()) << testing::readFile(home_ / "agent.log");
  }

  // Starts the agent on fresh ports and waits until the tray reads it. False when the agent ended
  // because a port was taken; any other failure is the test's.
  bool startAgent(const std::filesystem::path& passwordFile, const Sha256::Digest& pinned) {
    httpPort_ = testing::freeLoopbackPort();
    // With a device registry the agent takes the LAN token only when allowed to: the tray's status
    // fallback and snapshot refresh need it. Without the folder index the agent keeps serving the
    // snapshot refresh, which it retires (426) once an index is attached.
    const std::vector<std::string> arguments = {
        KESTROVA_AGENT_EXECUTABLE, "--run", "--state-dir", (home_ / "support" / "Agent").string(), "--root",
        home_.folder("Served").string(), "--enable-lan-api", "--lan-api-host", "127.0.0.1", "--lan-api-port",
        std::to_string(httpPort_), "--lan-api-https-port", std::to_string(testing::freeLoopbackPort()),
        "--lan-api-token-file", (home_ / "support" / "lan-api-token").string(), "--lan-api-tls-identity-p12",
        identity_.path("identity.p12"), "--lan-api-tls-identity-password-file", passwordFile.string(),
        "--lan-api-tls-certificate-sha256", Hex::encode(ByteView(pinned.data(), pinned.size())),
        "--lan-api-device-registry", (home_ / "support" / "paired-devices.json").string(), "--lan-api-mac-device-id",
        "mac-e2e", "--lan-api-allow-bearer", "--disable-lazy-index"};
    agent_ = std::make_unique<testing::AgentProcess>(arguments, home_ / "agent.log");
    EXPECT_TRUE(agent_->started());
    const auto tray = client();
    const bool answered = testing::eventually(
        [&] {
          if (!agent_->running()) return true;  // ended: told apart below
          try {
            tray.overview();
            return true;
          } catch (const MenuBarAgentError&) {
            std::this_thread::sleep_for(50ms);
            return false;
          }
        },
        120s);
    if (answered && agent_->running()) return true;
    const std::string log = testing::readFile(home_ / "agent.log");
    agent_.reset();
    if (log.find("Address already in use") != std::string::npos) return false;
    ADD_FAILURE() << "the agent did not answer the tray:\n" << log;
    return true;
  }

  // The tray as the environment would configure it for this agent.
  MenuBarAgentClient client(MenuBarConfiguration::Environment extra = {}) const {
    MenuBarConfiguration::Environment environment = {{"KESTROVA_MENU_BAR_SUPPORT_DIR", (home_ / "support").string()},
                                                     {"KESTROVA_MENU_BAR_PORT", std::to_string(httpPort_)}};
    environment.merge(extra);
    return MenuBarAgentClient(MenuBarConfiguration::fromEnvironment(environment, home_.path().string()),
                              std::make_shared<BlockingHTTPClient>());
  }

  template <class Call>
  static std::optional<MenuBarAgentError> failure(Call call) {
    try {
      call();
    } catch (const MenuBarAgentError& error) {
      return error;
    }
    return std::nullopt;
  }

  TemporaryFolder home_;
  testing::TLSTestIdentity identity_;
  std::uint16_t httpPort_ = 0;
  std::unique_ptr<testing::AgentProcess> agent_;
};

TEST_F(MenuBarAgentEndToEnd, TheTrayReadsAndDrivesTheAgentOverLoopback) {
  const auto tray = client();
  const MenuBarAgentStatus status = tray.status();
  EXPECT_FALSE(status.status.empty());
  // No relay is configured: the agent says so, and the tray says a phone away from home needs
  // the local network or a public address.
  ASSERT_TRUE(status.relay);
  EXPECT_EQ(status.relay->configured, false);
  EXPECT_EQ(status.relay->connected, false);
  EXPECT_EQ(MenuBarStatusInterpreter::awayFromHome(status), MenuBarText::noRelay);
  const auto overview = tray.overview();
  ASSERT_EQ(overview.roots.size(), 1u);
  EXPECT_EQ(overview.roots[0].path, (home_ / "Served").string() + "/");
  EXPECT_EQ(overview.httpPort, httpPort_);
  EXPECT_TRUE(tray.devices().empty());

  const auto invitation = tray.pairingInvite({"home.example.net"});
  EXPECT_FALSE(invitation.payload.empty());
  const auto state = tray.pairingInviteStatus(invitation.inviteID);
  EXPECT_EQ(state.inviteID, invitation.inviteID);
  EXPECT_EQ(state.state, AgentPairingInviteStatus::State::pending);
  EXPECT_EQ(tray.pairingInviteStatus("no such/invite").state, AgentPairingInviteStatus::State::unknown);

  // The agent answers 404 for a device it does not hold.
  EXPECT_EQ(failure([&] { tray.revoke("phone-nobody"); }), MenuBarAgentError::of(Case::notSupported));
  // The agent's own first scan may still be running: that answer is busy, and a later one succeeds.
  std::optional<MenuBarAgentError> refreshed;
  ASSERT_TRUE(testing::eventually(
      [&] {
        refreshed = failure([&] { tray.refreshSnapshot(); });
        if (refreshed == MenuBarAgentError::of(Case::busy)) std::this_thread::sleep_for(50ms);
        return refreshed != MenuBarAgentError::of(Case::busy);
      },
      30s));
  EXPECT_EQ(refreshed, std::nullopt);
}

TEST_F(MenuBarAgentEndToEnd, WithoutTheLocalTokenOnlyTheStatusIsReadThroughTheLANToken) {
  const auto tray = client({{"KESTROVA_MENU_BAR_STATE_DIR", home_.folder("elsewhere").string()}});
  EXPECT_FALSE(tray.status().status.empty());
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { tray.overview(); }, [&] { tray.devices(); }, [&] { tray.pairingInvite({}); },
           [&] { tray.pairingPayload(); }, [&] { tray.pairingInviteStatus("x"); }}) {
    EXPECT_EQ(failure(call), MenuBarAgentError::of(Case::notSupported));
  }

  // A wrong local token is refused outright; a blank LAN token is no token at all.
  home_.write("wrong/local-ui-token", "not-the-token\n");
  EXPECT_EQ(failure([&] { client({{"KESTROVA_MENU_BAR_STATE_DIR", (home_ / "wrong").string()}}).status(); }),
            MenuBarAgentError::of(Case::unauthorized));
  home_.write("support/lan-api-token", "  \n");
  EXPECT_EQ(failure([&] { tray.status(); }), MenuBarAgentError::of(Case::tokenMissing));
  EXPECT_EQ(failure([&] { client().refreshSnapshot(); }), MenuBarAgentError::of(Case::tokenMissing));
}

}  // namespace menu_bar_agent_client_end_to_end_test
}  // namespace kestrova
