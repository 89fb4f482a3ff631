#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "phone/lan/DirectLanEndpointConfig.h"
#include "phone/lan/DirectLanHTTPExchange.h"

namespace kestrova {

// The checks that every content transfer applies to an answer, and the two file operations on a
// partial download that the content download uses.
struct DirectLanContentAnswerChecks {
  // Returns for 2xx. Otherwise throws, in this order: relayQuotaExceeded for a 429 through the relay
  // (with the relayed-bytes and byte-limit headers when they are integers); the restart signal
  // DirectLanContentDownloadRestart for a 416 to a request that carried "Range" (the validator no
  // longer matches); invalidHTTPStatus for everything else, a 416 without "Range" and a 429 on a
  // direct route included. The path named is the request URL's, or `path` when it has none.
  static void throwForFailedContentStatus(const DirectLanHTTPResponse& response, const DirectLanURLRequest& request,
                                          const std::string& path, const DirectLanEndpointConfig& config);

  // Returns only when the header is present, has the Content-Range grammar, starts at
  // expectedStart, and names expectedSize as its total, "*", or expectedSize is below 1 (unknown).
  // The last position is not compared: the body's length is. Throws invalidContentRange with the
  // value (empty when absent).
  static void validateContentRange(const std::optional<std::string>& header, std::int64_t expectedStart,
                                   std::int64_t expectedSize);

  // The file's size; throws std::system_error when it cannot be read (a missing file included).
  // Symbolic links are not followed.
  static std::int64_t fileSize(const std::filesystem::path& file);

  // Deletes the partial and its metadata file; never fails.
  static void removePartial(const std::filesystem::path& partialURL, const std::filesystem::path& metadataURL);
};

}  // namespace kestrova
