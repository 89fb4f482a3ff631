#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/lan/DirectLanEndpointConfig.h"
#include "core/lan/DirectLanHTTPExchange.h"
#include "core/lan/DirectLanSnapshotDownloaderError.h"
#include "core/transport/DirectPairedRequestSequencing.h"
#include "core/transport/DirectTransportOutgoingRequest.h"
#include "platform/json/Json.h"
#include "platform/time/Date.h"

namespace kestrova {

// How often a failed GET is repeated and how long to wait first: before repetition c (0 for the
// first) the entry min(c, last) of the list; an empty list or an entry of 0 means no wait.
struct DirectLanRetryPolicy {
  int maximumRetryCount = 0;  // 0: one attempt only
  std::vector<std::uint64_t> backoffNanoseconds;

  std::chrono::nanoseconds backoff(int attempt) const;
};

// The wait between attempts; tests replace it to record the waits instead of sleeping.
using DirectLanSleeper = std::function<void(std::chrono::nanoseconds)>;

// The phone's GETs to a paired Mac, repeated by the retry policy.
class DirectLanSnapshotDownloader {
 public:
  static constexpr double requestTimeout = 30;  // seconds

  // `dataLoader` sends every request; `sequenceStore` numbers them when the configuration has an
  // encrypted transport (required then). `now` stamps the request signatures. Without a sleeper
  // the waits sleep the calling thread.
  DirectLanSnapshotDownloader(DirectLanEndpointConfig config, DirectLanDataLoader dataLoader,
                              std::shared_ptr<DirectPairedRequestSequencing> sequenceStore,
                              std::function<Date()> now, DirectLanRetryPolicy retryPolicy = {},
                              DirectLanSleeper sleeper = {});

  // One attempt's request, built anew for every attempt so that each carries its own sequence
  // number and signature. `originPath` is the request target as the Mac sees it.
  struct PreparedHTTPGet {
    DirectLanURLRequest request;
    std::string originPath;
    std::uint64_t sequenceNumber = 0;
    DirectTransportOutgoingRequest transportHeaders;  // what the sealed answer is bound to
  };

  struct LoadedHTTPGet {
    DirectLanLoadedResponse loaded;
    PreparedHTTPGet prepared;
  };

  // A judged 2xx answer: its body opened when sealed; receivedBytes is the size as it arrived.
  struct DirectLanResponse {
    Bytes data;
    DirectLanHTTPResponse response;
    DirectLanURLRequest request;
    std::int64_t receivedBytes = 0;
  };

  // Whether a GET may be repeated after `error`: a broken connection (DirectLanTransientConnectionError)
  // or a URLError timedOut, cannotFindHost, cannotConnectToHost, networkConnectionLost,
  // notConnectedToInternet or secureConnectionFailed. Never a cancellation or an HTTP-level error.
  static bool isRetryable(const std::exception& error);
  // For content transfers: invalidHTTPStatus 408, 425 and 5xx; through the relay also a URLError
  // cannotParseResponse (a relay cut short mid-answer); otherwise isRetryable.
  bool isRetryableTransfer(const std::exception& error) const;

  // Calls `prepare` and the loader until an answer stands: a retryable loader error, a 408, 425 or
  // 5xx status, or a 2xx body shorter than its Content-Length is repeated while the policy allows.
  // Then the loader's error passes unchanged, a short body throws truncatedResponse, and any other
  // status is returned for the caller to judge. An error of `prepare` is never repeated.
  LoadedHTTPGet loadWithRetry(const std::function<PreparedHTTPGet()>& prepare) const;

  // The GET of "kestrova/<apiVersion>/<path>" (with "Range" when rangeStart is given) through
  // loadWithRetry, judged: a status outside 2xx throws invalidHTTPStatus(status, path) (a 429
  // through the relay relayQuotaExceeded with the relay's counts); a sealed answer is opened.
  DirectLanResponse getResponse(std::string_view path, std::string_view apiVersion, std::string_view expectedContentType,
                                std::uint64_t sequenceNumber, std::optional<std::int64_t> rangeStart = std::nullopt,
                                std::optional<std::int64_t> rangeEnd = std::nullopt) const;

  // The standard loader for a configuration: pinned to its certificate on the direct route; through
  // the relay the relay's own certificate is checked by the system's trust store (curl).
  static DirectLanDataLoader standardDataLoader(const DirectLanEndpointConfig& config);

  const DirectLanEndpointConfig& config() const { return config_; }

  // The route: "kestrova/<apiVersion>/<path>" under the base URL on the direct route, at the relay
  // origin URL through the relay (with the relay headers and token, and no "Authorization"). With an
  // encrypted transport the request carries the transport headers and the paired-request signature,
  // its sequence number comes from the store (`sequenceNumber` is used otherwise), a signed answer is
  // asked for when the pairing pinned the Mac identity key, and the sealed answer is checked and
  // opened: missingEncryptedTransportEnvelope for an answer that is no envelope, invalidResponse for
  // a plain answer of another content type; sealing and signature errors pass through unchanged.
  // The opened body of getResponse.
  Bytes getJSONData(std::string_view path, std::string_view apiVersion, std::string_view expectedContentType,
                    std::uint64_t sequenceNumber) const;

  // getResponse decoded as T with ISO-8601 dates. A body that is not JSON (data corrupted) is
  // fetched again while the policy allows; then, or for any other decoding failure, throws
  // responseDecodeFailed with the answer's diagnostics.
  template <class T>
  T getDecodedJSON(std::string_view path, std::string_view apiVersion, std::string_view expectedContentType,
                   std::uint64_t sequenceNumber) const {
    for (int attempt = 0;; ++attempt) {
      const auto response = getResponse(path, apiVersion, expectedContentType, sequenceNumber);
      try {
        return Json::decode<T>(textOf(response.data), JsonFormat{});
      } catch (const JsonError& error) {
        if (error.kind() != JsonError::Kind::dataCorrupted || attempt >= retryPolicy_.maximumRetryCount) {
          throw DirectLanSnapshotDownloaderError::responseDecodeFailed(decodeDiagnostics(response, error));
        }
      }
      sleep(retryPolicy_.backoff(attempt));
    }
  }

 private:
  PreparedHTTPGet prepareGet(std::string_view path, std::string_view apiVersion, std::uint64_t sequenceNumber,
                             std::optional<std::int64_t> rangeStart, std::optional<std::int64_t> rangeEnd) const;
  static DirectLanResponseDiagnostics decodeDiagnostics(const DirectLanResponse& response, const std::exception& error);
  void sleep(std::chrono::nanoseconds wait) const;

  DirectLanEndpointConfig config_;
  DirectLanDataLoader dataLoader_;
  std::shared_ptr<DirectPairedRequestSequencing> sequenceStore_;
  std::function<Date()> now_;
  DirectLanRetryPolicy retryPolicy_;
  DirectLanSleeper sleeper_;
};

}  // namespace kestrova
