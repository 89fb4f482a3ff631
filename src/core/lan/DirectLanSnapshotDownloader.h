#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/lan/DirectLanEndpointConfig.h"
#include "core/lan/DirectLanHTTPExchange.h"
#include "core/lan/DirectLanSnapshotDownloaderError.h"
#include "core/transport/DirectPairedRequestSequencing.h"
#include "platform/json/Json.h"
#include "platform/time/Date.h"

namespace kestrova {

// The phone's requests to a paired Mac. For now one JSON GET: one attempt, no retries.
class DirectLanSnapshotDownloader {
 public:
  static constexpr double requestTimeout = 30;  // seconds

  // `dataLoader` sends every request; `sequenceStore` numbers them when the configuration has an
  // encrypted transport (required then). `now` stamps the request signatures.
  DirectLanSnapshotDownloader(DirectLanEndpointConfig config, DirectLanDataLoader dataLoader,
                              std::shared_ptr<DirectPairedRequestSequencing> sequenceStore,
                              std::function<Date()> now);

  // The standard loader for a configuration: pinned to its certificate on the direct route; through
  // the relay the relay's own certificate is checked by the system's trust store (curl).
  static DirectLanDataLoader standardDataLoader(const DirectLanEndpointConfig& config);

  const DirectLanEndpointConfig& config() const { return config_; }

  // GET of "kestrova/<apiVersion>/<path>": under the base URL on the direct route, at the relay
  // origin URL through the relay (with the relay headers and token, and no "Authorization"). With an
  // encrypted transport the request carries the transport headers and the paired-request signature,
  // its sequence number comes from the store (`sequenceNumber` is used otherwise), a signed answer is
  // asked for when the pairing pinned the Mac identity key, and the sealed answer is checked and
  // opened. Throws invalidHTTPStatus(status, path) for a status outside 200-299 (a 429 through the
  // relay is relayQuotaExceeded), missingEncryptedTransportEnvelope for an answer that is no
  // envelope, invalidResponse for a plain answer of another content type; transport, sealing and
  // signature errors pass through unchanged.
  Bytes getJSONData(std::string_view path, std::string_view apiVersion, std::string_view expectedContentType,
                    std::uint64_t sequenceNumber) const;

  // getJSONData decoded as T with ISO-8601 dates; a decoding failure throws JsonError.
  template <class T>
  T getDecodedJSON(std::string_view path, std::string_view apiVersion, std::string_view expectedContentType,
                   std::uint64_t sequenceNumber) const {
    return Json::decode<T>(textOf(getJSONData(path, apiVersion, expectedContentType, sequenceNumber)), JsonFormat{});
  }

 private:
  DirectLanEndpointConfig config_;
  DirectLanDataLoader dataLoader_;
  std::shared_ptr<DirectPairedRequestSequencing> sequenceStore_;
  std::function<Date()> now_;
};

}  // namespace kestrova
