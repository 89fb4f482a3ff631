/*
 * Checks the two JSON status documents and the status block that LanStatusDocuments builds from
 * settings, provider functions and cached status facts. The fixture's everything() supplies each
 * optional input; a test then removes or changes some and looks at which members vanish, turn
 * false or stay. The golden files pin the whole text, including the order of members. Clock and
 * facts are fixed, so repeated builds must give the same bytes, on which the golden test and the
 * thread test both rely.
 */
#include "agent/server/LanStatusDocuments.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/TemporaryFolder.h"
#include "LanStatusTestSupport.h"
#include "platform/json/JsonParser.h"

namespace kestrova {
namespace lan_status_documents_test {

using testing::agentStatusForLan;
using testing::readFile;
using testing::TemporaryFolder;

// The fixture folder is a macro that the build has to define.
const std::filesystem::path kGoldens = std::filesystem::path(KESTROVA_FIXTURES_DIR) / "http";

// The bytes run from 1 to 64 and are the same on each call, so whatever the document derives from
// the key stays constant for the golden file.
Bytes identityPublicKey() {
  Bytes key(64);
  for (std::size_t index = 0; index < key.size(); ++index) key[index] = static_cast<std::uint8_t>(index + 1);
  return key;
}

// All times are fixed. The uptime is set by hand and not worked out from the fixture's clock, by
// which it would be 750 seconds: 1'700'000'950 less the last wake at 1'700'000'200.
LanAPIRuntimeStatus everyRuntimeFact() {
  AgentPowerStatus power;
  power.state = "awake";
  power.lastSleepAt = dates::fromWholeSeconds(1'700'000'100);
  power.lastWakeAt = dates::fromWholeSeconds(1'700'000'200);
  power.uptimeSinceWake = 700;
  power.wakeCount = 1;
  AgentWakeRecoveryStatus recovery;
  recovery.trigger = "wake";
  recovery.completedAt = dates::fromWholeSeconds(1'700'000'201);
  recovery.httpListenerHealthy = true;
  recovery.httpsListenerHealthy = true;
  power.lastRecovery = recovery;
  AgentIdleSleepStatus idle;
  idle.enabled = true;
  idle.prevented = true;
  idle.powerSource = "ac";
  power.idleSleep = idle;

  AgentRelayStatus relay;
  relay.configured = true;
  relay.connected = true;
  relay.tunnelID = "tun-1";
  AgentUPnPStatus upnp;
  upnp.enabled = true;
  upnp.lastResult = AgentUPnPResult::ok;
  upnp.externalPort = 8443;
  // The build number has blanks and a line feed around it, and the commit is a build setting that
  // was never filled in. A later test expects "212" and no commit member.
  return {power, LanAPIAgentBuildPayload::fromValues("1.4.0", " 212 \n", "$(GIT_COMMIT)"), relay, upnp};
}

// A server with every optional input present, over a status.json with facts.
struct StatusDocuments : ::testing::Test {
  TemporaryFolder folder;
  // Read through a lambda each time it is asked, so a test can change it after everything() has
  // returned. It is atomic because documents may be built on several threads.
  std::atomic<bool> indexAttached = true;

  // Also writes status.json, so a test that wants the file missing must remove it after this call.
  // The lambda for the index captures the fixture, which therefore has to outlive the documents.
  LanStatusDocumentsOptions everything() {
    SelectedRootAccessStatus access{"/home/u/Photos", true, true, false, "bookmark_stale"};
    folder.write("status.json", agentStatusForLan(1234, {"/home/u/Photos"}, std::vector{access}).encoded());
    LanStatusDocumentsOptions options;
    options.host = "0.0.0.0";
    options.port = 8787;
    options.isRunning = [] { return true; };
    options.isTLSRunning = [] { return true; };
    options.tls = LanStatusTLSSettings{8443, "ab12"};
    options.snapshotDirectory = folder / "ProviderSnapshot";
    options.hasEncryptedResponseConfig = true;
    options.requiresEncryptedTransport = true;
    options.macIdentityPublicKey = identityPublicKey();
    options.hasDeviceRegistry = true;
    options.hasSyncOperationQueue = true;
    options.hasRequestLog = true;
    // Returns the time it was given, so the disk member follows the clock in the options.
    options.diskStatus = [](Date now) {
      return AgentDiskSpaceStatus{"/srv/state", 9'000'000'000, 1'000'000'000, false, now};
    };
    options.runtimeStatusProvider = everyRuntimeFact;
    options.itemIndexAttached = [this] { return indexAttached.load(); };
    options.snapshotFacts = std::make_shared<LanStatusSnapshotCache>(folder / "status.json", options.snapshotDirectory);
    // The options keep only a pointer, so the clock must outlive this function. Being static it is
    // shared by the tests in this process, and a test that moved it would change the documents of
    // the others.
    static FakeClock clock(dates::fromWholeSeconds(1'700'000'950));
    options.clock = &clock;
    return options;
  }
};

JsonValue parsed(const Bytes& body) { return JsonParser::parse(textOf(body)); }

TEST_F(StatusDocuments, BothDocumentsMatchTheirGoldenFiles) {
  LanStatusDocuments documents(everything());
  // Golden files end with a line feed for the editor's sake; the answers do not.
  EXPECT_EQ(textOf(documents.statusV2JSON()) + "\n", readFile(kGoldens / "status-v2.json"));
  EXPECT_EQ(textOf(documents.statusJSON()) + "\n", readFile(kGoldens / "status-v1.json"));

  // The overload that takes a request wraps the same bytes in a 200 answer.
  const auto answer = documents.statusV2JSON(HTTPRequest{});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.reason, "OK");
  EXPECT_EQ(answer.contentType, "application/json");
  EXPECT_EQ(answer.body, documents.statusV2JSON());
}

TEST_F(StatusDocuments, MissingFactsGiveADegradedDocumentWithEveryOtherMember) {
  auto options = everything();
  // Must come after everything(), which writes the file. The cache has read nothing yet, so it has
  // no older facts to fall back on.
  std::filesystem::remove(folder / "status.json");
  LanStatusDocuments documents(options);

  const auto v2 = parsed(documents.statusV2JSON());
  EXPECT_EQ(v2.find("status")->asString(), "degraded");
  // The item count stays as 0, while the other facts from the status file are left out altogether.
  EXPECT_EQ(v2.find("itemCount")->asInteger(), 0);
  for (const char* key : {"generatedAt", "agentHeartbeatAt", "selectedRootCount", "rootAccess"}) {
    EXPECT_EQ(v2.find(key), nullptr) << key;
  }
  // These members come from the options and not from status.json, so losing the file must not
  // remove them.
  for (const char* key : {"transport", "capabilities", "disk", "powerState", "agent", "relay", "upnp"}) {
    EXPECT_NE(v2.find(key), nullptr) << key;
  }
  EXPECT_EQ(textOf(documents.statusJSON()),
            R"({"httpsPort":8443,"httpsRunning":true,"itemCount":0,"status":"degraded","tlsCertificateSHA256":"ab12"})");
}

TEST_F(StatusDocuments, TransportAndCapabilitiesFollowTheServersInputs) {
  struct Case {
    bool encrypted, identityKey, registry;
    bool pairedClientAuth, envelopeV2, keyIDShown;
  };
  // The rows spell out two rules. Paired client auth needs encryption settings or a device
  // registry, so either one alone is enough. Envelope v2 and the key ID need encryption settings
  // and the identity key together: the second row has the key without encryption and shows
  // neither.
  const Case cases[] = {
      {true, false, false, true, false, false},
      {false, true, true, true, false, false},
      {false, false, false, false, false, false},
      {true, true, false, true, true, true},
  };
  for (const auto& c : cases) {
    auto options = everything();
    options.hasEncryptedResponseConfig = c.encrypted;
    if (!c.identityKey) options.macIdentityPublicKey.reset();
    options.hasDeviceRegistry = c.registry;
    const auto v2 = parsed(LanStatusDocuments(options).statusV2JSON());
    const auto& capabilities = *v2.find("capabilities");
    const auto& transport = *v2.find("transport");
    // Three digits name the row by its inputs; "110" means encryption and key but no registry.
    const std::string label = std::to_string(c.encrypted) + std::to_string(c.identityKey) + std::to_string(c.registry);
    EXPECT_EQ(capabilities.find("pairedClientAuth")->asBool(), c.pairedClientAuth) << label;
    EXPECT_EQ(capabilities.find("envelopeV2")->asBool(), c.envelopeV2) << label;
    EXPECT_EQ(transport.find("macIdentityKeyID") != nullptr, c.keyIDShown) << label;
    // The requiresEncryptedTransport option stays true in all rows, yet the member is true only
    // where encryption settings exist. The wish alone does not count.
    EXPECT_EQ(transport.find("requiresEncryptedTransport")->asBool(), c.encrypted) << label;
  }
}

TEST_F(StatusDocuments, AbsentInputsOnlyRemoveOrFalsifyTheirMembers) {
  auto options = everything();
  options.tls.reset();
  options.diskStatus = nullptr;
  options.runtimeStatusProvider = nullptr;
  // Set before the documents are built. The lambda in the options reads the fixture's value, so
  // options need no change.
  indexAttached = false;
  LanStatusDocuments documents(options);

  const auto v2 = parsed(documents.statusV2JSON());
  // The status file is still there, and the missing options do not make the document degraded.
  EXPECT_EQ(v2.find("status")->asString(), "ok");
  const auto& transport = *v2.find("transport");
  EXPECT_TRUE(transport.find("httpEnabled")->asBool());
  for (const char* key : {"httpsPort", "httpsRunning", "tlsCertificateSHA256"}) EXPECT_EQ(transport.find(key), nullptr);
  const auto& capabilities = *v2.find("capabilities");
  for (const char* key : {"relayOriginBridge", "sleepWakeStatus", "diskSpaceGuard"}) {
    EXPECT_FALSE(capabilities.find(key)->asBool()) << key;
  }
  // Without an index this capability is left out, whereas the three above stay in the document as
  // false.
  EXPECT_EQ(capabilities.find("lazyEnumeration"), nullptr);
  // The disk block disappears without a disk provider, but diskLow remains and reads false.
  EXPECT_FALSE(v2.find("diskLow")->asBool());
  for (const char* key : {"disk", "powerState", "lastSleepAt", "lastWakeAt", "uptimeSinceWake", "idleSleepPrevented",
                          "lastWakeRecovery", "agent", "relay", "upnp"}) {
    EXPECT_EQ(v2.find(key), nullptr) << key;
  }

  const auto v1 = parsed(documents.statusJSON());
  for (const char* key : {"httpsPort", "httpsRunning", "tlsCertificateSHA256"}) EXPECT_EQ(v1.find(key), nullptr);
  const auto block = documents.status();
  // The optionals are tested for presence, not value, so an httpsRunning that held false would
  // fail here too.
  EXPECT_FALSE(block.httpsPort || block.httpsRunning || block.tlsCertificateSHA256);
}

TEST_F(StatusDocuments, RuntimeGoneLeavesPowerAndBuildButNoRelay) {
  auto options = everything();
  // The facts still arrive, only without relay and UPnP. That differs from having no provider at
  // all, which also removes power and build.
  options.runtimeStatusProvider = [] {
    auto facts = everyRuntimeFact();
    facts.relay.reset();
    facts.upnp.reset();
    return facts;
  };
  options.isTLSRunning = [] { return false; };
  const auto v2 = parsed(LanStatusDocuments(options).statusV2JSON());
  EXPECT_FALSE(v2.find("capabilities")->find("relayOriginBridge")->asBool());
  EXPECT_TRUE(v2.find("capabilities")->find("sleepWakeStatus")->asBool());
  EXPECT_EQ(v2.find("relay"), nullptr);
  EXPECT_EQ(v2.find("upnp"), nullptr);
  EXPECT_EQ(v2.find("powerState")->asString(), "awake");
  EXPECT_EQ(v2.find("agent")->find("build")->asString(), "212");
  EXPECT_EQ(v2.find("agent")->find("gitCommit"), nullptr);  // an unexpanded build setting
  EXPECT_FALSE(v2.find("transport")->find("httpsRunning")->asBool());
  // The port comes from the TLS settings, so it is shown even while the TLS listener is down.
  EXPECT_EQ(v2.find("transport")->find("httpsPort")->asInteger(), 8443);
}

TEST_F(StatusDocuments, StatusBlockComesFromTheServersFields) {
  auto options = everything();
  // Only the plain listener is reported as stopped. The expected block still has httpsRunning
  // true, since the two are asked separately.
  options.isRunning = [] { return false; };
  const auto block = LanStatusDocuments(options).status();
  AgentLanAPIStatus expected;
  expected.host = "0.0.0.0";
  expected.port = 8787;
  expected.running = false;
  expected.httpsPort = 8443;
  expected.httpsRunning = true;
  expected.tlsCertificateSHA256 = "ab12";
  // The directory is reported as configured; nothing in this fixture creates it.
  expected.snapshotPath = (folder / "ProviderSnapshot").string();
  expected.requiresEncryptedTransport = true;
  EXPECT_EQ(block, expected);
}

TEST_F(StatusDocuments, ConcurrentBuildsAreEachComplete) {
  LanStatusDocuments documents(everything());
  // Built before the threads start, so the status facts are already cached and the 200 builds, 4
  // threads of 50, share them.
  const auto reference = documents.statusV2JSON();
  std::atomic<int> mismatches = 0;
  std::vector<std::thread> threads;
  for (int thread = 0; thread < 4; ++thread) {
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        if (documents.statusV2JSON() != reference) ++mismatches;
      }
    });
  }
  // All threads must be joined before the count is compared, and before the objects they capture
  // by reference go away.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace lan_status_documents_test
}  // namespace kestrova
