// The content transfers of DirectLanSnapshotDownloader: sealed windows and the plain stream.

#include <algorithm>
#include <future>
#include <optional>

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

namespace {

// One window as it came back, before it is opened.
struct FetchedWindow {
  DirectLanSnapshotDownloader::DirectLanRequest made;
  DirectLanHTTPResponse response;
  Bytes body;
  std::int64_t start = 0;
};

// What writing one window found out.
struct WrittenWindow {
  std::int64_t next = 0;  // the byte after the window, in the file
  std::int64_t total = 0;
  bool totalKnown = false;
  bool empty = false;
};

}  // namespace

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
  // Three buffers serve every window of the transfer: a sealed body being opened, the next one
  // arriving meanwhile, and the plaintext.
  Bytes spareBody;
  Bytes plaintext;

  // Sends the request for [from, to] and collects its answer. Byte progress is reported only when
  // no earlier window is still being written, so reports never go backwards.
  const auto fetch = [&](std::int64_t from, std::int64_t to, bool rangeKnown, const std::optional<std::string>& validator,
                         std::int64_t reportedTotal, bool reportBytes) {
    throwIfStopped();
    FetchedWindow window{makeRequest(path, "v1", sequenceNumber), {}, {}, from};
    DirectLanURLRequest& request = window.made.urlRequest;
    if (!config_.relayTransport) request.setValue(DirectLanKeepAlive::requestHeader, "1");
    if (rangeKnown) {
      request.setValue("Range", "bytes=" + std::to_string(from) + "-" + std::to_string(to));
      if (from >= 1 && validator) request.setValue("If-Range", *validator);
    }
    if (config_.encryptedTransport) {
      request.setValue(DirectTransportEnvelopeEncoding::requestHeader,
                       std::string(DirectTransportEnvelopeEncoding::binaryHeaderValue));
    }
    const std::int64_t windowLength = rangeKnown ? to - from + 1 : encryptedDownloadWindowBytes;
    DirectLanBufferingSink::OnBodyBytes onBodyBytes;
    if (progress && reportBytes) {
      onBodyBytes = [&progress, from, windowLength, reportedTotal](std::int64_t received, DirectTransportEnvelopeEncoding encoding) {
        const std::int64_t estimate = encoding == DirectTransportEnvelopeEncoding::binary ? received : received * 3 / 4;
        // The whole window is reported once it is written.
        progress(from + std::clamp<std::int64_t>(estimate, 0, std::max<std::int64_t>(windowLength - 1, 0)), reportedTotal);
      };
    }
    DirectLanBufferingSink sink(from >= 1, std::move(onBodyBytes), std::move(spareBody));
    window.response = loader(request, sink);
    window.body = sink.takeCollected();
    return window;
  };

  // Opens and writes one window; on another thread while the next window is fetched. Touches the
  // state, which the fetching side leaves alone meanwhile.
  const auto write = [&](FetchedWindow& window, std::int64_t knownTotal, bool knownTotalSet) {
    const DirectLanHTTPResponse& response = window.response;
    const DirectLanURLRequest& request = window.made.urlRequest;
    DirectLanContentAnswerChecks::throwForFailedContentStatus(response, request, pathText, config_);
    decryptInto(window.body, response, request, "application/octet-stream", window.made.sequenceNumber,
                window.made.originPath, plaintext);
    const auto plaintextLength = static_cast<std::int64_t>(plaintext.size());

    WrittenWindow written{0, knownTotal, knownTotalSet, plaintext.empty()};
    std::int64_t writeAt = window.start;
    if (response.statusCode == 206) {
      const auto header = response.value("Content-Range");
      const auto range = header ? DirectLanContentRange::parse(*header) : std::nullopt;
      if (!range || range->start != window.start || range->end - range->start + 1 != plaintextLength) {
        throw DirectLanSnapshotDownloaderError::invalidContentRange(header.value_or(""));
      }
      if (range->total) {
        if (size >= 1 && validateTotalSize && *range->total != size) {
          throw DirectLanSnapshotDownloaderError::invalidContentRange(*header);
        }
        written.total = *range->total;
        written.totalKnown = true;
      }
    } else {
      state.reset();
      written.total = plaintextLength;
      written.totalKnown = true;
      writeAt = 0;
    }
    state.recordValidator(response.value("ETag"));
    state.write(ByteView(plaintext), writeAt);
    written.next = writeAt + plaintextLength;
    return written;
  };

  FetchedWindow current = fetch(start, end, totalKnown, state.validator, totalKnown ? total : size, true);
  for (;;) {
    // A stop asked for while the window before was written keeps a window fetched ahead unwritten.
    throwIfStopped();
    // The next window can be asked for before this one is opened when its place is already certain:
    // a partial answer naming where it ends and the file's length, with more of the file to come.
    // Its If-Range is the tag this answer carries, as it will be once this window is written.
    std::optional<DirectLanContentRange> claimed;
    if (current.response.statusCode == 206 && config_.encryptedTransport) {
      const auto header = current.response.value("Content-Range");
      claimed = header ? DirectLanContentRange::parse(*header) : std::nullopt;
      if (claimed && (claimed->start != current.start || !claimed->total || claimed->end + 1 >= *claimed->total ||
                      (size >= 1 && validateTotalSize && *claimed->total != size))) {
        claimed.reset();
      }
    }

    WrittenWindow written;
    std::optional<FetchedWindow> next;
    if (!claimed) {
      written = write(current, total, totalKnown);
    } else {
      const std::int64_t nextStart = claimed->end + 1;
      const std::int64_t nextEnd = std::min(*claimed->total, nextStart + encryptedDownloadWindowBytes) - 1;
      const auto tag = current.response.value("ETag");
      const std::optional<std::string> nextValidator = tag && !tag->empty() ? tag : state.validator;
      auto writing = std::async(std::launch::async, [&] { return write(current, total, totalKnown); });
      try {
        next = fetch(nextStart, nextEnd, true, nextValidator, *claimed->total, false);
      } catch (...) {
        writing.get();  // a failure of the window before counts first
        throw;
      }
      written = writing.get();
    }
    total = written.total;
    totalKnown = written.totalKnown;
    spareBody = std::move(current.body);

    if (progress) progress(written.next, totalKnown ? total : size);
    if (written.empty || !totalKnown || written.next >= total) return;
    if (next) {
      current = std::move(*next);
      continue;
    }
    start = written.next;
    end = std::min(total, written.next + encryptedDownloadWindowBytes) - 1;
    current = fetch(start, end, true, state.validator, total, true);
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
