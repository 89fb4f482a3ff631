#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "agent/pairing/PairingCoordinatorFixture.h"
#include "agent/server/LanRequestAuthorizer.h"
#include "agent/server/PairedPhoneFixture.h"
#include "core/pairing/DirectPairResponse.h"
#include "core/transport/DirectDeviceRegistry.h"

namespace kestrova {
namespace pairing_confirmed_by_signed_request_test {

using namespace std::chrono_literals;

// A phone that received its pairing answer while the answer's confirmation was lost, as when the
// agent is killed between the two: the record stays pending. The phone then speaks to the agent.
struct PairingConfirmation : ::testing::Test, testing::PairingCoordinatorFixture {
  AgentPairingCoordinator coordinator{configuration(), options()};
  testing::SimulatedPhone phone;
  std::uint64_t sequence = 0;

  void SetUp() override { phone.clientKey = phoneKey; }

  // Pairs "phone-1" afresh and drops the confirmation; the phone keeps the session of the answer.
  void pairLosingTheConfirmation() {
    std::filesystem::remove(registry);
    const auto result = coordinator.handlePairRequest(body(requestFor(coordinator.issueInvitation({}))), true,
                                                      "192.168.1.50");
    ASSERT_EQ(result.status, 200);
    ASSERT_TRUE(result.delivered) << "a first pairing waits for its confirmation";
    phone.sessionID = Json::decode<DirectPairResponse>(textOf(result.body), JsonFormat{}).sessionID;
    ASSERT_TRUE(isPending());
  }

  bool isPending() const {
    const auto record = DirectDeviceRegistry::load(registry).record(DeviceID("phone-1"));
    return record && record->pendingUntil;
  }

  LanRequestAuthorizer authorizer() {
    LanRequestAuthorizer::Options settings;
    settings.deviceRegistryFile = registry;
    settings.replayGuard = std::make_shared<DirectPairedRequestReplayGuard>();
    settings.channel = [](const HTTPRequest&) { return LanRequestChannel{true, false}; };
    settings.clock = &clock;
    return LanRequestAuthorizer(settings);
  }

  // A request of the phone in its paired session, signed with its key.
  HTTPRequest signedRequest() { return phone.send("GET", "/kestrova/v2/status", "", ++sequence, clock.now(), false).request; }

  // Past the pairing's time, the next registry write (another phone pairing) drops what is still pending.
  void letThePairingLapse() {
    clock.advance(601s);
    const auto other = coordinator.handlePairRequest(body(requestFor(coordinator.issueInvitation({}), "phone-2")),
                                                     true, "192.168.1.51");
    ASSERT_EQ(other.status, 200);
  }
};

TEST_F(PairingConfirmation, TheFirstGoodSignedRequestInThePairedSessionCompletesThePairing) {
  struct Case {
    const char* why;
    std::function<HTTPRequest(testing::SimulatedPhone&, std::uint64_t, Date)> request;
    RequestAuthorization decision;
    bool confirms;
  };
  const auto unsignedRequest = [](testing::SimulatedPhone& sender, std::uint64_t number, Date now) {
    return sender.send("GET", "/kestrova/v2/status", "", number, now, false, false).request;
  };
  const auto signedByAnotherKey = [](testing::SimulatedPhone& sender, std::uint64_t number, Date now) {
    testing::SimulatedPhone impostor = sender;
    impostor.clientKey = P256PrivateKey::generate();
    return impostor.send("GET", "/kestrova/v2/status", "", number, now, false).request;
  };
  const auto signedInAnotherSession = [](testing::SimulatedPhone& sender, std::uint64_t number, Date now) {
    testing::SimulatedPhone unanswered = sender;  // the key of the pairing, not its answer
    unanswered.sessionID = "a-session-of-its-own";
    return unanswered.send("GET", "/kestrova/v2/status", "", number, now, false).request;
  };
  const auto signedInThePairedSession = [](testing::SimulatedPhone& sender, std::uint64_t number, Date now) {
    return sender.send("GET", "/kestrova/v2/status", "", number, now, false).request;
  };
  const Case cases[] = {
      {"signed in the paired session", signedInThePairedSession, RequestAuthorization::ok, true},
      {"unsigned", unsignedRequest, RequestAuthorization::unauthorized, false},
      {"signed by another key", signedByAnotherKey, RequestAuthorization::unauthorized, false},
      // The pending record authorizes, but only the answer tells the phone the session.
      {"signed in another session", signedInAnotherSession, RequestAuthorization::ok, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    pairLosingTheConfirmation();
    auto decider = authorizer();
    EXPECT_EQ(decider.authorization(c.request(phone, ++sequence, clock.now())), c.decision);
    EXPECT_EQ(isPending(), !c.confirms);
    // Only a complete pairing is listed as a paired device.
    EXPECT_EQ(coordinator.devices().size(), c.confirms ? 1u : 0u);

    letThePairingLapse();
    const auto later = decider.authorization(signedRequest());
    EXPECT_EQ(later, c.confirms ? RequestAuthorization::ok : RequestAuthorization::unauthorized);
    EXPECT_EQ(DirectDeviceRegistry::load(registry).record(DeviceID("phone-1")).has_value(), c.confirms);
  }
}

// The agent killed while a signed request confirms the pairing: the registry still loads and holds
// the phone, pending or confirmed; once the decision was made, confirmed.
TEST_F(PairingConfirmation, AKillDuringTheConfirmationLeavesTheRecordWholeAndConfirmedOnceDecided) {
  // Delays in microseconds after the child starts; -1: once the decision has been made.
  for (const int delay : {0, 100, 300, 1000, 3000, -1}) {
    SCOPED_TRACE(delay);
    pairLosingTheConfirmation();
    const HTTPRequest request = signedRequest();
    int decided[2];
    ASSERT_EQ(::pipe(decided), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(decided[0]);
      const char outcome = authorizer().authorization(request) == RequestAuthorization::ok ? 'y' : 'n';
      if (::write(decided[1], &outcome, 1) != 1) ::_exit(3);
      for (;;) ::pause();  // the answer is being sent when the kill comes
    }
    ::close(decided[1]);
    if (delay < 0) {
      char outcome = 0;
      ASSERT_EQ(::read(decided[0], &outcome, 1), 1);
      EXPECT_EQ(outcome, 'y');
    } else {
      ::usleep(static_cast<useconds_t>(delay));
    }
    ::kill(child, SIGKILL);
    int waited = 0;
    ASSERT_EQ(::waitpid(child, &waited, 0), child);
    ::close(decided[0]);

    std::optional<DirectDeviceRecord> record;
    ASSERT_NO_THROW(record = DirectDeviceRegistry::load(registry).record(DeviceID("phone-1")));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->transportSessionID, DirectTransportSessionID(phone.sessionID));
    if (delay < 0) {
      EXPECT_FALSE(record->pendingUntil);
    }
  }
}

}  // namespace pairing_confirmed_by_signed_request_test
}  // namespace kestrova
