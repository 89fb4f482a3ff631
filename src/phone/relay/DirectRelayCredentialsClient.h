#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "phone/lan/DirectLanEndpointConfig.h"
#include "phone/lan/DirectLanHTTPExchange.h"
#include "core/relay/DirectRelayCredentials.h"
#include "core/transport/DirectPairedRequestSequencing.h"
#include "platform/time/Date.h"

namespace kestrova {

// Fetches the relay credentials a paired Mac hands out, as one signed, sealed GET of
// "/kestrova/v2/relay-credentials" without retries, and checks them. Stores nothing.
class DirectRelayCredentialsClient {
 public:
  static constexpr std::string_view path = "relay-credentials";

  // Without `dataLoader`, the standard loader of the configuration (pinned on the direct route).
  // `signingClock` stamps the request's signature (the system clock when not given).
  DirectRelayCredentialsClient(DirectLanEndpointConfig config, std::shared_ptr<DirectPairedRequestSequencing> sequenceStore,
                               std::optional<DirectLanDataLoader> dataLoader = std::nullopt,
                               std::function<Date()> signingClock = nullptr);

  // Validated credentials, or nothing when the Mac answers 404 on the direct route (it has no relay).
  // Throws pairedTransportRequired without an encrypted transport (nothing sent), invalidCredentials
  // for a document that fails validation at `now`, and the downloader's or transport's own errors
  // (a 404 through the relay included).
  std::optional<DirectRelayCredentials> fetch(Date now) const;

 private:
  DirectLanEndpointConfig config_;
  std::shared_ptr<DirectPairedRequestSequencing> sequenceStore_;
  std::optional<DirectLanDataLoader> dataLoader_;
  std::function<Date()> signingClock_;
};

}  // namespace kestrova
