/*
 * Gets relay credentials from the paired Mac and returns them after they pass the rules. fetch
 * checks the transport, builds a downloader for this one request, decodes the JSON answer and
 * validates it before returning it. Two times are in play: the signing clock stamps the request,
 * while the caller's now judges the expiry.
 */
#include "phone/relay/DirectRelayCredentialsClient.h"

#include "phone/lan/DirectLanSnapshotDownloader.h"
#include "phone/relay/DirectRelayCredentialRules.h"
#include "phone/relay/DirectRelayCredentialsError.h"
#include "platform/time/Clock.h"

namespace kestrova {

// An empty signingClock is replaced here, so fetch can hand the downloader a callable clock
// without checking it.
DirectRelayCredentialsClient::DirectRelayCredentialsClient(DirectLanEndpointConfig config,
                                                           std::shared_ptr<DirectPairedRequestSequencing> sequenceStore,
                                                           std::optional<DirectLanDataLoader> dataLoader,
                                                           std::function<Date()> signingClock)
    : config_(std::move(config)),
      sequenceStore_(std::move(sequenceStore)),
      dataLoader_(std::move(dataLoader)),
      signingClock_(signingClock ? std::move(signingClock) : [] { return SystemClock::shared().now(); }) {}

std::optional<DirectRelayCredentials> DirectRelayCredentialsClient::fetch(Date now) const {
  if (!config_.encryptedTransport) throw DirectRelayCredentialsError::pairedTransportRequired();
  // One attempt: whoever asks for the credentials decides when to ask again. The waits would count
  // only if the count grew.
  const DirectLanSnapshotDownloader downloader(
      config_, dataLoader_ ? *dataLoader_ : DirectLanSnapshotDownloader::standardDataLoader(config_), sequenceStore_,
      signingClock_, DirectLanRetryPolicy{0, {250'000'000, 750'000'000}});
  DirectRelayCredentials credentials;
  try {
    credentials = downloader.getDecodedJSON<DirectRelayCredentials>(path, "v2", "application/json", 1);
  } catch (const DirectLanSnapshotDownloaderError& error) {
    // On the direct route a 404 is an ordinary answer and becomes nothing. Through the relay it
    // cannot mean that no relay exists, since the request went through one, so it is rethrown with
    // every other status.
    if (error.errorCase() == DirectLanSnapshotDownloaderError::Case::invalidHTTPStatus && error.statusCode() == 404 &&
        !config_.relayTransport) {
      return std::nullopt;
    }
    throw;
  }
  // Outside the try, so a refusal goes straight to the caller. An expiresAt of 1000 is refused at
  // a now of 1000.4, which is cut to 1000.
  DirectRelayCredentialRules::validate(credentials, now);
  return credentials;
}

}  // namespace kestrova
