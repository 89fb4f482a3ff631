/*
 * Judges the head of a content answer before its body is trusted to fit the partial file, and
 * provides the size and removal helpers for that file. Each check returns silently on success and
 * reports a mismatch by throwing, so the exception type tells the caller whether to restart or
 * give up.
 */
#include "phone/lan/DirectLanContentAnswerChecks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "phone/lan/DirectLanContentDownloadRestart.h"
#include "phone/lan/DirectLanContentRange.h"
#include "phone/lan/DirectLanSnapshotDownloaderError.h"
#include "phone/lan/DirectRelayEndpointConfig.h"
#include "platform/net/URLComponents.h"

namespace kestrova {

void DirectLanContentAnswerChecks::throwForFailedContentStatus(const DirectLanHTTPResponse& response,
                                                               const DirectLanURLRequest& request, const std::string& path,
                                                               const DirectLanEndpointConfig& config) {
  const int status = response.statusCode;
  if (status >= 200 && status <= 299) return;
  const auto url = URLComponents::parse(request.url);
  const std::string namedPath = url ? url->percentEncodedPath : path;
  // Tested before the general case because only the relay gives a 429 the meaning of a used-up
  // quota.
  if (status == 429 && config.relayTransport) {
    throw DirectLanSnapshotDownloaderError::relayQuotaExceeded(
        namedPath, response.integerHeaderValue(DirectRelayEndpointConfig::relayedBytesHeader),
        response.integerHeaderValue(DirectRelayEndpointConfig::byteLimitHeader));
  }
  // Without a "Range" header there is no partial to discard, so a restart would only repeat the
  // same request.
  if (status == 416 && request.value("Range")) throw DirectLanContentDownloadRestart::validatorChanged();
  throw DirectLanSnapshotDownloaderError::invalidHTTPStatus(status, namedPath);
}

void DirectLanContentAnswerChecks::validateContentRange(const std::optional<std::string>& header,
                                                        std::int64_t expectedStart, std::int64_t expectedSize) {
  const auto fields = header ? DirectLanContentRange::scan(*header) : std::nullopt;
  const bool startMatches = fields && fields->first == expectedStart;
  const bool totalMatches =
      fields && (expectedSize < 1 || fields->totalIsUnknown || fields->total == expectedSize);
  if (!startMatches || !totalMatches) throw DirectLanSnapshotDownloaderError::invalidContentRange(header.value_or(""));
}

std::int64_t DirectLanContentAnswerChecks::fileSize(const std::filesystem::path& file) {
  struct stat status {};
  if (::lstat(file.c_str(), &status) != 0) {
    throw std::system_error(errno, std::generic_category(), "stat " + file.string());
  }
  return status.st_size;
}

// The results of unlink are ignored, so either file may already be missing.
void DirectLanContentAnswerChecks::removePartial(const std::filesystem::path& partialURL,
                                                 const std::filesystem::path& metadataURL) {
  ::unlink(partialURL.c_str());
  ::unlink(metadataURL.c_str());
}

}  // namespace kestrova
