// The content transfers of DirectLanSnapshotDownloader: sealed windows and the plain stream.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "phone/lan/DirectLanBufferingSink.h"
#include "phone/lan/DirectLanContentAnswerChecks.h"
#include "phone/lan/DirectLanContentFileSink.h"
#include "phone/lan/DirectLanContentRange.h"
#include "phone/lan/DirectLanKeepAlivePool.h"
#include "phone/lan/DirectLanSnapshotDownloader.h"
#include "core/transport/DirectTransportEnvelopeEncoding.h"
#include "platform/process/ThreadGroup.h"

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

std::vector<DirectLanStreamingLoader> DirectLanSnapshotDownloader::windowLoaders() const {
  std::vector<DirectLanStreamingLoader> loaders{streamingLoader()};
  const bool standard = !streamingLoader_ && (!dataLoader_ || dataLoader_.target<StandardDataLoader>());
  if (standard && !config_.relayTransport) {
    const auto& policy = dataLoader_ ? dataLoader_.target<StandardDataLoader>()->trustPolicy : config_.connectionTrustPolicy();
    loaders.push_back(DirectLanStreamingDataLoader::make(policy, DirectLanKeepAlivePool::make()));
  }
  return loaders;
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

// A window asked for ahead of the one being written.
struct WindowAsk {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::optional<std::string> validator;
  std::int64_t total = 0;
};

// Fetches windows ahead on threads of its own, one per loader, and hands the answers back in the
// order they were asked for. Asks go to the loaders in turn, so with one ask at a time in each the
// Mac serves as many windows at once as there are loaders, each loader keeping its connection. A
// fetch's failure is thrown by next() for its window, after every window asked before it. The
// destructor waits for the fetches already running (their answers are dropped) and starts no more.
class WindowsFetchedAhead {
 public:
  using Fetch = std::function<FetchedWindow(const DirectLanStreamingLoader&, const WindowAsk&, Bytes spareBody)>;

  WindowsFetchedAhead(std::vector<DirectLanStreamingLoader> loaders, Fetch fetch)
      : loaders_(std::move(loaders)), fetch_(std::move(fetch)), waiting_(loaders_.size()) {
    // A lane that cannot be started fails the download (ThreadStartError) once the others are joined.
    lanes_.startAll(loaders_.size(), [this](std::size_t lane) { runLane(lane); }, [this] {
      std::lock_guard guard(lock_);
      stopping_ = true;
      changed_.notify_all();
    });
  }

  ~WindowsFetchedAhead() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    changed_.notify_all();
    lanes_.joinAll();
  }

  WindowsFetchedAhead(const WindowsFetchedAhead&) = delete;
  WindowsFetchedAhead& operator=(const WindowsFetchedAhead&) = delete;

  std::size_t lanes() const { return loaders_.size(); }

  std::size_t pending() {
    std::lock_guard guard(lock_);
    return asked_.size();
  }

  void ask(WindowAsk window) {
    auto slot = std::make_shared<Slot>();
    slot->ask = std::move(window);
    {
      std::lock_guard guard(lock_);
      asked_.push_back(slot);
      waiting_[nextLane_].push_back(slot);
      nextLane_ = (nextLane_ + 1) % loaders_.size();
    }
    changed_.notify_all();
  }

  // Precondition: pending() >= 1.
  FetchedWindow next() {
    std::unique_lock guard(lock_);
    const auto slot = asked_.front();
    changed_.wait(guard, [&] { return slot->done; });
    asked_.pop_front();
    if (slot->failure) std::rethrow_exception(slot->failure);
    return std::move(*slot->window);
  }

  // A written window's buffer, for a later fetch to fill.
  void giveBack(Bytes body) {
    std::lock_guard guard(lock_);
    if (spareBodies_.size() < loaders_.size()) spareBodies_.push_back(std::move(body));
  }

 private:
  struct Slot {
    WindowAsk ask;
    std::optional<FetchedWindow> window;
    std::exception_ptr failure;
    bool done = false;
  };

  void runLane(std::size_t lane) {
    for (;;) {
      std::shared_ptr<Slot> slot;
      Bytes spare;
      {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return stopping_ || !waiting_[lane].empty(); });
        if (stopping_) return;
        slot = waiting_[lane].front();
        waiting_[lane].pop_front();
        if (!spareBodies_.empty()) {
          spare = std::move(spareBodies_.back());
          spareBodies_.pop_back();
        }
      }
      std::optional<FetchedWindow> window;
      std::exception_ptr failure;
      try {
        window = fetch_(loaders_[lane], slot->ask, std::move(spare));
      } catch (...) {
        failure = std::current_exception();
      }
      {
        std::lock_guard guard(lock_);
        slot->window = std::move(window);
        slot->failure = failure;
        slot->done = true;
      }
      changed_.notify_all();
    }
  }

  const std::vector<DirectLanStreamingLoader> loaders_;
  const Fetch fetch_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Slot>> asked_;                 // in the order asked, until next() takes them
  std::vector<std::deque<std::shared_ptr<Slot>>> waiting_;  // per lane, not yet started
  std::vector<Bytes> spareBodies_;
  std::size_t nextLane_ = 0;
  bool stopping_ = false;
  ThreadGroup lanes_;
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
  // The body of the window fetched on this thread is filled into a buffer that a written window left.
  Bytes spareBody;
  Bytes plaintext;

  // Sends the request for [from, to] and collects its answer. Byte progress is reported only when
  // no earlier window is still being written, so reports never go backwards.
  const auto fetch = [&](const DirectLanStreamingLoader& through, std::int64_t from, std::int64_t to, bool rangeKnown,
                         const std::optional<std::string>& validator, std::int64_t reportedTotal, bool reportBytes,
                         Bytes buffer) {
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
    DirectLanBufferingSink sink(from >= 1, std::move(onBodyBytes), std::move(buffer));
    window.response = through(request, sink);
    window.body = sink.takeCollected();
    return window;
  };

  // Opens and writes one window, on this thread, while the windows asked ahead are fetched.
  const auto write = [&](FetchedWindow& window, std::int64_t knownTotal, bool knownTotalSet) {
    const DirectLanHTTPResponse& response = window.response;
    const DirectLanURLRequest& request = window.made.urlRequest;
    DirectLanContentAnswerChecks::throwForFailedContentStatus(response, request, pathText, config_);
    const ByteView opened = openWindow(window.body, response, request, "application/octet-stream",
                                       window.made.sequenceNumber, window.made.originPath, plaintext);
    const auto plaintextLength = static_cast<std::int64_t>(opened.size());

    WrittenWindow written{0, knownTotal, knownTotalSet, opened.empty()};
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
    state.write(opened, writeAt);
    written.next = writeAt + plaintextLength;
    return written;
  };

  // Started with the first window whose place is certain; it keeps one window asked per loader.
  std::optional<WindowsFetchedAhead> ahead;
  std::int64_t nextAskedStart = 0;  // where the next window asked ahead starts
  FetchedWindow current = fetch(loader, start, end, totalKnown, state.validator, totalKnown ? total : size, true, {});
  for (;;) {
    // A stop asked for while the window before was written keeps the windows fetched ahead unwritten.
    throwIfStopped();
    // Later windows can be asked for before this one is opened when their places are already
    // certain: a partial answer naming where it ends and the file's length, with more of the file to
    // come. Their If-Range is the tag this answer carries, as it will be once this window is written.
    std::optional<DirectLanContentRange> claimed;
    if (current.response.statusCode == 206 && config_.encryptedTransport) {
      const auto header = current.response.value("Content-Range");
      claimed = header ? DirectLanContentRange::parse(*header) : std::nullopt;
      if (claimed && (claimed->start != current.start || !claimed->total || claimed->end + 1 >= *claimed->total ||
                      (size >= 1 && validateTotalSize && *claimed->total != size))) {
        claimed.reset();
      }
    }
    if (claimed) {
      if (!ahead) {
        ahead.emplace(windowLoaders(), [&](const DirectLanStreamingLoader& through, const WindowAsk& asked, Bytes buffer) {
          return fetch(through, asked.from, asked.to, true, asked.validator, asked.total, false, std::move(buffer));
        });
      }
      if (ahead->pending() == 0) nextAskedStart = claimed->end + 1;
      const auto tag = current.response.value("ETag");
      const std::optional<std::string> validator = tag && !tag->empty() ? tag : state.validator;
      while (ahead->pending() < ahead->lanes() && nextAskedStart < *claimed->total) {
        const std::int64_t askedEnd = std::min(*claimed->total, nextAskedStart + encryptedDownloadWindowBytes) - 1;
        ahead->ask({nextAskedStart, askedEnd, validator, *claimed->total});
        nextAskedStart = askedEnd + 1;
      }
    }

    const WrittenWindow written = write(current, total, totalKnown);
    total = written.total;
    totalKnown = written.totalKnown;
    if (ahead) {
      ahead->giveBack(std::move(current.body));
    } else {
      spareBody = std::move(current.body);
    }

    if (progress) progress(written.next, totalKnown ? total : size);
    if (written.empty || !totalKnown || written.next >= total) return;
    if (ahead && ahead->pending() >= 1) {
      FetchedWindow next = ahead->next();
      if (next.start == written.next) {
        current = std::move(next);
        continue;
      }
      // An answer shorter than asked moved the windows after it: ask again from where it ended.
      ahead.reset();
    }
    start = written.next;
    end = std::min(total, written.next + encryptedDownloadWindowBytes) - 1;
    current = fetch(loader, start, end, true, state.validator, total, true, std::move(spareBody));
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
