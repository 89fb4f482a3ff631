// One V3 list page of 1 000 entries as a paired phone gets it, beside the index's own list of the
// same page in the same run; the difference is the transport's share. Reports:
//   IndexListPage          time = SQLiteItemIndex::list of the page (limit 1 000), in process
//   SealedListOverTLS      time = the whole round trip over one keep-alive HTTPS connection on
//                          loopback: the phone signs and seals the request, the agent checks the
//                          signature against the registry and the replay guard, opens the body,
//                          passes the transport gate, the dispatcher lists the page from the same
//                          index, and the answer is sealed and signed (envelope 2); the phone
//                          verifies the signature and opens it. Counters: requests/s and p99_ms.
// The page's folder holds 1 000 listed files written straight into the index database; the server
// certificate is made by the openssl command.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/transport/DirectPairedRequestAuth.h"
#include "core/transport/DirectTransportCrypto.h"
#include "core/transport/DirectTransportHTTP.h"
#include "core/transport/DirectTransportOutgoingRequest.h"
#include "core/transport/DirectTransportRequestBinding.h"
#include "core/transport/DirectTransportResponseAuth.h"
#include "core/transport/DirectTransportResponseMetadata.h"
#include "core/v3/V3ListResponse.h"
#include "core/v3/V3Protocol.h"
#include "core/v3/V3Response.h"
#include "support/BenchListedFolderIndex.h"
#include "support/BenchScratchFolder.h"
#include "support/BenchTLSIdentity.h"
#include "support/BenchV3Agent.h"

namespace kestrova {
namespace {

constexpr std::int64_t kPageEntries = 1'000;
constexpr const char* kListPath = "/kestrova/v3/list";

BenchScratchFolder& scratch() {
  static BenchScratchFolder folder("kestrova-v3-list-bench");
  return folder;
}

BenchListedFolderIndex& sharedIndex() {
  static BenchListedFolderIndex built(scratch().path() / "index", kPageEntries, 5);
  return built;
}

// The agent's HTTPS server over the shared index, and how its one paired phone makes a list call
// and opens the answer.
class BenchAgent {
 public:
  BenchAgent()
      : agent_(scratch().path() / "agent", sharedIndex().index, sharedIdentity()),
        phoneTransport_(agent_.phoneTransport()) {}

  bool ready() const { return agent_.ready(); }
  std::uint16_t port() const { return agent_.port(); }

  // The request bytes of one list call and what the phone needs to open its answer.
  struct Call {
    std::string wire;
    DirectTransportOutgoingRequest outgoing;
    Bytes body;
    std::uint64_t sequence = 0;
  };
  Call makeCall(const std::string& plaintext) {
    Call call;
    call.sequence = nextSequence_.fetch_add(1);
    call.body = DirectTransportCrypto::seal(
        bytesOf(plaintext), DirectTransportSessionID(agent_.sessionID), DeviceID(agent_.phoneID), DeviceID(agent_.macID),
        agent_.macAgreementKey.publicKey().rawRepresentation(),
        DirectTransportMessageContext("POST", kListPath, "application/octet-stream", call.sequence));
    auto& outgoing = call.outgoing;
    outgoing.httpMethod = "POST";
    outgoing.setValue(DirectTransportHTTP::transportHeader, std::string(DirectTransportHTTP::transportHeaderValue));
    outgoing.setValue(DirectTransportHTTP::sessionIDHeader, agent_.sessionID);
    outgoing.setValue(DirectTransportHTTP::senderDeviceIDHeader, agent_.phoneID);
    outgoing.setValue(DirectTransportHTTP::recipientDeviceIDHeader, agent_.macID);
    outgoing.setValue(DirectTransportHTTP::sequenceHeader, std::to_string(call.sequence));
    outgoing.setValue("X-Kestrova-Envelope", "2");
    outgoing.setValue("X-Kestrova-Keep-Alive", "1");
    DirectPairedRequestAuth::sign(outgoing, "POST", kListPath, call.body, DeviceID(agent_.phoneID),
                                  agent_.phoneKey.rawRepresentation(), call.sequence, SystemClock::shared().now());
    call.wire = std::string("POST ") + kListPath + " HTTP/1.1\r\nHost: mac\r\n";
    for (const auto& [name, value] : outgoing.headerFields()) call.wire += name + ": " + value + "\r\n";
    call.wire += "Content-Length: " + std::to_string(call.body.size()) + "\r\n\r\n" + textOf(call.body);
    return call;
  }

  // The entries of the answer the phone opened; nothing when any step fails.
  std::optional<std::size_t> openAnswer(const Call& call, const std::string& answerBody) {
    try {
      const DirectTransportRequestBinding binding(call.outgoing, kListPath, call.sequence, call.body, phoneTransport_);
      const Bytes plaintext = DirectTransportResponseAuth::openResponse(
          bytesOf(answerBody), DirectTransportResponseMetadata(200, std::nullopt, std::nullopt), binding,
          DirectTransportMessageContext("POST", kListPath, "application/json", call.sequence), phoneTransport_,
          DirectTransportEnvelopeEncoding::json);
      return V3Protocol::decode<V3Response<V3ListResponse>>(plaintext).get().items.size();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

 private:
  const BenchV3Agent agent_;
  const DirectLanEncryptedTransportConfig phoneTransport_;
  std::atomic<std::uint64_t> nextSequence_{1};
};

// A keep-alive HTTPS connection that reconnects when the server ends it (after 256 requests).
class KeepAliveConnection {
 public:
  explicit KeepAliveConnection(std::uint16_t port) : port_(port), context_(SSL_CTX_new(TLS_client_method())) {}
  ~KeepAliveConnection() {
    drop();
    SSL_CTX_free(context_);
  }

  // The body of a 200 answer; nothing for anything else.
  std::optional<std::string> exchange(const std::string& request) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (ssl_ == nullptr && !connect()) return std::nullopt;
      std::size_t written = 0;
      if (SSL_write_ex(ssl_, request.data(), request.size(), &written) == 1) {
        if (auto answer = readAnswer()) {
          if (answer->find("Connection: close") != std::string::npos) drop();
          if (!answer->starts_with("HTTP/1.1 200 ")) return std::nullopt;
          return answer->substr(answer->find("\r\n\r\n") + 4);
        }
      }
      drop();  // the server closed the previous connection: once more on a new one
    }
    return std::nullopt;
  }

 private:
  bool connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port_);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int noDelay = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      drop();
      return false;
    }
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) {
      drop();
      return false;
    }
    return true;
  }

  std::optional<std::string> readAnswer() {
    char buffer[65536];
    for (;;) {
      const auto headEnd = pending_.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        const auto at = pending_.find("Content-Length: ");
        const std::size_t length = at < headEnd ? std::stoul(pending_.substr(at + 16, 20)) : 0;
        if (pending_.size() >= headEnd + 4 + length) {
          std::string answer = pending_.substr(0, headEnd + 4 + length);
          pending_.erase(0, headEnd + 4 + length);
          return answer;
        }
      }
      std::size_t count = 0;
      if (SSL_read_ex(ssl_, buffer, sizeof buffer, &count) != 1) return std::nullopt;
      pending_.append(buffer, count);
    }
  }

  void drop() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    fd_ = -1;
    pending_.clear();
  }

  const std::uint16_t port_;
  SSL_CTX* const context_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::string pending_;
};

std::string listRequestBody() {
  return textOf(V3Protocol::encode(V3ListRequest{sharedIndex().folderID, std::nullopt, kPageEntries}));
}

void IndexListPage(benchmark::State& state) {
  auto& built = sharedIndex();
  const V3ListRequest request{built.folderID, std::nullopt, kPageEntries};
  for (auto _ : state) {
    const auto page = built.index->list(request, V3Limits{}.responsePlaintextMaxBytes);
    if (page.items.size() != static_cast<std::size_t>(kPageEntries)) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(IndexListPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void SealedListOverTLS(benchmark::State& state) {
  static BenchAgent agent;
  if (!agent.ready()) {
    state.SkipWithError("the openssl command or the HTTPS listener was not available");
    return;
  }
  KeepAliveConnection connection(agent.port());
  const std::string plaintext = listRequestBody();
  std::vector<double> milliseconds;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    const auto call = agent.makeCall(plaintext);
    const auto body = connection.exchange(call.wire);
    const auto entries = body ? agent.openAnswer(call, *body) : std::nullopt;
    milliseconds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    if (entries != static_cast<std::size_t>(kPageEntries)) {
      state.SkipWithError("a round trip failed or came back short");
      break;
    }
  }
  std::sort(milliseconds.begin(), milliseconds.end());
  // The smallest time that at least 99 % of the round trips stayed within.
  const double p99 = milliseconds.empty() ? 0 : milliseconds[(milliseconds.size() * 99 + 99) / 100 - 1];
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["p99_ms"] = p99;
}
BENCHMARK(SealedListOverTLS)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
