#include "core/lan/DirectLanSnapshotDownloader.h"

#include <condition_variable>
#include <mutex>

#include "core/lan/DirectLanPinnedHTTPSDataLoader.h"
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
  DirectLanLoadedResponse run(const DirectLanURLRequest& request) {
    URLSession::Settings settings;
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
    if (loaded_.body.size() + data.size() > DirectLanPinnedHTTPSDataLoader::maximumBodyBytes) {
      error_ = URLError(URLErrorCode::cannotDecodeContentData, "The answer's body is too large.");
      return;
    }
    loaded_.body.insert(loaded_.body.end(), data.begin(), data.end());
  }
  void didComplete(std::uint64_t, const std::optional<URLError>& error) override {
    std::lock_guard lock(mutex_);
    if (error && !error_) error_ = error;
    finished_ = true;
    done_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::optional<URLError> error_;
  DirectLanLoadedResponse loaded_;
};

std::optional<std::int64_t> headerCount(const DirectLanHTTPResponse& response, std::string_view name) {
  const auto text = response.value(name);
  if (!text || text->empty() || text->size() > 18 || text->find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoll(*text);
}

// The base URL followed by `path` as further path segments, as a folder URL appends them.
std::string appendedURL(const std::string& baseURL, const std::string& path) {
  auto components = URLComponents::parse(baseURL);
  if (!components || !components->host) throw DirectLanSnapshotDownloaderError::invalidBaseURL(baseURL);
  std::string basePath = components->percentEncodedPath;
  while (!basePath.empty() && basePath.back() == '/') basePath.pop_back();
  components->percentEncodedPath = basePath + "/" + path;
  components->percentEncodedQuery.reset();
  components->percentEncodedFragment.reset();
  const auto url = components->string();
  if (!url) throw DirectLanSnapshotDownloaderError::invalidBaseURL(baseURL);
  return *url;
}

}  // namespace

DirectLanSnapshotDownloader::DirectLanSnapshotDownloader(DirectLanEndpointConfig config, DirectLanDataLoader dataLoader,
                                                         std::shared_ptr<DirectPairedRequestSequencing> sequenceStore,
                                                         std::function<Date()> now)
    : config_(std::move(config)),
      dataLoader_(std::move(dataLoader)),
      sequenceStore_(std::move(sequenceStore)),
      now_(std::move(now)) {}

DirectLanDataLoader DirectLanSnapshotDownloader::standardDataLoader(const DirectLanEndpointConfig& config) {
  if (!config.relayTransport) return DirectLanPinnedHTTPSDataLoader::make(config.serverTrustPolicy);
  return [](const DirectLanURLRequest& request) { return BlockingSessionLoad().run(request); };
}

Bytes DirectLanSnapshotDownloader::getJSONData(std::string_view path, std::string_view apiVersion,
                                               std::string_view expectedContentType,
                                               std::uint64_t sequenceNumber) const {
  const std::string routePath = "kestrova/" + std::string(apiVersion) + "/" + std::string(path);
  DirectLanURLRequest request;
  request.httpMethod = "GET";
  request.timeoutInterval = requestTimeout;
  request.ignoresLocalCacheData = true;
  std::string target;  // as the Mac sees it on its request line: what the signature and binding cover
  if (const auto& relay = config_.relayTransport) {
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
    target = components->percentEncodedPath;
    if (!config_.bearerToken.empty()) request.setValue("Authorization", "Bearer " + config_.bearerToken);
  }

  DirectTransportOutgoingRequest outgoing;
  std::uint64_t sequence = sequenceNumber;
  const auto& encrypted = config_.encryptedTransport;
  if (encrypted) {
    if (!sequenceStore_) throw DirectLanSnapshotDownloaderError::invalidResponse();
    sequence = sequenceStore_->nextSequenceNumber(encrypted->clientDeviceID);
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
      DirectPairedRequestAuth::sign(outgoing, "GET", target, ByteView(), encrypted->clientDeviceID,
                                    encrypted->clientPrivateKeyRawRepresentation, sequence, now_());
    } catch (const DirectPairedRequestAuthError&) {
      throw DirectLanSnapshotDownloaderError::invalidEncryptedTransportPrivateKey();
    }
    for (const auto& [name, value] : outgoing.headerFields()) request.setValue(name, value);
  }

  const auto loaded = dataLoader_(request);
  const int status = loaded.response.statusCode;
  if (status < 200 || status > 299) {
    if (status == 429 && config_.relayTransport) {
      throw DirectLanSnapshotDownloaderError::relayQuotaExceeded(
          std::string(path), headerCount(loaded.response, DirectRelayEndpointConfig::relayedBytesHeader),
          headerCount(loaded.response, DirectRelayEndpointConfig::byteLimitHeader));
    }
    throw DirectLanSnapshotDownloaderError::invalidHTTPStatus(status, std::string(path));
  }

  const auto contentType = loaded.response.value("Content-Type");
  if (!encrypted) {
    const std::string mediaType = UnicodeText::lowercased(contentType.value_or("").substr(0, contentType.value_or("").find(';')));
    if (mediaType.find(UnicodeText::lowercased(expectedContentType)) == std::string::npos) {
      throw DirectLanSnapshotDownloaderError::invalidResponse();
    }
    return loaded.body;
  }
  const auto encoding = DirectTransportEnvelopeEncoding::fromContentType(contentType);
  if (!encoding) throw DirectLanSnapshotDownloaderError::missingEncryptedTransportEnvelope(std::string(path));
  const DirectTransportRequestBinding binding(outgoing, target, sequence, ByteView(), *encrypted);
  return DirectTransportResponseAuth::openResponse(
      loaded.body,
      DirectTransportResponseMetadata(status, loaded.response.value("Content-Range"), loaded.response.value("ETag")),
      binding, DirectTransportMessageContext("GET", target, std::string(expectedContentType), sequence), *encrypted,
      *encoding);
}

}  // namespace kestrova
