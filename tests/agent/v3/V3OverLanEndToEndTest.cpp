// A paired phone against the real agent process: KestrovaAgent --run with HTTPS on 127.0.0.1, the
// folder index over a served tree, the phone's signed and sealed envelope-2 requests over TLS with
// the agent's certificate pinned, and its answers opened and their signatures checked as the phone
// does.

#include <gtest/gtest.h>


#include <set>
#include <string>
#include <vector>

#include "agent/server/LanTLSTestSupport.h"
#include "agent/server/PairedPhoneFixture.h"
#include "core/transport/MacIdentityKeyStore.h"
#include "core/v3/AgentItemIndex.h"
#include "core/v3/V3HelloRequest.h"
#include "core/v3/V3Route.h"
#include "core/v3/V3Protocol.h"
#include "core/v3/V3Response.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Base64.h"
#include "platform/files/WholeFile.h"
#include "support/Eventually.h"
#include "support/SpawnedAgent.h"

namespace kestrova {
namespace {

using testing::PairedPhone;
using testing::TemporaryFolder;
using testing::AgentProcess;
using testing::HTTPAnswer;

namespace fs = std::filesystem;

constexpr int kServedFileCount = 2500;

class ServedAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(identity_.ok()) << identity_.errors();
    pinnedCertificate_ = Sha256::hash(WholeFile::read(identity_.path("cert.der")));

    for (int index = 0; index < kServedFileCount; ++index) {
      char name[32];
      std::snprintf(name, sizeof name, "f%04d.txt", index);
      home_.write(fs::path("Served") / "big" / name, name);
      servedNames_.insert(name);
    }
    home_.write("Served/notes.txt", "notes");

    registryFile_ = home_ / "paired-devices.json";
    phone_.writeRegistry(registryFile_);
    const auto identityKeyFile = home_ / "mac-identity.json";
    phone_.pinnedMacIdentityKey = MacIdentityKeyStore::loadOrCreate(identityKeyFile).publicKey().rawRepresentation();
    const auto passwordFile = home_.write("p12.password", testing::TLSTestIdentity::password, 0600);

    httpsPort_ = testing::freeLoopbackPort();
    const std::vector<std::string> arguments = {
        "--run", "--state-dir", (home_ / "state").string(), "--root", (home_ / "Served").string(),
        "--enable-lan-api", "--lan-api-host", "127.0.0.1", "--lan-api-port", std::to_string(testing::freeLoopbackPort()),
        "--lan-api-https-port", std::to_string(httpsPort_), "--lan-api-tls-identity-p12", identity_.path("identity.p12"),
        "--lan-api-tls-identity-password-file", passwordFile.string(), "--lan-api-device-registry",
        registryFile_.string(), "--lan-api-mac-device-id", phone_.macDeviceID, "--lan-api-mac-identity-key-file",
        identityKeyFile.string(),
        // The agreement key stays off the command line: it travels in the run configuration file.
        "--lan-api-mac-private-key-base64", Base64::encode(phone_.macAgreementKey.rawRepresentation())};
    std::string config = R"({"version": 1, "source": "setup", "arguments": [)";
    for (std::size_t index = 0; index < arguments.size(); ++index) {
      config += (index == 0 ? "\"" : ", \"") + arguments[index] + "\"";
    }
    const auto configFile = home_.write("agent-config.json", config + "]}", 0600);
    agent_ = std::make_unique<AgentProcess>(
        std::vector<std::string>{KESTROVA_AGENT_EXECUTABLE, "--run-config", configFile.string()}, home_ / "agent.log");
    ASSERT_TRUE(agent_->started());
  }

  std::string agentLog() const { return testing::readFile(home_ / "agent.log"); }

  PairedPhone::Sent request(V3Route route, const std::string& plaintext, bool sealed = true) {
    return phone_.send("POST", "/kestrova/v3/" + std::string(rawValue(route)), plaintext, nextSequence_++,
                       SystemClock::shared().now(), sealed, true, "X-Kestrova-Envelope: 2");
  }

  HTTPAnswer send(const PairedPhone::Sent& sent) {
    return testing::parsedAnswer(testing::exchangePinned(httpsPort_, pinnedCertificate_, PairedPhone::wire(sent)));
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
  testing::TLSTestIdentity identity_;
  Sha256::Digest pinnedCertificate_{};
  PairedPhone phone_;
  fs::path registryFile_;
  std::uint16_t httpsPort_ = 0;
  std::set<std::string> servedNames_;
  std::unique_ptr<AgentProcess> agent_;
  std::uint64_t nextSequence_ = 1;
};

TEST_F(ServedAgent, PairedPhonePagesSearchesAndFollowsChangesOverHTTPS) {
  std::optional<V3HelloResponse> ready;
  ASSERT_TRUE(testing::eventually(
      [&] {
        try {
          ready = hello();
          return ready->index.state == V3IndexState::ready && ready->roots.size() == 1;
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(120)))
      << agentLog();
  EXPECT_EQ(ready->protocolVersion, 1);

  const auto big = childNamed(ready->roots[0].rootItemID, "big");
  ASSERT_TRUE(big.has_value());
  std::vector<std::size_t> pageSizes;
  std::optional<V3Cursor> firstNextCursor;
  const auto children = listAll(big->itemID, &pageSizes, &firstNextCursor);
  std::set<std::string> names;
  std::set<std::string> ids;
  for (const auto& child : children) {
    names.insert(child.name);
    ids.insert(child.itemID.rawValue());
  }
  EXPECT_EQ(children.size(), static_cast<std::size_t>(kServedFileCount));  // each child once
  EXPECT_EQ(ids.size(), children.size());
  EXPECT_EQ(names, servedNames_);
  EXPECT_GE(pageSizes.size(), 3u);
  for (const auto size : pageSizes) EXPECT_LE(size, 1000u);

  const auto items = call<V3ItemsResponse>(V3Route::items, V3ItemsRequest{{children[0].itemID, children[1].itemID}, true});
  std::set<std::string> itemIDs;
  for (const auto& item : items.items) itemIDs.insert(item.itemID.rawValue());
  EXPECT_TRUE(itemIDs.contains(children[0].itemID.rawValue()));
  EXPECT_TRUE(itemIDs.contains(big->itemID.rawValue()));  // an ancestor

  const auto hits = call<V3SearchResponse>(V3Route::search, V3SearchRequest{"f0042", std::nullopt, 10, std::nullopt});
  ASSERT_EQ(hits.hits.size(), 1u);
  EXPECT_EQ(hits.hits[0].item.name, "f0042.txt");

  // Bad input changes nothing: neither the registry nor the index.
  const auto registryBefore = WholeFile::read(registryFile_);
  const auto anchorBefore = hello().anchor;
  const auto unsealed = send(request(V3Route::list, textOf(V3Protocol::encode(V3ListRequest{big->itemID, std::nullopt, 5})), false));
  EXPECT_EQ(unsealed.status, 426);
  EXPECT_EQ(unsealed.body, "upgrade required");
  const auto once = request(V3Route::hello, textOf(V3Protocol::encode(V3HelloRequest{1, "again"})));
  EXPECT_EQ(send(once).status, 200);
  const auto replayed = send(once);
  EXPECT_EQ(replayed.status, 401);
  EXPECT_EQ(replayed.body, "replayed request");
  ASSERT_TRUE(firstNextCursor.has_value());
  std::string tampered = firstNextCursor->rawValue();
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  const auto tamperedCursor = V3Cursor::fromRawValue(tampered);
  ASSERT_TRUE(tamperedCursor.has_value());  // still of a cursor's form: only the agent can tell
  try {
    call<V3ListResponse>(V3Route::list, V3ListRequest{big->itemID, tamperedCursor, 1000});
    ADD_FAILURE() << "a tampered cursor was accepted";
  } catch (const V3Error& error) {
    EXPECT_EQ(error.code, V3ErrorCode::cursorInvalid);
  }
  EXPECT_EQ(WholeFile::read(registryFile_), registryBefore);
  EXPECT_EQ(hello().anchor, anchorBefore);
  EXPECT_EQ(listAll(big->itemID).size(), static_cast<std::size_t>(kServedFileCount));

  // A file created on disk reaches the phone through the change feed, and its folder revalidates as
  // changed.
  home_.write("Served/big/created-later.txt", "new");
  std::optional<V3Change> created;
  ASSERT_TRUE(testing::eventually(
      [&] {
        const auto feed = call<V3ChangesResponse>(V3Route::changes, V3ChangesRequest{anchorBefore, 100});
        for (const auto& change : feed.changes) {
          if (change.item && change.item->name == "created-later.txt") created = change;
        }
        return created.has_value();
      },
      std::chrono::seconds(60)))
      << agentLog();
  EXPECT_EQ(created->op, V3ChangeOp::created);
  EXPECT_EQ(created->item->parentID, big->itemID);

  ASSERT_TRUE(big->folderVersion.has_value());
  const auto revalidated =
      call<V3RevalidateResponse>(V3Route::revalidate, V3RevalidateRequest{{V3FolderVersionClaim{big->itemID, *big->folderVersion}}});
  ASSERT_EQ(revalidated.changed.size(), 1u);
  EXPECT_EQ(revalidated.changed[0].folderID, big->itemID);
  EXPECT_NE(revalidated.changed[0].version, *big->folderVersion);
  EXPECT_TRUE(agent_->running()) << agentLog();
}

}  // namespace
}  // namespace kestrova
