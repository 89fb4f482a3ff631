#pragma once
// Peers of the mutation client's tests: a loader that records what it is handed and answers as
// told, and a Mac in memory for the sealed transport.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "phone/lan/DirectLanMutationClient.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "core/transport/DirectTransportClientKeys.h"
#include "core/transport/DirectTransportCrypto.h"
#include "core/transport/DirectTransportMessageContext.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/net/URLComponents.h"

namespace kestrova::lan_testing {

inline const std::string updatedBody =
    R"({"status":"updated","itemID":"f1","size":3,"contentHash":"abc","updatedAt":"2026-01-02T03:04:05Z"})";

struct Sent {
  DirectLanURLRequest request;
  Bytes body;
};

// Records every request and answers with `answer`.
struct RecordingLoader {
  std::mutex lock;
  std::vector<Sent> sent;
  std::function<DirectLanLoadedResponse(const Sent&)> answer = [](const Sent&) {
    return DirectLanLoadedResponse{bytesOf(updatedBody), {"", 200, {{"Content-Type", "application/json"}}}};
  };

  DirectLanUploadLoader loader() {
    return [this](const DirectLanURLRequest& request, const Bytes& body) {
      Sent copy{request, body};
      {
        std::lock_guard guard(lock);
        sent.push_back(copy);
      }
      return answer(copy);
    };
  }
};

inline DirectLanEndpointConfig plainEndpoint(std::string baseURL = "http://192.168.1.20:8080", std::string token = "secret") {
  DirectLanEndpointConfig config;
  config.baseURL = std::move(baseURL);
  config.bearerToken = std::move(token);
  return config;
}

inline std::vector<std::string> headerNames(const DirectLanURLRequest& request) {
  std::vector<std::string> names;
  for (const auto& header : request.headers) names.push_back(header.first);
  return names;
}

inline std::string pathOf(const std::string& url) { return URLComponents::parse(url)->percentEncodedPath; }

// Signatures and session records are stamped at a fixed time.
inline constexpr std::int64_t fixedNowSeconds = 1'800'000'000;

inline DirectLanMutationClient clientFor(const DirectLanEndpointConfig& config, RecordingLoader& loader,
                                         std::optional<std::filesystem::path> uploadStateDirectory = std::nullopt) {
  return DirectLanMutationClient(config, std::move(uploadStateDirectory),
                                 std::make_shared<DirectPairedRequestInMemorySequence>(), loader.loader(),
                                 [] { return dates::fromWholeSeconds(fixedNowSeconds); });
}

// The Mac of the sealed transport: opens sealed requests and seals its answers to the
// phone's agreement key, unsigned (the pairing here pins no identity key).
class SealedMac {
 public:
  SealedMac() : macKey_(P256PrivateKey::generate()), phoneKey_(P256PrivateKey::generate()) {}

  DirectLanEndpointConfig endpoint(bool withMacKey = true) const {
    auto config = plainEndpoint("http://mac:1", "");
    config.encryptedTransport = DirectLanEncryptedTransportConfig(
        DirectTransportSessionID("session-1"), DeviceID("phone-1"), DeviceID("mac-1"), phoneKey_.rawRepresentation(),
        withMacKey ? std::optional<Bytes>(macKey_.publicKey().rawRepresentation()) : std::nullopt);
    return config;
  }

  // The request's plaintext; throws when it does not open for its own path and sequence.
  Bytes openRequest(const Sent& sent, const std::string& originPath) const {
    const auto sequence = std::stoull(sent.request.value("X-Kestrova-Sequence").value());
    return DirectTransportCrypto::open(
        sent.body, macKey_, DirectTransportSessionID("session-1"), DeviceID("phone-1"), DeviceID("mac-1"),
        DirectTransportMessageContext(sent.request.httpMethod, originPath, "application/octet-stream", sequence));
  }

  DirectLanLoadedResponse sealedAnswer(const Sent& sent, const std::string& originPath, const std::string& json,
                                       std::string contentType = "application/vnd.kestrova.direct-envelope+json") const {
    const auto sequence = std::stoull(sent.request.value("X-Kestrova-Sequence").value());
    const Bytes sealed = DirectTransportCrypto::seal(
        bytesOf(json), DirectTransportSessionID("session-1"), DeviceID("mac-1"), DeviceID("phone-1"),
        DirectTransportClientKeys::agreementPublicKeyRawRepresentation(phoneKey_.rawRepresentation()),
        DirectTransportMessageContext(sent.request.httpMethod, originPath, "application/json", sequence));
    return {sealed, {"", 200, {{"Content-Type", std::move(contentType)}}}};
  }

 private:
  P256PrivateKey macKey_;
  P256PrivateKey phoneKey_;
};

}  // namespace kestrova::lan_testing
