/*
 * Carries platform file events to the index's handler in two steps: the platform's callback
 * numbers and translates a delivery, then queues it, and the queue runs the handler. The callback
 * and queued work share a HandlerBox instead of pointing at the stream object, so they stay valid
 * while it is being destroyed. The mutex guards the platform stream and the final stopped state;
 * it is never held while waiting for the queue, because a handler may call back into these
 * methods.
 */
#include "agent/index/IndexFileEventStream.h"

#include <utility>

#include "agent/index/IndexEventApplier.h"
#include "agent/index/SQLiteItemIndex.h"
#include "core/v3/V3Error.h"
#include "platform/events/FileEventStream.h"

namespace kestrova {

namespace {

// Event ids grow across every stream of the process, so a stored resume point always lies below
// the ids of later batches.
std::atomic<std::uint64_t> lastIssuedEventID{0};

// Only ever raises the counter. A failed exchange reloads `seen`, so the loop ends once this
// thread or another has reached the value: with the counter at 5, 40 makes the next id 41, while 3
// changes nothing.
void raiseIssuedEventIDs(std::uint64_t atLeast) {
  std::uint64_t seen = lastIssuedEventID.load();
  while (seen < atLeast && !lastIssuedEventID.compare_exchange_weak(seen, atLeast)) {
  }
}

// fetch_add returns the old value, hence the + 1; the first id of a process without a resume point
// is 1.
std::uint64_t issueEventID() { return lastIssuedEventID.fetch_add(1) + 1; }

constexpr std::uint32_t kItemFacts = fileEventFlags::itemCreated | fileEventFlags::itemRemoved |
                                     fileEventFlags::itemAttributesChanged | fileEventFlags::itemRenamed |
                                     fileEventFlags::itemModified;

// The folder bit is tested first, since a folder's event can carry item facts too. An event with
// stream-level bits alone gets neither kind: 0x01 stays 0x01, and isDirectory() is then false.
std::uint32_t indexFlags(std::uint32_t platformFlags) {
  std::uint32_t flags = platformFlags & 0xFF;
  if (platformFlags & fileEventFlags::itemRenamed) flags |= indexEventFlags::itemRenamed;
  if (platformFlags & fileEventFlags::itemIsFolder) {
    flags |= indexEventFlags::itemIsDir;
  } else if (platformFlags & kItemFacts) {
    // inotify marks folders only; any other item it reports is not a folder.
    flags |= indexEventFlags::itemIsFile;
  }
  return flags;
}

V3Error streamError(const char* detail) { return V3Error(V3ErrorCode::internalError, std::nullopt, detail); }

}  // namespace

// Owns the handler. The platform callback and every queued delivery hold it, so it outlives any
// call that can still reach it; `stopped` turns deliveries still queued into no-ops.
struct IndexFileEventStream::HandlerBox {
  Handler handler;
  // Separate from the stream's own stopped_ because deliveries read it without taking lock_.
  std::atomic<bool> stopped{false};
};

IndexEventBatch IndexEventBatch::of(std::vector<IndexFileEvent> events) {
  IndexEventBatch batch{std::move(events), std::nullopt};
  for (const auto& event : batch.events) {
    // Takes the maximum rather than the last id, so ids 7, 9, 8 give 9.
    if (!batch.lastEventID || event.id > *batch.lastEventID) batch.lastEventID = event.id;
  }
  return batch;
}

IndexEventBatch IndexFileEventStream::translate(const std::vector<FileEvent>& delivery,
                                                const std::function<std::uint64_t()>& nextID) {
  std::vector<IndexFileEvent> events;
  events.reserve(delivery.size());
  for (const FileEvent& event : delivery) events.push_back({event.path, indexFlags(event.flags), nextID()});
  return IndexEventBatch::of(std::move(events));
}

IndexFileEventStream::IndexFileEventStream(std::vector<std::string> rootPaths, std::optional<std::uint64_t> sinceEventID,
                                           std::chrono::microseconds latency, std::shared_ptr<SerialQueue> queue,
                                           Handler handler)
    : rootPaths_(std::move(rootPaths)),
      queue_(queue ? std::move(queue)
                   : std::shared_ptr<SerialQueue>(SerialQueue::withThread("com.norrit.tovrel.agent.index-inotify",
                                                                          SerialQueue::WhenDropped::runDueWork))),
      box_(std::make_shared<HandlerBox>()) {
  box_->handler = std::move(handler);
  // Must come before the platform stream can deliver, or a first batch could be numbered below the
  // stored resume point.
  if (sinceEventID) raiseIssuedEventIDs(*sinceEventID);
  // Held weakly by the platform side: a queue kept alive by a delivery would be released on its
  // own thread.
  std::weak_ptr<SerialQueue> weakQueue = queue_;
  auto box = box_;
  try {
    stream_ = std::make_unique<FileEventStream>(
        rootPaths_, latency, [weakQueue, box](const std::vector<FileEvent>& delivery) {
          // Checked here so that a stopped stream uses up no ids, and again inside the queued work
          // for a stop that came in between.
          if (box->stopped) return;
          auto target = weakQueue.lock();
          if (!target) return;
          // Ids are drawn before queueing, on the delivering side. The shared pointer lets the
          // queued closure be copied without copying the events.
          auto batch = std::make_shared<IndexEventBatch>(translate(delivery, issueEventID));
          target->async([box, batch] {
            if (!box->stopped) box->handler(*batch);
          });
        });
  } catch (const std::exception&) {
    throw streamError("inotifyCreate");
  }
}

IndexFileEventStream::~IndexFileEventStream() { stop(); }

void IndexFileEventStream::start() {
  std::lock_guard guard(lock_);
  if (!stream_ || stopped_) throw streamError("inotifyStart");
  try {
    stream_->start();
  } catch (const std::exception&) {
    throw streamError("inotifyStart");
  }
}

// The platform stream is moved out under the lock but stopped outside it, so a handler calling
// delivering() or refusedRoots() meanwhile is not blocked. A second caller returns at once, even
// while the first is still waiting.
void IndexFileEventStream::stop() {
  std::unique_ptr<FileEventStream> stream;
  {
    std::lock_guard guard(lock_);
    if (stopped_) return;
    stopped_ = true;
    stream = std::move(stream_);
  }
  box_->stopped = true;
  // The platform thread only ever queues work, so stopping it never waits on this queue.
  if (stream) stream->stop();
  // The queue is serial, so an empty block finishes only after everything queued before it. Run
  // from the queue itself, it would wait for its own caller.
  if (!queue_->isCurrent()) queue_->sync([] {});
}

void IndexFileEventStream::flush() {
  {
    std::lock_guard guard(lock_);
    if (stopped_ || !stream_) return;
    stream_->flush();
  }
  // Waits without lock_: a handler that asks for watchShortfall() would otherwise block on the
  // lock while this call waits for that handler.
  queue_->sync([] {});
}

void IndexFileEventStream::releaseHeapTop() {
  std::lock_guard guard(lock_);
  if (!stopped_ && stream_) stream_->releaseHeapTop();
}

bool IndexFileEventStream::delivering() {
  std::lock_guard guard(lock_);
  return !stopped_ && stream_ && stream_->delivering();
}

std::optional<FileEventStream::WatchShortfall> IndexFileEventStream::watchShortfall() {
  std::lock_guard guard(lock_);
  if (stopped_ || !stream_) return std::nullopt;
  return stream_->watchShortfall();
}

std::vector<FileEventStream::RefusedRoot> IndexFileEventStream::refusedRoots() {
  std::lock_guard guard(lock_);
  if (stopped_ || !stream_) return {};
  return stream_->refusedRoots();
}

IndexFileEventStream::Watching IndexFileEventStream::watching(SQLiteItemIndex& index, IndexEventApplier& applier,
                                                              std::chrono::microseconds latency,
                                                              std::shared_ptr<SerialQueue> queue,
                                                              std::function<void(const IndexBatchReport&)> onBatch,
                                                              std::function<void(const std::exception&)> onError) {
  IndexEventStreamStart start = applier.eventStreamStart();
  // A resume id of 500 still goes to the constructor, so numbering continues at 501 or above, but
  // the gap before start() must be crawled. When eventStreamStart already asked for verification,
  // it has stored the mark itself.
  if (start.sinceEventID && !start.verificationNeeded) {
    start.verificationNeeded = true;
    index.write([&] { index.writer().setMeta("verification_needed", "1"); });
  }
  std::vector<std::string> rootPaths;
  for (const auto& url : index.configuration().roots) rootPaths.push_back(IndexRootContext::standardizedPath(url));

  // The applier is held by reference and must outlive the stream and its queued deliveries. An
  // exception thrown by onBatch reaches onError as well, so one failed batch does not keep later
  // ones from being applied.
  auto handler = [&applier, onBatch = std::move(onBatch), onError = std::move(onError)](const IndexEventBatch& batch) {
    try {
      const IndexBatchReport report = applier.applyEventBatch(batch);
      if (onBatch) onBatch(report);
    } catch (const std::exception& error) {
      if (onError) onError(error);
    }
  };
  auto stream = std::make_unique<IndexFileEventStream>(std::move(rootPaths), start.sinceEventID, latency,
                                                       std::move(queue), std::move(handler));
  return Watching{std::move(stream), start};
}

}  // namespace kestrova
