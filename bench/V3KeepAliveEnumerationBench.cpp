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
#include <vector>

#include "phone/connectivity/ManualNetworkPathSource.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "core/v3/V3Limits.h"
#include "phone/v3client/V3Client.h"
#include "phone/v3client/V3KeepAliveTransport.h"
#include "phone/v3client/V3NetworkHTTPExecutor.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "support/BenchListedFolderIndex.h"
#include "support/BenchScratchFolder.h"
#include "support/BenchTLSIdentity.h"
#include "support/BenchV3Agent.h"
#include "support/BenchPairs.h"

namespace kestrova {
namespace {

constexpr std::int64_t kFolderEntries = 100'000;
constexpr std::int64_t kPageEntries = 1'000;

BenchScratchFolder& scratch() {
  static BenchScratchFolder folder("kestrova-v3-enumeration-bench");
  return folder;
}

BenchListedFolderIndex& sharedIndex() {
  static BenchListedFolderIndex built(scratch().path() / "index", kFolderEntries, 6);
  return built;
}

// The SHA-256 of the shared identity's certificate, as the phone pins it.
std::string certificatePin() {
  const auto der = runTool({"openssl", "x509", "-in", sharedIdentity().file("cert.pem"), "-outform", "DER"});
  const auto digest = Sha256::hash(der.value_or(""));
  return Hex::encode(ByteView(digest.data(), digest.size()));
}

// The phone's route to the agent: pinned HTTPS on loopback, sealed for the Mac's keys.
V3RouteCandidate routeTo(const BenchV3Agent& agent) {
  V3RouteCandidate candidate;
  candidate.kind = V3RouteKind::lan;
  candidate.config.baseURL = "https://127.0.0.1:" + std::to_string(agent.port());
  candidate.config.encryptedTransport = agent.phoneTransport();
  candidate.config.serverTrustPolicy.pinnedCertificateSHA256Hex = certificatePin();
  return candidate;
}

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

void KeepAliveEnumeration(benchmark::State& state) {
  static BenchV3Agent agent(scratch().path() / "agent", sharedIndex().index, sharedIdentity());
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
      V3RoutePlanner(std::make_shared<V3StaticRouteSource>(std::vector<V3RouteCandidate>{routeTo(agent)}), manager), http,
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
// The transport (keep-alive on, then off) and the index alone alternate, round after round
// (support/BenchPairs.h), so that all meet the same minute of this shared machine.
const bool enumerationRoundsRegistered = registerAlternatingRounds(
    {{"KeepAliveEnumeration", KeepAliveEnumeration, [](benchmark::internal::Benchmark* run) { run->Arg(1)->Arg(0); }},
     {"IndexEnumeration", IndexEnumeration}},
    [](benchmark::internal::Benchmark* run) { run->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1); });

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
