// A full enumeration of one folder of 100 000 files as the phone's V3 client makes it, beside the
// index's own listing of the same folder in the same run; the difference is the transport's share.
// Reports, each for the whole folder in pages of 1 000:
//   IndexEnumeration            SQLiteItemIndex::list page after page, in process
//   KeepAliveEnumeration/1      V3Client::list over V3KeepAliveTransport to the agent's HTTPS
//                               server on loopback (in process): sealed, signed, pinned TLS, the
//                               answer verified and opened; connections kept alive and reused
//   KeepAliveEnumeration/0      the same with keep-alive off: a new TLS connection per page
// Counters: items/s, p50_ms and p99_ms per page, and (over the transport) reused connections.
// The folder is written straight into the index database; the certificate comes from openssl.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/index/SQLiteItemIndex.h"
#include "agent/server/LanFileAPIServer.h"
#include "agent/server/LanRequestAuthorizer.h"
#include "agent/server/LanRouteTable.h"
#include "agent/server/LanSealedExchange.h"
#include "agent/v3/LanV3Handoff.h"
#include "agent/v3/V3RouteDispatcher.h"
#include "core/connectivity/ManualNetworkPathSource.h"
#include "core/transport/DirectDeviceRegistry.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "core/transport/DirectTransportClientKeys.h"
#include "core/v3/V3Limits.h"
#include "core/v3/V3SortKey.h"
#include "core/v3client/V3Client.h"
#include "core/v3client/V3KeepAliveTransport.h"
#include "core/v3client/V3NetworkHTTPExecutor.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "platform/files/WholeFile.h"
#include "support/BenchScratchFolder.h"
#include "support/BenchTLSIdentity.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kFolderEntries = 100'000;
constexpr std::int64_t kPageEntries = 1'000;

BenchScratchFolder& scratch() {
  static BenchScratchFolder folder("kestrova-v3-enumeration-bench");
  return folder;
}

// The index with one listed folder of kFolderEntries files below its root.
struct BenchIndex {
  std::shared_ptr<SQLiteItemIndex> index;
  ItemID folderID = SQLiteItemIndex::newItemID();

  BenchIndex() {
    const auto base = scratch().path() / "index";
    fs::create_directories(base / "Root");
    index = std::make_shared<SQLiteItemIndex>(
        SQLiteItemIndex::Configuration::standard(base / "index.sqlite", {base / "Root"}, IndexExclusions::standard()));
    const auto rootID = index->roots()[0].rootID.rawValue();
    index->write([&] {
      index->writer().run(
          "INSERT INTO items(item_id, root_id, parent_rowid, name, sort_key, kind, size, mtime, content_hash, "
          "generation, seq, file_key, birth, version_seq, listed_at) "
          "VALUES(?, ?, ?, 'Photos', ?, 0, 0, 1700000000, NULL, 1, 0, NULL, NULL, 0, 1700000000)",
          {folderID.rawValue(), rootID, index->roots()[0].rowID, V3SortKey::make("Photos", V3ItemKind::folder)});
      const std::int64_t folderRow = index->writer().lastInsertRowID();
      index->writer().run(
          "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < ?) "
          "INSERT INTO items(item_id, root_id, parent_rowid, name, sort_key, kind, size, mtime, content_hash, "
          "generation, seq, file_key, birth, version_seq, listed_at) "
          "SELECT printf('item-%064d', x), ?, ?, printf('IMG_%06d.jpg', x), "
          "  CAST(x'01' || lower(printf('img_%06d.jpg', x)) AS BLOB), 2, 1000 + x, 1700000000, NULL, 1, 0, NULL, NULL, "
          "  0, NULL FROM n",
          {kFolderEntries, rootID, folderRow});
    });
  }
};

BenchIndex& sharedIndex() {
  static BenchIndex built;
  return built;
}

// The agent's HTTPS server with the V3 routes over the shared index, and one paired phone's keys.
class BenchAgent {
 public:
  BenchAgent() {
    auto& identity = sharedIdentity();
    if (!identity.made) return;
    const auto folder = scratch().path() / "agent";
    fs::create_directories(folder);
    const auto registryFile = folder / "paired-devices.json";
    DirectDeviceRegistry(registryFile,
                         {DirectDeviceRecord(DeviceID(phoneID_), "Phone", PlatformKind::iPhone,
                                             phoneKey_.publicKey().rawRepresentation(),
                                             DirectTransportClientKeys::agreementPublicKeyRawRepresentation(
                                                 phoneKey_.rawRepresentation()),
                                             DirectTransportSessionID(sessionID_), DeviceID(macID_),
                                             dates::fromWholeSeconds(1'700'000'000))})
        .save();
    const DirectLanEncryptedResponseConfig base(DirectTransportSessionID("registry-unbound-bench"), DeviceID(macID_),
                                                DeviceID("registry-unbound"),
                                                macAgreementKey_.publicKey().rawRepresentation(), std::nullopt,
                                                macAgreementKey_.rawRepresentation(), false);
    LanRequestAuthorizer::Options authorizerOptions;
    authorizerOptions.encryptedResponseConfig = base;
    authorizerOptions.deviceRegistryFile = registryFile;
    authorizerOptions.replayGuard = std::make_shared<DirectPairedRequestReplayGuard>();
    auto authorizer = std::make_shared<LanRequestAuthorizer>(authorizerOptions);
    auto exchange =
        std::make_shared<LanSealedExchange>(LanSealedExchange::Options{base, macIdentityKey_, registryFile, authorizer});
    auto handoff = std::make_shared<LanV3Handoff>(LanV3HandoffOptions{
        exchange, folder / "ProviderSnapshot",
        [](std::shared_ptr<AgentItemIndex> index, const fs::path& uploads) {
          return std::make_shared<V3RouteDispatcher>(std::move(index), uploads);
        },
        {}});
    handoff->setItemIndex(sharedIndex().index);

    LanRouteTable::Options table;
    table.authorizer = authorizer;
    table.security = exchange;
    table.v3 = handoff;
    table.hasSealingSettings = true;
    LanFileAPIServerOptions options;
    options.host = "127.0.0.1";
    options.snapshotDirectory = folder / "ProviderSnapshot";
    options.deviceRegistryFile = registryFile;
    options.sealer = exchange;
    LanFileAPIServerTLSConfig tls;
    tls.identityPKCS12URL = identity.file("identity.p12");
    tls.identityPassword = identityPassword;
    options.tlsConfig = tls;
    server_ = std::make_unique<LanFileAPIServer>(options);
    server_->setRouter(std::make_shared<LanRouteTable>(table));
    server_->start();
    for (int look = 0; look < 300 && !server_->isTLSRunning(); ++look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ready_ = server_->isTLSRunning();
  }

  bool ready() const { return ready_; }

  // The phone's route to this server: pinned HTTPS on loopback, sealed for the Mac's keys.
  V3RouteCandidate route() const {
    V3RouteCandidate candidate;
    candidate.kind = V3RouteKind::lan;
    candidate.config.baseURL = "https://127.0.0.1:" + std::to_string(server_->boundHTTPSPort().value_or(0));
    candidate.config.encryptedTransport = DirectLanEncryptedTransportConfig(
        DirectTransportSessionID(sessionID_), DeviceID(phoneID_), DeviceID(macID_), phoneKey_.rawRepresentation(),
        macAgreementKey_.publicKey().rawRepresentation(), macIdentityKey_.publicKey().rawRepresentation());
    candidate.config.serverTrustPolicy.pinnedCertificateSHA256Hex = certificatePin();
    return candidate;
  }

 private:
  static std::string certificatePin() {
    const auto der = runTool({"openssl", "x509", "-in", sharedIdentity().file("cert.pem"), "-outform", "DER"});
    const auto digest = Sha256::hash(der.value_or(""));
    return Hex::encode(ByteView(digest.data(), digest.size()));
  }

  bool ready_ = false;
  const std::string phoneID_ = "phone-bench";
  const std::string macID_ = "mac-bench";
  const std::string sessionID_ = "session-bench";
  const P256PrivateKey phoneKey_ = P256PrivateKey::generate();
  const P256PrivateKey macAgreementKey_ = P256PrivateKey::generate();
  const P256PrivateKey macIdentityKey_ = P256PrivateKey::generate();
  std::unique_ptr<LanFileAPIServer> server_;
};

// The network executor with keep-alive forced off, for the comparison.
class KeepAliveOffExecutor final : public V3HTTPExecutor {
 public:
  explicit KeepAliveOffExecutor(DirectLanKeepAlivePool& pool) : network_(pool) {}
  V3HTTPResponse execute(const DirectLanURLRequest& request, ByteView body, bool, const DirectLanServerTrustPolicy& trust,
                         std::stop_token stop) override {
    return network_.execute(request, body, false, trust, std::move(stop));
  }

 private:
  V3NetworkHTTPExecutor network_;
};

// The smallest time that at least `share` of the pages stayed within.
double percentile(std::vector<double> milliseconds, double share) {
  if (milliseconds.empty()) return 0;
  std::sort(milliseconds.begin(), milliseconds.end());
  const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(milliseconds.size())));
  return milliseconds[std::max<std::size_t>(rank, 1) - 1];
}

void report(benchmark::State& state, const std::vector<double>& pageMilliseconds, std::int64_t items) {
  state.counters["items/s"] = benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsRate);
  state.counters["p50_ms"] = percentile(pageMilliseconds, 0.50);
  state.counters["p99_ms"] = percentile(pageMilliseconds, 0.99);
}

void IndexEnumeration(benchmark::State& state) {
  auto& built = sharedIndex();
  std::vector<double> pages;
  std::int64_t items = 0;
  for (auto _ : state) {
    std::optional<V3Cursor> cursor;
    do {
      const auto started = std::chrono::steady_clock::now();
      const auto page = built.index->list(V3ListRequest{built.folderID, cursor, kPageEntries}, V3Limits{}.responsePlaintextMaxBytes);
      pages.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
      items += static_cast<std::int64_t>(page.items.size());
      cursor = page.nextCursor;
    } while (cursor);
  }
  if (items != kFolderEntries * static_cast<std::int64_t>(state.iterations())) state.SkipWithError("items went missing");
  report(state, pages, items);
}
BENCHMARK(IndexEnumeration)->Unit(benchmark::kMillisecond)->UseRealTime();

void KeepAliveEnumeration(benchmark::State& state) {
  static BenchAgent agent;
  if (!agent.ready()) {
    state.SkipWithError("the openssl command or the HTTPS listener was not available");
    return;
  }
  const bool keepAlive = state.range(0) != 0;
  ManualNetworkPathSource path;
  path.set(true, "bench", false, false);
  OriginRouteManager manager(std::make_shared<OriginRouteCache>(), path,
                             [](const std::string&, double, std::stop_token) { return true; });
  auto pool = DirectLanKeepAlivePool::make();
  std::shared_ptr<V3HTTPExecutor> http;
  if (keepAlive) {
    http = std::make_shared<V3NetworkHTTPExecutor>(*pool);
  } else {
    http = std::make_shared<KeepAliveOffExecutor>(*pool);
  }
  auto transport = std::make_shared<V3KeepAliveTransport>(
      V3RoutePlanner(std::make_shared<V3StaticRouteSource>(std::vector<V3RouteCandidate>{agent.route()}), manager), http,
      std::make_shared<DirectPairedRequestInMemorySequence>());
  const V3Client client(transport);
  const ItemID folderID = sharedIndex().folderID;

  std::vector<double> pages;
  std::int64_t items = 0;
  for (auto _ : state) {
    std::optional<V3Cursor> cursor;
    try {
      do {
        const auto started = std::chrono::steady_clock::now();
        const auto page = client.list(folderID, cursor, kPageEntries);
        pages.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        items += static_cast<std::int64_t>(page.items.size());
        cursor = page.nextCursor;
      } while (cursor);
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      break;
    }
  }
  report(state, pages, items);
  state.counters["reused"] = static_cast<double>(transport->diagnostics().reusedConnectionCount);
}
BENCHMARK(KeepAliveEnumeration)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
