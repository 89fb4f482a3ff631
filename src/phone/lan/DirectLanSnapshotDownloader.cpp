#include "phone/lan/DirectLanSnapshotDownloader.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>

#include "core/relay/DirectRelayURLPath.h"
#include "core/transport/DirectPairedRequestAuth.h"
#include "core/transport/DirectTransportClientKeys.h"
#include "core/transport/DirectTransportEnvelope.h"
#include "core/transport/DirectTransportEnvelopeEncoding.h"
#include "core/transport/DirectTransportHTTP.h"
#include "core/transport/DirectTransportMessageContext.h"
#include "core/transport/DirectTransportOutgoingRequest.h"
#include "core/transport/DirectTransportRequestBinding.h"
#include "core/transport/DirectTransportResponseAuth.h"
#include "core/transport/DirectTransportResponseMetadata.h"
#include "phone/lan/DirectLanTransientConnectionError.h"
#include "phone/lan/DirectLanURLSessionDataLoader.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/net/URLComponents.h"
#include "platform/net/URLError.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

bool isRetryableStatus(int status) { return status == 408 || status == 425 || (status >= 500 && status <= 599); }

std::string urlPath(const std::string& url) {
  const auto components = URLComponents::parse(url);
  return components ? components->percentEncodedPath : std::string();
}

// The request's method and every field, as the sealed answer's binding reads the request.
DirectTransportOutgoingRequest sentForm(const DirectLanURLRequest& request) {
  DirectTransportOutgoingRequest sent;
  sent.httpMethod = request.httpMethod.empty() ? "GET" : request.httpMethod;
  for (const auto& [name, value] : request.headers) sent.setValue(name, value);
  return sent;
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

JsonValue encodeJson(const DirectLanRetryPolicy& policy, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("maximumRetryCount", std::int64_t{policy.maximumRetryCount})
      .add("backoffNanoseconds", policy.backoffNanoseconds)
      .build();
}

DirectLanRetryPolicy decodeJson(const JsonReader& reader, JsonTag<DirectLanRetryPolicy>) {
  DirectLanRetryPolicy policy;
  policy.maximumRetryCount = reader.decode<int>("maximumRetryCount");
  policy.backoffNanoseconds = reader.decode<std::vector<std::uint64_t>>("backoffNanoseconds");
  return policy;
}

std::chrono::nanoseconds DirectLanRetryPolicy::backoff(int attempt) const {
  if (backoffNanoseconds.empty()) return std::chrono::nanoseconds(0);
  const auto index = std::min(static_cast<std::size_t>(std::max(attempt, 0)), backoffNanoseconds.size() - 1);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(backoffNanoseconds[index], INT64_MAX)));
}

DirectLanSnapshotDownloader DirectLanSnapshotDownloader::withStopToken(std::stop_token stop) const {
  DirectLanSnapshotDownloader copy = *this;
  copy.stopToken_ = std::move(stop);
  return copy;
}

void DirectLanSnapshotDownloader::throwIfStopped() const {
  if (stopToken_.stop_requested()) throw URLError(URLErrorCode::cancelled, "cancelled");
}

void DirectLanSnapshotDownloader::sleep(std::chrono::nanoseconds wait) const {
  if (wait <= std::chrono::nanoseconds(0)) return;
  if (sleeper_) {
    sleeper_(wait);
    return;
  }
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_for(lock, stopToken_, wait, [] { return false; });
}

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
  for (int attempt = 0;; ++attempt) {
    throwIfStopped();
    PreparedHTTPGet prepared = prepare();
    const bool attemptsLeft = attempt < retryPolicy_.maximumRetryCount;
    std::optional<DirectLanLoadedResponse> loaded;
    try {
      loaded = dataLoader_(prepared.request);
    } catch (const std::exception& error) {
      if (!attemptsLeft || !isRetryable(error)) throw;
    }
    if (loaded) {
      const auto& response = loaded->response;
      const int status = response.statusCode;
      const auto announced = response.integerHeaderValue("Content-Length");
      const auto received = static_cast<std::int64_t>(loaded->body.size());
      const bool truncated = status >= 200 && status <= 299 && announced && received < *announced;
      if (truncated && !attemptsLeft) {
        throw DirectLanSnapshotDownloaderError::truncatedResponse(
            *announced, received,
            {urlPath(prepared.request.url), status, response.value("Content-Type"), response.value("Content-Length"),
             received, std::nullopt, DirectLanResponseDiagnostics::escapedBodyPrefix(loaded->body), std::nullopt});
      }
      if (!attemptsLeft || !(truncated || isRetryableStatus(status))) {
        return {std::move(*loaded), std::move(prepared)};
      }
    }
    sleep(retryPolicy_.backoff(attempt));
  }
}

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
  const auto trustPolicy = config.connectionTrustPolicy();
  return StandardDataLoader{trustPolicy, DirectLanURLSessionDataLoader::make(trustPolicy)};
}

DirectLanSnapshotDownloader::DirectLanRequest DirectLanSnapshotDownloader::makeRequest(
    std::string_view path, std::string_view apiVersion, std::uint64_t sequenceNumber) const {
  DirectLanRequest made;
  const auto& encrypted = config_.encryptedTransport;
  if (encrypted) {
    if (!sequenceStore_) throw DirectLanSnapshotDownloaderError::invalidResponse();
    made.sequenceNumber = sequenceStore_->nextSequenceNumber(encrypted->clientDeviceID);
  } else {
    made.sequenceNumber = sequenceNumber;
  }

  auto base = URLComponents::parse(config_.baseURL);
  if (!base || base->scheme.empty() || !base->host || base->host->empty()) {
    throw DirectLanSnapshotDownloaderError::invalidBaseURL(config_.baseURL);
  }
  const auto basePath = URLComponents::percentDecoded(base->percentEncodedPath);
  if (!basePath) throw DirectLanSnapshotDownloaderError::invalidBaseURL(config_.baseURL);
  std::string_view rest = DirectRelayURLPath::trimmedSlashes(path);
  std::optional<std::string> query;
  if (const auto mark = rest.find('?'); mark != std::string_view::npos) {
    query = std::string(rest.substr(mark + 1));
    rest = rest.substr(0, mark);
  }
  const std::string apiPath = "kestrova/" + std::string(apiVersion);
  std::string originPath;
  for (const std::string_view piece :
       {DirectRelayURLPath::trimmedSlashes(*basePath), std::string_view(apiPath), rest}) {
    if (!piece.empty()) originPath += "/" + std::string(piece);
  }
  if (originPath.empty()) originPath = "/";
  made.originPath = query ? originPath + "?" + *query : originPath;

  DirectLanURLRequest& request = made.urlRequest;
  std::optional<URLComponents> components;
  if (const auto& relay = config_.relayTransport) {
    const auto relayBase = URLComponents::parse(relay->relayBaseURL);
    if (!relayBase || relayBase->scheme.empty() || !relayBase->host || relayBase->host->empty()) {
      throw DirectLanSnapshotDownloaderError::invalidBaseURL(relay->relayBaseURL);
    }
    components = relay->relayV2URLComponents(DirectRelayEndpointConfig::percentEncodedPathPreservingSlashes(originPath), query);
    if (!components) components = relay->relayV1URLComponents(made.originPath);
  } else {
    components = std::move(base);
    // The URL path characters stay; everything else of the decoded origin path is escaped.
    components->percentEncodedPath = URLComponents::percentEncoded(originPath, "/!$&'()*+,;=:@");
    components->percentEncodedQuery = query;
    components->percentEncodedFragment.reset();
  }
  const auto url = components ? components->string() : std::nullopt;
  if (!url) throw DirectLanSnapshotDownloaderError::invalidBaseURL(config_.baseURL);
  request.url = *url;
  request.httpMethod = "GET";
  request.timeoutInterval = requestTimeout;
  request.stopToken = stopToken_;

  if (!config_.relayTransport && !config_.bearerToken.empty()) {
    request.setValue("Authorization", "Bearer " + config_.bearerToken);
  }
  request.allowsExpensiveNetworkAccess = config_.networkTransferPolicy.allowsExpensiveNetworkAccess;
  request.allowsConstrainedNetworkAccess = config_.networkTransferPolicy.allowsConstrainedNetworkAccess;
  if (const auto& relay = config_.relayTransport) {
    request.setValue(DirectRelayEndpointConfig::tunnelIDHeader, relay->tunnelID);
    request.setValue(DirectRelayEndpointConfig::targetDeviceIDHeader, relay->targetDeviceID.rawValue());
    request.setValue(DirectRelayEndpointConfig::modeHeader, std::string(DirectRelayEndpointConfig::modeHeaderValue));
    request.setValue(DirectRelayEndpointConfig::originPathHeader, made.originPath);
    if (relay->relayAccessToken && !relay->relayAccessToken->empty()) {
      request.setValue(DirectRelayEndpointConfig::authorizationHeader, "Bearer " + *relay->relayAccessToken);
    }
  }
  if (encrypted) {
    DirectTransportOutgoingRequest outgoing;
    outgoing.httpMethod = "GET";
    outgoing.setValue(DirectTransportHTTP::transportHeader, std::string(DirectTransportHTTP::transportHeaderValue));
    outgoing.setValue(DirectTransportHTTP::sessionIDHeader, encrypted->sessionID.rawValue());
    outgoing.setValue(DirectTransportHTTP::senderDeviceIDHeader, encrypted->clientDeviceID.rawValue());
    outgoing.setValue(DirectTransportHTTP::recipientDeviceIDHeader, encrypted->macDeviceID.rawValue());
    outgoing.setValue(DirectTransportHTTP::sequenceHeader, std::to_string(made.sequenceNumber));
    if (encrypted->requiresSignedResponses()) {
      outgoing.setValue(DirectTransportEnvelope::versionHeader, std::string(DirectTransportEnvelope::version2HeaderValue));
    }
    DirectPairedRequestAuth::sign(outgoing, "GET", made.originPath, ByteView(), encrypted->clientDeviceID,
                                  encrypted->clientPrivateKeyRawRepresentation, made.sequenceNumber, now_());
    for (const auto& [name, value] : outgoing.headerFields()) request.setValue(name, value);
  }
  return made;
}

DirectLanSnapshotDownloader::PreparedHTTPGet DirectLanSnapshotDownloader::prepareGet(
    std::string_view path, std::string_view apiVersion, std::uint64_t sequenceNumber,
    std::optional<std::int64_t> rangeStart, std::optional<std::int64_t> rangeEnd) const {
  auto made = makeRequest(path, apiVersion, sequenceNumber);
  if (rangeStart) {
    made.urlRequest.setValue("Range",
                             "bytes=" + std::to_string(*rangeStart) + "-" + (rangeEnd ? std::to_string(*rangeEnd) : ""));
  }
  return {std::move(made.urlRequest), std::move(made.originPath), made.sequenceNumber};
}

Bytes DirectLanSnapshotDownloader::decryptIfNeeded(const Bytes& data, const DirectLanHTTPResponse& response,
                                                   const DirectLanURLRequest& request,
                                                   std::string_view expectedContentType, std::uint64_t sequenceNumber,
                                                   const std::string& originPath) const {
  if (!config_.encryptedTransport) return data;
  Bytes body = data;
  Bytes plaintext;
  decryptInto(body, response, request, expectedContentType, sequenceNumber, originPath, plaintext);
  return plaintext;
}

DirectTransportEnvelopeEncoding DirectLanSnapshotDownloader::checkedEnvelopeEncoding(
    const DirectLanHTTPResponse& response, const DirectLanURLRequest& request) const {
  const auto encoding = DirectTransportEnvelopeEncoding::fromContentType(response.value("Content-Type"));
  // A binary answer only counts when it was asked for: an answer in the other form is no answer to this request.
  const bool binaryAsked = request.value(DirectTransportEnvelopeEncoding::requestHeader) ==
                           std::string(DirectTransportEnvelopeEncoding::binaryHeaderValue);
  if (!encoding || (*encoding == DirectTransportEnvelopeEncoding::binary && !binaryAsked)) {
    throw DirectLanSnapshotDownloaderError::missingEncryptedTransportEnvelope(urlPath(request.url));
  }
  try {
    // Parsed once per stored key: the keys are kept for the answers that follow.
    (void)DirectTransportClientKeys::signingPrivateKey(config_.encryptedTransport->clientPrivateKeyRawRepresentation);
  } catch (const std::exception&) {
    throw DirectLanSnapshotDownloaderError::invalidEncryptedTransportPrivateKey();
  }
  return *encoding;
}

void DirectLanSnapshotDownloader::decryptInto(Bytes& data, const DirectLanHTTPResponse& response,
                                              const DirectLanURLRequest& request, std::string_view expectedContentType,
                                              std::uint64_t sequenceNumber, const std::string& originPath,
                                              Bytes& plaintext) const {
  const auto& encrypted = config_.encryptedTransport;
  if (!encrypted) {
    plaintext.swap(data);
    data.clear();
    return;
  }
  const auto encoding = checkedEnvelopeEncoding(response, request);
  const DirectTransportRequestBinding binding(sentForm(request), originPath, sequenceNumber, ByteView(), *encrypted);
  DirectTransportResponseAuth::openResponseInto(
      data, DirectTransportResponseMetadata(response.statusCode, response.value("Content-Range"), response.value("ETag")),
      binding, messageContext(request, originPath, expectedContentType, sequenceNumber), *encrypted, encoding, plaintext);
}

ByteView DirectLanSnapshotDownloader::openWindow(Bytes& data, const DirectLanHTTPResponse& response,
                                                 const DirectLanURLRequest& request, std::string_view expectedContentType,
                                                 std::uint64_t sequenceNumber, const std::string& originPath,
                                                 Bytes& plaintext) const {
  const auto& encrypted = config_.encryptedTransport;
  if (!encrypted || checkedEnvelopeEncoding(response, request) != DirectTransportEnvelopeEncoding::binary) {
    decryptInto(data, response, request, expectedContentType, sequenceNumber, originPath, plaintext);
    return plaintext;
  }
  const DirectTransportRequestBinding binding(sentForm(request), originPath, sequenceNumber, ByteView(), *encrypted);
  return DirectTransportResponseAuth::openBinaryResponseInPlace(
      data, DirectTransportResponseMetadata(response.statusCode, response.value("Content-Range"), response.value("ETag")),
      binding, messageContext(request, originPath, expectedContentType, sequenceNumber), *encrypted);
}

DirectTransportMessageContext DirectLanSnapshotDownloader::messageContext(const DirectLanURLRequest& request,
                                                                          const std::string& originPath,
                                                                          std::string_view expectedContentType,
                                                                          std::uint64_t sequenceNumber) {
  std::string method = request.httpMethod.empty() ? std::string("GET") : request.httpMethod;
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return DirectTransportMessageContext(method, originPath, std::string(expectedContentType), sequenceNumber);
}

DirectLanSnapshotDownloader::DirectLanResponse DirectLanSnapshotDownloader::getResponse(
    std::string_view path, std::string_view apiVersion, std::string_view expectedContentType,
    std::uint64_t sequenceNumber, std::optional<std::int64_t> rangeStart, std::optional<std::int64_t> rangeEnd) const {
  auto [loaded, prepared] =
      loadWithRetry([&] { return prepareGet(path, apiVersion, sequenceNumber, rangeStart, rangeEnd); });
  const int status = loaded.response.statusCode;
  if (status < 200 || status > 299) {
    const std::string requestPath = prepared.request.url.empty() ? std::string(path) : urlPath(prepared.request.url);
    if (status == 429 && config_.relayTransport) {
      throw DirectLanSnapshotDownloaderError::relayQuotaExceeded(
          requestPath, loaded.response.integerHeaderValue(DirectRelayEndpointConfig::relayedBytesHeader),
          loaded.response.integerHeaderValue(DirectRelayEndpointConfig::byteLimitHeader));
    }
    throw DirectLanSnapshotDownloaderError::invalidHTTPStatus(status, requestPath);
  }

  DirectLanResponse answer;
  answer.receivedBytes = static_cast<std::int64_t>(loaded.body.size());
  if (!config_.encryptedTransport) {
    const std::string contentType = loaded.response.value("Content-Type").value_or("");
    const std::string mediaType = UnicodeText::lowercased(contentType.substr(0, contentType.find(';')));
    if (mediaType.find(UnicodeText::lowercased(expectedContentType)) == std::string::npos) {
      throw DirectLanSnapshotDownloaderError::invalidResponse();
    }
    answer.data = std::move(loaded.body);
  } else {
    answer.data = decryptIfNeeded(loaded.body, loaded.response, prepared.request, expectedContentType,
                                  prepared.sequenceNumber, prepared.originPath);
  }
  answer.response = std::move(loaded.response);
  answer.request = std::move(prepared.request);
  return answer;
}

Bytes DirectLanSnapshotDownloader::getJSONData(std::string_view path, std::string_view apiVersion,
                                               std::string_view expectedContentType,
                                               std::uint64_t sequenceNumber) const {
  return getResponse(path, apiVersion, expectedContentType, sequenceNumber).data;
}

}  // namespace kestrova
