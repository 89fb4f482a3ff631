// The content transfers of DirectLanSnapshotDownloader: sealed windows and the plain stream.

#include <algorithm>

#include "phone/lan/DirectLanBufferingSink.h"
#include "phone/lan/DirectLanContentAnswerChecks.h"
#include "phone/lan/DirectLanContentFileSink.h"
#include "phone/lan/DirectLanContentRange.h"
#include "phone/lan/DirectLanKeepAlivePool.h"
#include "phone/lan/DirectLanSnapshotDownloader.h"
#include "core/transport/DirectTransportEnvelopeEncoding.h"

namespace kestrova {

DirectLanSnapshotDownloader DirectLanSnapshotDownloader::withStreamingLoader(DirectLanStreamingLoader loader) const {
  DirectLanSnapshotDownloader copy = *this;
  copy.streamingLoader_ = std::move(loader);
  return copy;
}

DirectLanStreamingLoader DirectLanSnapshotDownloader::streamingLoader() const {
  if (streamingLoader_) return streamingLoader_;
  if (!dataLoader_) return standardStreamingLoader(config_);
  if (const auto* standard = dataLoader_.target<StandardDataLoader>()) {
    return DirectLanStreamingDataLoader::make(standard->trustPolicy);
  }
  return DirectLanStreamingDataLoader::adapting(dataLoader_);
}

DirectLanStreamingLoader DirectLanSnapshotDownloader::standardStreamingLoader(const DirectLanEndpointConfig& config) {
  return DirectLanStreamingDataLoader::make(config.connectionTrustPolicy());
}

void DirectLanSnapshotDownloader::downloadEncryptedWindows(std::string_view path, DirectLanPartialDownloadState& state,
                                                           std::uint64_t sequenceNumber, bool validateTotalSize,
                                                           const DirectLanContentProgress& progress) const {
  const std::int64_t size = state.item.size;
  std::int64_t start = state.resumeOffset;
  if (start == 0) state.reset();
  bool totalKnown = size >= 1;
  std::int64_t total = totalKnown ? size : 0;
  std::int64_t end = totalKnown ? std::min(size, start + encryptedDownloadWindowBytes) - 1 : 0;
  const auto loader = streamingLoader();
  const std::string pathText(path);
  // Two buffers serve every window of the transfer: the sealed body as received, and its plaintext.
  Bytes body;
  Bytes plaintext;

  for (;;) {
    throwIfStopped();
    auto made = makeRequest(path, "v1", sequenceNumber);
    DirectLanURLRequest& request = made.urlRequest;
    if (!config_.relayTransport) request.setValue(DirectLanKeepAlive::requestHeader, "1");
    if (totalKnown) {
      request.setValue("Range", "bytes=" + std::to_string(start) + "-" + std::to_string(end));
      if (start >= 1 && state.validator) request.setValue("If-Range", *state.validator);
    }
    if (config_.encryptedTransport) {
      request.setValue(DirectTransportEnvelopeEncoding::requestHeader,
                       std::string(DirectTransportEnvelopeEncoding::binaryHeaderValue));
    }
    const std::int64_t windowLength = totalKnown ? end - start + 1 : encryptedDownloadWindowBytes;
    const std::int64_t reportedTotal = totalKnown ? total : size;
    DirectLanBufferingSink::OnBodyBytes onBodyBytes;
    if (progress) {
      onBodyBytes = [&progress, start, windowLength, reportedTotal](std::int64_t received, DirectTransportEnvelopeEncoding encoding) {
        const std::int64_t estimate = encoding == DirectTransportEnvelopeEncoding::binary ? received : received * 3 / 4;
        // The whole window is reported once it is written.
        progress(start + std::clamp<std::int64_t>(estimate, 0, std::max<std::int64_t>(windowLength - 1, 0)), reportedTotal);
      };
    }
    DirectLanBufferingSink sink(start >= 1, std::move(onBodyBytes), std::move(body));
    const DirectLanHTTPResponse response = loader(request, sink);
    body = sink.takeCollected();
    DirectLanContentAnswerChecks::throwForFailedContentStatus(response, request, pathText, config_);
    decryptInto(body, response, request, "application/octet-stream", made.sequenceNumber, made.originPath, plaintext);
    const auto plaintextLength = static_cast<std::int64_t>(plaintext.size());

    std::int64_t writeAt = start;
    if (response.statusCode == 206) {
      const auto header = response.value("Content-Range");
      const auto range = header ? DirectLanContentRange::parse(*header) : std::nullopt;
      if (!range || range->start != start || range->end - range->start + 1 != plaintextLength) {
        throw DirectLanSnapshotDownloaderError::invalidContentRange(header.value_or(""));
      }
      if (range->total) {
        if (size >= 1 && validateTotalSize && *range->total != size) {
          throw DirectLanSnapshotDownloaderError::invalidContentRange(*header);
        }
        total = *range->total;
        totalKnown = true;
      }
    } else {
      state.reset();
      total = plaintextLength;
      totalKnown = true;
      writeAt = 0;
    }
    state.recordValidator(response.value("ETag"));
    state.write(ByteView(plaintext), writeAt);

    const std::int64_t next = writeAt + plaintextLength;
    if (progress) progress(next, totalKnown ? total : size);
    if (plaintext.empty() || !totalKnown || next >= total) return;
    start = next;
    end = std::min(total, next + encryptedDownloadWindowBytes) - 1;
  }
}

void DirectLanSnapshotDownloader::downloadPlainStream(std::string_view path, DirectLanPartialDownloadState& state,
                                                      std::uint64_t sequenceNumber, const DirectLanContentProgress& progress) const {
  auto made = makeRequest(path, "v1", sequenceNumber);
  DirectLanURLRequest& request = made.urlRequest;
  if (state.resumeOffset >= 1) {
    request.setValue("Range", "bytes=" + std::to_string(state.resumeOffset) + "-");
    if (state.validator) request.setValue("If-Range", *state.validator);
  }
  DirectLanContentFileSink sink(state, progress, true);
  DirectLanHTTPResponse response;
  try {
    response = streamingLoader()(request, sink);
    sink.finish();
  } catch (...) {
    try {
      sink.finish();
    } catch (...) {
      // The first failure is the one that counts.
    }
    state = sink.currentState();
    throw;
  }
  state = sink.currentState();
  DirectLanContentAnswerChecks::throwForFailedContentStatus(response, request, std::string(path), config_);
}

}  // namespace kestrova
