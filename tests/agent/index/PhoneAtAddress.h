#pragma once

// A paired phone's requests sent from a loopback address of the test's choosing: the agent listens
// on 127.0.0.1, and a connection made from 127.0.0.2 counts as another peer's (its connection
// slots are counted per address). Each request goes over a TLS connection of its own, closed after
// its answer; the agent's answers are signed and sealed as for any phone, and opened here as the
// phone opens them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "agent/server/LanTLSTestSupport.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "phone/connectivity/ManualNetworkPathSource.h"
#include "phone/lan/DirectLanPinnedHTTPSDataLoader.h"
#include "phone/lan/DirectLanSnapshotDownloader.h"
#include "phone/v3client/V3Client.h"
#include "phone/v3client/V3HTTPExecutor.h"
#include "phone/v3client/V3KeepAliveTransport.h"
#include "platform/net/URLComponents.h"
#include "support/PairedPhone.h"

namespace kestrova::indextest {

class PhoneAtAddress {
 public:
  // The connection could not be made, or ended before an answer: nothing says the agent answered.
  // `requestSent`: whether the request went out whole first.
  struct NotAnswered : std::runtime_error {
    NotAnswered(const std::string& what, bool sent) : std::runtime_error(what), requestSent(sent) {}
    bool requestSent;
  };

  // `sequence`: one numbering for every client of the same paired phone, since the agent refuses a
  // number it has seen. `answerWithin` bounds the wait for each answer.
  PhoneAtAddress(const testing::PairedPhone& phone, std::uint16_t port, std::string sourceAddress,
                 std::shared_ptr<DirectPairedRequestInMemorySequence> sequence, std::chrono::seconds answerWithin)
      : endpoint_(phone.endpointConfig()),
        exchange_(std::make_shared<Exchange>(port, std::move(sourceAddress), answerWithin)),
        sequence_(std::move(sequence)) {
    path_.set(true, "wifi-1", false, false);
    manager_ = std::make_unique<OriginRouteManager>(std::make_shared<OriginRouteCache>(), path_,
                                                    [](const std::string&, double, std::stop_token) { return true; });
    auto transport = std::make_shared<V3KeepAliveTransport>(
        V3RoutePlanner(std::make_shared<V3StaticRouteSource>(
                           std::vector<V3RouteCandidate>{V3RouteCandidate{V3RouteKind::lan, endpoint_}}),
                       *manager_),
        std::make_shared<Executor>(exchange_), sequence_);
    client_ = std::make_unique<V3Client>(transport);
  }

  V3Client& client() { return *client_; }

  // The status of the content route's answer for `itemID` and, for a 200, the file's bytes.
  struct Download {
    int status = 0;
    std::string bytes;
  };
  // Throws NotAnswered when no answer came.
  Download content(const ItemID& itemID) const {
    const auto exchange = exchange_;
    const DirectLanSnapshotDownloader downloader(
        endpoint_, [exchange](const DirectLanURLRequest& request) { return exchange->send(request, request.httpBody); },
        sequence_, [] { return SystemClock::shared().now(); }, DirectLanRetryPolicy(0, {}));
    try {
      const auto answer =
          downloader.getResponse("files/" + itemID.rawValue() + "/content", "v1", "application/octet-stream", 1);
      return Download{200, textOf(answer.data)};
    } catch (const DirectLanSnapshotDownloaderError& refusal) {
      if (refusal.errorCase() != DirectLanSnapshotDownloaderError::Case::invalidHTTPStatus) throw;
      return Download{refusal.statusCode(), {}};
    }
  }

  // Requests whose bytes went out whole on a connection the agent took.
  int requestsSent() const { return exchange_->sent; }

 private:
  // One request on a connection of its own from the source address; the answer read by its length.
  struct Exchange {
    Exchange(std::uint16_t toPort, std::string fromAddress, std::chrono::seconds within)
        : port(toPort), source(std::move(fromAddress)), answerWithin(within) {}

    DirectLanLoadedResponse send(const DirectLanURLRequest& request, const Bytes& body) {
      const auto url = URLComponents::parse(request.url);
      if (!url || !url->host) throw std::invalid_argument("no host in " + request.url);
      const bool sendsBody = !body.empty() || request.httpMethod == "POST" || request.httpMethod == "PUT";
      const Bytes wire = DirectLanPinnedHTTPSDataLoader::makeHTTPRequestData(
          request, DirectLanPinnedHTTPSDataLoader::hostHeader(*url, *url->host),
          sendsBody ? std::optional<Bytes>(body) : std::nullopt, false);
      testing::TLSTestClient connection;
      if (!connection.connect(port, answerWithin, source.c_str())) throw NotAnswered("no connection from " + source, false);
      if (!connection.send(std::string(wire.begin(), wire.end()))) throw NotAnswered("not sent from " + source, false);
      ++sent;
      const auto answer = connection.readAnswer();
      if (!answer) throw NotAnswered("no answer at " + source, true);
      return DirectLanPinnedHTTPSDataLoader::parseHTTPResponse(
          ByteView(reinterpret_cast<const std::uint8_t*>(answer->data()), answer->size()), request.url);
    }

    const std::uint16_t port;
    const std::string source;
    const std::chrono::seconds answerWithin;
    std::atomic<int> sent{0};
  };

  class Executor final : public V3HTTPExecutor {
   public:
    explicit Executor(std::shared_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
    V3HTTPResponse execute(const DirectLanURLRequest& request, ByteView body, bool, const DirectLanServerTrustPolicy&,
                           std::stop_token) override {
      const auto loaded = exchange_->send(request, Bytes(body.begin(), body.end()));
      V3HTTPResponse response;
      response.statusCode = loaded.response.statusCode;
      for (const auto& [name, value] : loaded.response.headers) response.headers[name] = value;
      response.body = loaded.body;
      return response;
    }

   private:
    const std::shared_ptr<Exchange> exchange_;
  };

  const DirectLanEndpointConfig endpoint_;
  const std::shared_ptr<Exchange> exchange_;
  const std::shared_ptr<DirectPairedRequestInMemorySequence> sequence_;
  ManualNetworkPathSource path_;
  std::unique_ptr<OriginRouteManager> manager_;
  std::unique_ptr<V3Client> client_;
};

}  // namespace kestrova::indextest
