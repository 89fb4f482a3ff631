#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/common/SerialQueue.h"
#include "agent/index/IndexBatchReport.h"
#include "agent/index/IndexFileEvent.h"
#include "platform/events/FileEvent.h"
#include "platform/events/FileEventStream.h"

namespace kestrova {

class IndexEventApplier;
class SQLiteItemIndex;

// The index's own watch on the served roots, over the platform's inotify stream. Every delivery of
// the platform becomes one IndexEventBatch, numbered with process-wide increasing event ids, and
// is handed to the handler on `queue` (one batch at a time, in delivery order).
//
// The platform keeps no history: a stream reports changes from start() on. A resume point given at
// creation only keeps the numbering above it; nothing missed before start() is ever replayed.
//
// Lifecycle: created (not delivering) -> started -> stopped (final). Destruction stops.
class IndexFileEventStream {
 public:
  using Handler = std::function<void(const IndexEventBatch&)>;

  // Builds the stream over `rootPaths` without starting it. Without a queue the stream makes its
  // own ("com.norrit.tovrel.agent.index-inotify", running what is due when dropped). Throws
  // V3Error(internalError, detail "inotifyCreate") when the platform has no stream to give.
  IndexFileEventStream(std::vector<std::string> rootPaths, std::optional<std::uint64_t> sinceEventID,
                       std::chrono::microseconds latency, std::shared_ptr<SerialQueue> queue, Handler handler);
  ~IndexFileEventStream();
  IndexFileEventStream(const IndexFileEventStream&) = delete;
  IndexFileEventStream& operator=(const IndexFileEventStream&) = delete;

  // Starts delivery. Throws V3Error(internalError, detail "inotifyStart") when a root is missing
  // or no folder, and after stop(). A root that may not be read fails nothing: the other roots'
  // changes come, and it is watched once it can be (refusedRoots()), its batch then telling to
  // relist it whole (mustScanSubfolders), as nothing watched it meanwhile.
  void start();
  // Ends delivery: no handler call starts afterwards. From any thread but the queue's it also
  // waits until the handler call in progress and those already queued are done; on the queue
  // itself (from within the handler) it skips that wait. Later calls do nothing.
  void stop();
  // Makes the platform deliver every pending event now and returns once the handler has run for
  // them. Does nothing after stop(). Must not be called on the queue.
  void flush();
  // Has the platform's reading thread give back the free top of its heap, where the blocks of the
  // batches it made return when the handler's side frees them (FileEventStream::releaseHeapTop);
  // returns at once. For once the index's work on a burst of changes has ended. Does nothing after
  // stop().
  void releaseHeapTop();

  // Whether changes still come: started, not stopped, and the platform's stream still reads
  // (FileEventStream::delivering).
  bool delivering();

  const std::vector<std::string>& rootPaths() const { return rootPaths_; }
  SerialQueue& queue() { return *queue_; }

  // The platform stream's shortfall once the system's watch limit left folders unwatched: changes
  // in them reach the index through no event at all. Nothing after stop().
  std::optional<FileEventStream::WatchShortfall> watchShortfall();
  // The roots the platform's stream cannot watch yet for want of permission
  // (FileEventStream::refusedRoots). Nothing after stop().
  std::vector<FileEventStream::RefusedRoot> refusedRoots();

  // The index batch for one platform delivery: item facts become itemIsDir or itemIsFile (and a
  // rename itemRenamed), the
  // stream-level bits keep their values, ids are drawn from `nextID` in order.
  static IndexEventBatch translate(const std::vector<FileEvent>& delivery, const std::function<std::uint64_t()>& nextID);

  struct Watching;
  // A stream over the index's roots that applies every batch through `applier`: the report goes to
  // `onBatch`, an error to `onError` (and nowhere else). The index decides where the stream starts;
  // as no stream can replay what happened before it started, a start that the index would have
  // resumed counts as needing verification (and "verification_needed" is stored). Returned
  // unstarted. Throws what the index's start decision throws, and "inotifyCreate".
  static Watching watching(SQLiteItemIndex& index, IndexEventApplier& applier, std::chrono::microseconds latency,
                           std::shared_ptr<SerialQueue> queue,
                           std::function<void(const IndexBatchReport&)> onBatch,
                           std::function<void(const std::exception&)> onError);

 private:
  struct HandlerBox;

  const std::vector<std::string> rootPaths_;
  std::shared_ptr<SerialQueue> queue_;
  std::shared_ptr<HandlerBox> box_;
  std::mutex lock_;  // guards stream_ and stopped_
  std::unique_ptr<FileEventStream> stream_;
  bool stopped_ = false;
};

struct IndexFileEventStream::Watching {
  std::unique_ptr<IndexFileEventStream> stream;
  IndexEventStreamStart start;
};

}  // namespace kestrova
