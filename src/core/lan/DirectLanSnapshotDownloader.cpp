/*
 * Fetches resources from a paired Mac with GET requests, either directly or through a relay, and
 * turns each answer into checked plain bytes. getResponse drives the work: loadWithRetry asks
 * prepareGet for a request, hands it to the injected loader and repeats both while the policy
 * allows. With an encrypted transport, the request is numbered and signed, and the prepared
 * request travels back beside its answer, because opening the sealed body needs the same headers,
 * target and sequence number. BlockingSessionLoad serves the relay route by turning a
 * callback-driven URLSession into one blocking call.
 */
#include "core/lan/DirectLanSnapshotDownloader.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/lan/DirectLanPinnedHTTPSDataLoader.h"
#include "core/lan/DirectLanTransientConnectionError.h"
#include "core/transport/DirectPairedRequestAuth.h"
#include "core/transport/DirectPairedRequestAuthError.h"
#include "core/transport/DirectTransportEnvelope.h"
#include "core/transport/DirectTransportEnvelopeEncoding.h"
#include "core/transport/DirectTransportHTTP.h"
#include "core/transport/DirectTransportMessageContext.h"
#include "core/transport/DirectTransportOutgoingRequest.h"
#include "core/transport/DirectTransportRequestBinding.h"
#include "core/transport/DirectTransportResponseAuth.h"
#include "core/transport/DirectTransportResponseMetadata.h"
#include "platform/net/URLComponents.h"
#include "platform/net/URLError.h"
#include "platform/net/URLSession.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

// One whole answer from a URLSession, for the relay route, whose certificate is the relay's own.
class BlockingSessionLoad final : public URLSessionDelegate {
 public:
  // Starts the task and blocks until didComplete sets finished_, while the callbacks fill loaded_
  // and error_ under the mutex. The members are not reset afterwards, so one instance serves one
  // request; standardDataLoader creates a fresh one per call.
  DirectLanLoadedResponse run(const DirectLanURLRequest& request) {
    URLSession::Settings settings;
    // The cast drops fractions, so 2.9 becomes 2 seconds. Raising the value to at least 1.0 first
    // keeps 0.5 from becoming a timeout of zero.
    settings.idleTimeout = std::chrono::seconds(static_cast<long long>(std::max(1.0, request.timeoutInterval)));
    settings.maxConnections = 1;
    URLSession session(settings, *this);
    URLRequest wireRequest;
    wireRequest.method = request.httpMethod;
    wireRequest.url = request.url;
    wireRequest.headers = request.headers;
    if (!request.httpBody.empty()) wireRequest.body = request.httpBody;
    session.resume(session.makeTask(std::move(wireRequest)));
    std::unique_lock lock(mutex_);
    // The predicate covers a completion that arrives before the wait begins, as well as spurious
    // wake-ups.
    done_.wait(lock, [&] { return finished_; });
    if (error_) throw *error_;
    loaded_.response.url = request.url;
    return std::move(loaded_);
  }

  void didReceiveResponse(std::uint64_t, const URLResponse& response) override {
    std::lock_guard lock(mutex_);
    loaded_.response.statusCode = response.status;
    loaded_.response.headers = response.headers;
  }
  void didReceiveData(std::uint64_t, Bytes data) override {
    std::lock_guard lock(mutex_);
    // Checked before appending, so the collected body cannot grow past the limit the pinned loader
    // also uses. A body of exactly 16 MiB still passes.
    if (loaded_.body.size() + data.size() > DirectLanPinnedHTTPSDataLoader::maximumBodyBytes) {
      error_ = URLError(URLErrorCode::cannotDecodeContentData, "The answer's body is too large.");
      return;
    }
    loaded_.body.insert(loaded_.body.end(), data.begin(), data.end());
  }
  void didComplete(std::uint64_t, const std::optional<URLError>& error) override {
    std::lock_guard lock(mutex_);
    // The first error wins: a body-too-large error recorded in didReceiveData is not replaced by
    // whatever the session reports at the end.
    if (error && !error_) error_ = error;
    finished_ = true;
    // Notified with the mutex still held, so run cannot wake, return and let this object be
    // destroyed before the call on the condition variable is done.
    done_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::optional<URLError> error_;
  DirectLanLoadedResponse loaded_;
};

// 429 is left out, so an exhausted relay quota is reported at once instead of being asked for
// again.
bool isRetryableStatus(int status) { return status == 408 || status == 425 || (status >= 500 && status <= 599); }

// Gives diagnostics the path without host or query; a URL that does not parse yields an empty
// string.
std::string urlPath(const std::string& url) {
  const auto components = URLComponents::parse(url);
  return components ? components->percentEncodedPath : std::string();
}

// The base URL followed by `path` as further path segments, as a folder URL appends them.
std::string appendedURL(const std::string& baseURL, const std::string& path) {
  auto components = URLComponents::parse(baseURL);
  if (!components || !components->host) throw DirectLanSnapshotDownloaderError::invalidBaseURL(baseURL);
  std::string basePath = components->percentEncodedPath;
  while (!basePath.empty() && basePath.back() == '/') basePath.pop_back();
  // The trailing slashes were stripped so that exactly one separates the parts: base path "/a//"
  // with "kestrova/v1/x" gives "/a/kestrova/v1/x", and an empty base path gives "/kestrova/v1/x".
  // `path` must therefore come without a leading slash.
  components->percentEncodedPath = basePath + "/" + path;
  // A query or fragment of the base URL does not carry over to the resource's URL.
  components->percentEncodedQuery.reset();
  components->percentEncodedFragment.reset();
  const auto url = components->string();
  if (!url) throw DirectLanSnapshotDownloaderError::invalidBaseURL(baseURL);
  return *url;
}

}  // namespace

DirectLanSnapshotDownloader::DirectLanSnapshotDownloader(DirectLanEndpointConfig config, DirectLanDataLoader dataLoader,
                                                         std::shared_ptr<DirectPairedRequestSequencing> sequenceStore,
                                                         std::function<Date()> now, DirectLanRetryPolicy retryPolicy,
                                                         DirectLanSleeper sleeper)
    : config_(std::move(config)),
      dataLoader_(std::move(dataLoader)),
      sequenceStore_(std::move(sequenceStore)),
      now_(std::move(now)),
      retryPolicy_(std::move(retryPolicy)),
      sleeper_(std::move(sleeper)) {}

std::chrono::nanoseconds DirectLanRetryPolicy::backoff(int attempt) const {
  // Must come before the index is computed, since size() - 1 on an empty list would wrap to a huge
  // unsigned number.
  if (backoffNanoseconds.empty()) return std::chrono::nanoseconds(0);
  // With a list of two entries, attempts 0 and 1 use their own entry and attempt 5 uses the
  // second; a negative attempt counts as 0.
  const auto index = std::min(static_cast<std::size_t>(std::max(attempt, 0)), backoffNanoseconds.size() - 1);
  // Entries above INT64_MAX are capped, because a plain cast could make them negative and sleep
  // would then not wait at all.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(backoffNanoseconds[index], INT64_MAX)));
}

void DirectLanSnapshotDownloader::sleep(std::chrono::nanoseconds wait) const {
  if (wait <= std::chrono::nanoseconds(0)) return;
  if (sleeper_) {
    sleeper_(wait);
  } else {
    std::this_thread::sleep_for(wait);
  }
}

// Works on the dynamic type of the error, so callers must pass the caught object by reference.
// Unlisted codes end the retries; cannotDecodeContentData, for instance, would most likely recur
// with the same oversized body.
bool DirectLanSnapshotDownloader::isRetryable(const std::exception& error) {
  if (DirectLanTransientConnectionError::matches(error)) return true;
  const auto* urlError = dynamic_cast<const URLError*>(&error);
  if (urlError == nullptr) return false;
  switch (urlError->code()) {
    case URLErrorCode::timedOut:
    case URLErrorCode::cannotFindHost:
    case URLErrorCode::cannotConnectToHost:
    case URLErrorCode::networkConnectionLost:
    case URLErrorCode::notConnectedToInternet:
    case URLErrorCode::secureConnectionFailed:
      return true;
    default:
      return false;
  }
}

// Judges errors that leave getResponse, where a bad status has already become an exception. By
// then loadWithRetry has used up its own attempts for such a status, so a caller repeating on this
// answer multiplies the number of requests.
bool DirectLanSnapshotDownloader::isRetryableTransfer(const std::exception& error) const {
  if (const auto* downloaderError = dynamic_cast<const DirectLanSnapshotDownloaderError*>(&error);
      downloaderError != nullptr && downloaderError->errorCase() == DirectLanSnapshotDownloaderError::Case::invalidHTTPStatus) {
    return isRetryableStatus(downloaderError->statusCode());
  }
  if (const auto* urlError = dynamic_cast<const URLError*>(&error);
      urlError != nullptr && config_.relayTransport && urlError->code() == URLErrorCode::cannotParseResponse) {
    return true;
  }
  return isRetryable(error);
}

DirectLanSnapshotDownloader::LoadedHTTPGet DirectLanSnapshotDownloader::loadWithRetry(
    const std::function<PreparedHTTPGet()>& prepare) const {
  // The first pass is not a repetition: maximumRetryCount 2 allows attempts 0, 1 and 2, and
  // attemptsLeft is false on the last.
  for (int attempt = 0;; ++attempt) {
    // Called outside the try block, so a failure to build or sign the request leaves at once.
    // Calling it again per attempt keeps a repeated request from reusing an earlier sequence
    // number.
    PreparedHTTPGet prepared = prepare();
    const bool attemptsLeft = attempt < retryPolicy_.maximumRetryCount;
    std::optional<DirectLanLoadedResponse> loaded;
    try {
      loaded = dataLoader_(prepared.request);
    } catch (const std::exception& error) {
      // The bare throw keeps the error's original type, which isRetryable and isRetryableTransfer
      // depend on.
      if (!attemptsLeft || !isRetryable(error)) throw;
    }
    if (loaded) {
      const auto& response = loaded->response;
      const int status = response.statusCode;
      const auto announced = response.integerHeaderValue("Content-Length");
      const auto received = static_cast<std::int64_t>(loaded->body.size());
      // With 1000 bytes announced and 600 received, the answer is truncated. Without a readable
      // Content-Length nothing can be compared, and a body longer than announced is not counted as
      // truncated.
      const bool truncated = status >= 200 && status <= 299 && announced && received < *announced;
      if (truncated && !attemptsLeft) {
        throw DirectLanSnapshotDownloaderError::truncatedResponse(
            *announced, received,
            {urlPath(prepared.request.url), status, response.value("Content-Type"), response.value("Content-Length"),
             received, std::nullopt, DirectLanResponseDiagnostics::escapedBodyPrefix(loaded->body), std::nullopt});
      }
      // On the last attempt even a 503 is returned here; getResponse then turns it into
      // invalidHTTPStatus.
      if (!attemptsLeft || !(truncated || isRetryableStatus(status))) {
        return {std::move(*loaded), std::move(prepared)};
      }
    }
    // Reached after a retryable loader error or a retryable answer. The wait after attempt 0 uses
    // entry 0 of the list.
    sleep(retryPolicy_.backoff(attempt));
  }
}

// The decoded size is given only where it differs from the received one: a sealed answer of 1200
// bytes that opens to 900 reports both, a plain answer just one.
DirectLanResponseDiagnostics DirectLanSnapshotDownloader::decodeDiagnostics(const DirectLanResponse& response,
                                                                            const std::exception& error) {
  const auto decoded = static_cast<std::int64_t>(response.data.size());
  return {urlPath(response.request.url),
          response.response.statusCode,
          response.response.value("Content-Type"),
          response.response.value("Content-Length"),
          response.receivedBytes,
          decoded == response.receivedBytes ? std::nullopt : std::optional<std::int64_t>(decoded),
          DirectLanResponseDiagnostics::escapedBodyPrefix(response.data),
          DirectLanResponseDiagnostics::decodeErrorDescription(error)};
}

DirectLanDataLoader DirectLanSnapshotDownloader::standardDataLoader(const DirectLanEndpointConfig& config) {
  if (!config.relayTransport) return DirectLanPinnedHTTPSDataLoader::make(config.serverTrustPolicy);
  return [](const DirectLanURLRequest& request) { return BlockingSessionLoad().run(request); };
}

DirectLanSnapshotDownloader::PreparedHTTPGet DirectLanSnapshotDownloader::prepareGet(
    std::string_view path, std::string_view apiVersion, std::uint64_t sequenceNumber,
    std::optional<std::int64_t> rangeStart, std::optional<std::int64_t> rangeEnd) const {
  const std::string routePath = "kestrova/" + std::string(apiVersion) + "/" + std::string(path);
  PreparedHTTPGet prepared;
  DirectLanURLRequest& request = prepared.request;
  request.httpMethod = "GET";
  request.timeoutInterval = requestTimeout;
  request.ignoresLocalCacheData = true;
  std::string& target = prepared.originPath;  // as the Mac sees it on its request line: what the signature and binding cover
  if (const auto& relay = config_.relayTransport) {
    // The signed target is the plain route, not the path of the relay's URL. The origin path
    // header carries the same string, so both must come from this one variable.
    target = "/" + routePath;
    const auto url = relay->relayV2OriginURL(target);
    if (!url) throw DirectLanSnapshotDownloaderError::invalidBaseURL(relay->relayBaseURL);
    request.url = *url;
    request.setValue(DirectRelayEndpointConfig::tunnelIDHeader, relay->tunnelID);
    request.setValue(DirectRelayEndpointConfig::targetDeviceIDHeader, relay->targetDeviceID.rawValue());
    request.setValue(DirectRelayEndpointConfig::modeHeader, std::string(DirectRelayEndpointConfig::modeHeaderValue));
    request.setValue(DirectRelayEndpointConfig::originPathHeader, target);
    if (relay->relayAccessToken && !relay->relayAccessToken->empty()) {
      request.setValue(DirectRelayEndpointConfig::authorizationHeader, "Bearer " + *relay->relayAccessToken);
    }
  } else {
    request.url = appendedURL(config_.baseURL, routePath);
    const auto components = URLComponents::parse(request.url);
    // Taken from the finished URL so that a path in the base URL is covered too: base path "/a"
    // makes the target "/a/kestrova/...".
    target = components->percentEncodedPath;
    if (!config_.bearerToken.empty()) request.setValue("Authorization", "Bearer " + config_.bearerToken);
  }
  // Start 100 and end 199 give "bytes=100-199", both ends included; without an end, "bytes=100-"
  // asks for the rest. An end without a start is ignored.
  if (rangeStart) {
    request.setValue("Range", "bytes=" + std::to_string(*rangeStart) + "-" + (rangeEnd ? std::to_string(*rangeEnd) : ""));
  }

  prepared.sequenceNumber = sequenceNumber;
  const auto& encrypted = config_.encryptedTransport;
  if (encrypted) {
    if (!sequenceStore_) throw DirectLanSnapshotDownloaderError::invalidResponse();
    const std::uint64_t sequence = sequenceStore_->nextSequenceNumber(encrypted->clientDeviceID);
    prepared.sequenceNumber = sequence;
    DirectTransportOutgoingRequest& outgoing = prepared.transportHeaders;
    outgoing.httpMethod = "GET";
    outgoing.setValue(DirectTransportHTTP::transportHeader, std::string(DirectTransportHTTP::transportHeaderValue));
    outgoing.setValue(DirectTransportHTTP::sessionIDHeader, encrypted->sessionID.rawValue());
    outgoing.setValue(DirectTransportHTTP::senderDeviceIDHeader, encrypted->clientDeviceID.rawValue());
    outgoing.setValue(DirectTransportHTTP::recipientDeviceIDHeader, encrypted->macDeviceID.rawValue());
    outgoing.setValue(DirectTransportHTTP::sequenceHeader, std::to_string(sequence));
    if (encrypted->requiresSignedResponses()) {
      outgoing.setValue(DirectTransportEnvelope::versionHeader, std::string(DirectTransportEnvelope::version2HeaderValue));
    }
    try {
      // Signs the empty body of a GET together with the target. It runs after the transport
      // headers are set and before they are copied to the request, so that fields added by signing
      // are sent as well.
      DirectPairedRequestAuth::sign(outgoing, "GET", target, ByteView(), encrypted->clientDeviceID,
                                    encrypted->clientPrivateKeyRawRepresentation, sequence, now_());
    } catch (const DirectPairedRequestAuthError&) {
      throw DirectLanSnapshotDownloaderError::invalidEncryptedTransportPrivateKey();
    }
    for (const auto& [name, value] : outgoing.headerFields()) request.setValue(name, value);
  }
  return prepared;
}

DirectLanSnapshotDownloader::DirectLanResponse DirectLanSnapshotDownloader::getResponse(
    std::string_view path, std::string_view apiVersion, std::string_view expectedContentType,
    std::uint64_t sequenceNumber, std::optional<std::int64_t> rangeStart, std::optional<std::int64_t> rangeEnd) const {
  // `prepared` belongs to the attempt that produced this answer. An earlier attempt's sequence
  // number would not match the sealed response.
  auto [loaded, prepared] =
      loadWithRetry([&] { return prepareGet(path, apiVersion, sequenceNumber, rangeStart, rangeEnd); });
  const int status = loaded.response.statusCode;
  if (status < 200 || status > 299) {
    // Only the relay's 429 carries byte counts; on the direct route a 429 becomes an ordinary
    // invalidHTTPStatus.
    if (status == 429 && config_.relayTransport) {
      throw DirectLanSnapshotDownloaderError::relayQuotaExceeded(
          std::string(path), loaded.response.integerHeaderValue(DirectRelayEndpointConfig::relayedBytesHeader),
          loaded.response.integerHeaderValue(DirectRelayEndpointConfig::byteLimitHeader));
    }
    throw DirectLanSnapshotDownloaderError::invalidHTTPStatus(status, std::string(path));
  }

  DirectLanResponse answer;
  answer.response = loaded.response;
  answer.request = prepared.request;
  // Measured before the body is moved or opened, so it remains the size on the wire.
  answer.receivedBytes = static_cast<std::int64_t>(loaded.body.size());
  const auto contentType = loaded.response.value("Content-Type");
  const auto& encrypted = config_.encryptedTransport;
  if (!encrypted) {
    // Parameters are cut off and case is ignored: "Application/JSON; charset=utf-8" becomes
    // "application/json". The expected type needs only to occur within the result.
    const std::string mediaType = UnicodeText::lowercased(contentType.value_or("").substr(0, contentType.value_or("").find(';')));
    if (mediaType.find(UnicodeText::lowercased(expectedContentType)) == std::string::npos) {
      throw DirectLanSnapshotDownloaderError::invalidResponse();
    }
    answer.data = std::move(loaded.body);
    return answer;
  }
  // For a sealed answer the outer content type selects the envelope's encoding; the type the
  // caller expects goes into the message context below instead.
  const auto encoding = DirectTransportEnvelopeEncoding::fromContentType(contentType);
  if (!encoding) throw DirectLanSnapshotDownloaderError::missingEncryptedTransportEnvelope(std::string(path));
  const DirectTransportRequestBinding binding(prepared.transportHeaders, prepared.originPath, prepared.sequenceNumber,
                                              ByteView(), *encrypted);
  // The status, Content-Range and ETag are handed over with the body, so the opening step sees the
  // same response metadata the caller receives. Its errors pass through unchanged.
  answer.data = DirectTransportResponseAuth::openResponse(
      loaded.body,
      DirectTransportResponseMetadata(status, loaded.response.value("Content-Range"), loaded.response.value("ETag")),
      binding,
      DirectTransportMessageContext("GET", prepared.originPath, std::string(expectedContentType), prepared.sequenceNumber),
      *encrypted, *encoding);
  return answer;
}

Bytes DirectLanSnapshotDownloader::getJSONData(std::string_view path, std::string_view apiVersion,
                                               std::string_view expectedContentType,
                                               std::uint64_t sequenceNumber) const {
  return getResponse(path, apiVersion, expectedContentType, sequenceNumber).data;
}

}  // namespace kestrova
