#pragma once

// The real agent process for tests that speak to it as a paired phone: KestrovaAgent --run with
// HTTPS on 127.0.0.1 and the folder index over a served tree; requests signed and sealed with
// envelope 2, answers opened and their signatures checked as the phone does, the certificate pinned.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/server/LanTLSTestSupport.h"
#include "agent/server/PairedPhoneFixture.h"
#include "core/transport/MacIdentityKeyStore.h"
#include "core/v3/V3HelloRequest.h"
#include "core/v3/V3HelloResponse.h"
#include "core/v3/V3ListRequest.h"
#include "core/v3/V3ListResponse.h"
#include "core/v3/V3Protocol.h"
#include "core/v3/V3Response.h"
#include "core/v3/V3Route.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Base64.h"
#include "platform/files/WholeFile.h"
#include "support/Eventually.h"
#include "support/SpawnedAgent.h"
#include "support/TemporaryFolder.h"

namespace kestrova::testing {

// The agent started from its run configuration with HTTPS on 127.0.0.1, a served folder "Served"
// under home_, a registry with phone_ paired, and phone_ pinning the agent's certificate and
// identity key. A subclass fills the served tree in prepareServedTree(); startAgent() may be called
// again after stopAgent() and reuses the state folder and the ports.
class SpawnedAgentTest : public ::testing::Test {
 protected:
  virtual void prepareServedTree() { home_.folder("Served"); }
  // Options added to the run configuration after the LAN API's own.
  virtual std::vector<std::string> extraRunArguments() { return {}; }
  // The served folders; without any, the agent keeps no index and exports no snapshot, so the
  // snapshot route serves whatever file a test puts in the snapshot folder.
  virtual std::vector<std::string> rootArguments() const { return {"--root", (home_ / "Served").string()}; }

  void SetUp() override {
    ASSERT_TRUE(identity_.ok()) << identity_.errors();
    pinnedCertificate_ = Sha256::hash(WholeFile::read(identity_.path("cert.der")));
    prepareServedTree();

    registryFile_ = home_ / "paired-devices.json";
    phone_.writeRegistry(registryFile_);
    const auto identityKeyFile = home_ / "mac-identity.json";
    phone_.pinnedMacIdentityKey = MacIdentityKeyStore::loadOrCreate(identityKeyFile).publicKey().rawRepresentation();
    const auto passwordFile = home_.write("p12.password", TLSTestIdentity::password, 0600);

    httpsPort_ = freeLoopbackPort();
    httpPort_ = freeLoopbackPort();
    std::vector<std::string> arguments = {"--run", "--state-dir", (home_ / "state").string()};
    const auto roots = rootArguments();
    arguments.insert(arguments.end(), roots.begin(), roots.end());
    const LoopbackLanAPI lanAPI{httpPort_, httpsPort_, identity_.path("identity.p12"), passwordFile.string(),
                                registryFile_.string(), phone_.macDeviceID};
    const auto lanArguments = lanAPI.arguments();
    arguments.insert(arguments.end(), lanArguments.begin(), lanArguments.end());
    // The agreement key stays off the command line: it travels in the run configuration file.
    arguments.insert(arguments.end(), {"--lan-api-mac-identity-key-file", identityKeyFile.string(),
                                       "--lan-api-mac-private-key-base64",
                                       Base64::encode(phone_.macAgreementKey.rawRepresentation())});
    const auto extra = extraRunArguments();
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    configFile_ = home_.write("agent-config.json", agentRunConfiguration(arguments), 0600);
    startAgent();
  }

  void startAgent() {
    agent_ = std::make_unique<AgentProcess>(
        std::vector<std::string>{KESTROVA_AGENT_EXECUTABLE, "--run-config", configFile_.string()}, home_ / "agent.log");
    ASSERT_TRUE(agent_->started());
  }
  void stopAgent(int signal) { agent_->stop(signal); }

  // The first hello that shows the index ready with its one root; nothing within two minutes.
  std::optional<V3HelloResponse> helloWhenReady() {
    std::optional<V3HelloResponse> ready;
    const bool answered = eventually(
        [&] {
          try {
            ready = hello();
            return ready->index.state == V3IndexState::ready && ready->roots.size() == 1;
          } catch (const std::exception&) {
            return false;
          }
        },
        std::chrono::seconds(120));
    return answered ? ready : std::nullopt;
  }

  std::string agentLog() const { return readFile(home_ / "agent.log"); }

  SimulatedPhone::Sent request(V3Route route, const std::string& plaintext, bool sealed = true) {
    return phone_.send("POST", "/kestrova/v3/" + std::string(rawValue(route)), plaintext, nextSequence_++,
                       SystemClock::shared().now(), sealed, true, "X-Kestrova-Envelope: 2");
  }

  HTTPAnswer send(const SimulatedPhone::Sent& sent) {
    return parsedAnswer(exchangePinned(httpsPort_, pinnedCertificate_, SimulatedPhone::wire(sent)));
  }

  // One V3 call as the phone makes it: the answer must be a signed 200 that opens; a V3 error in it
  // is thrown.
  template <class Result, class Request>
  Result call(V3Route route, const Request& message) {
    const auto sent = request(route, textOf(V3Protocol::encode(message)));
    const auto answer = send(sent);
    if (answer.status != 200) throw std::runtime_error("HTTP " + std::to_string(answer.status) + ": " + answer.body);
    const Bytes plaintext = phone_.open(sent, bytesOf(answer.body), "application/json", 200,
                                        DirectTransportEnvelopeEncoding::json);
    return V3Protocol::decode<V3Response<Result>>(plaintext).get();
  }

  V3HelloResponse hello() { return call<V3HelloResponse>(V3Route::hello, V3HelloRequest{1, "end-to-end"}); }

  // Every child of a folder, page by page; the page sizes are noted.
  std::vector<V3ItemRecord> listAll(const ItemID& folderID, std::vector<std::size_t>* pageSizes = nullptr,
                                    std::optional<V3Cursor>* secondCursor = nullptr) {
    std::vector<V3ItemRecord> children;
    std::optional<V3Cursor> cursor;
    do {
      const auto page = call<V3ListResponse>(V3Route::list, V3ListRequest{folderID, cursor, 1000});
      children.insert(children.end(), page.items.begin(), page.items.end());
      if (pageSizes != nullptr) pageSizes->push_back(page.items.size());
      if (secondCursor != nullptr && !*secondCursor) *secondCursor = page.nextCursor;
      cursor = page.nextCursor;
    } while (cursor);
    return children;
  }

  std::optional<V3ItemRecord> childNamed(const ItemID& folderID, const std::string& name) {
    for (const auto& child : listAll(folderID)) {
      if (child.name == name) return child;
    }
    return std::nullopt;
  }

  TemporaryFolder home_;
  TLSTestIdentity identity_;
  Sha256::Digest pinnedCertificate_{};
  SimulatedPhone phone_;
  std::filesystem::path registryFile_;
  std::filesystem::path configFile_;
  std::uint16_t httpsPort_ = 0;
  std::uint16_t httpPort_ = 0;
  std::unique_ptr<AgentProcess> agent_;
  std::uint64_t nextSequence_ = 1;
};

}  // namespace kestrova::testing
