#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/events/FileEvent.h"

namespace kestrova {

// A watch over whole folder trees, delivering batches of FileEvents on a thread of its own.
//
// Built over inotify, one watch per folder: every folder under the roots is watched, and a
// folder that appears later (created or moved in) is watched as soon as its event is read, its
// existing contents being reported as created so nothing made before the watch took hold is lost.
// A folder that such a walk finds already watched under another path moved within the trees
// before its move could raise an event (into a folder not watched yet): it is reported as renamed.
// A folder reached by several paths under the roots (a root given as a link to a folder inside
// another root, say) has one watch, and each of its changes is reported under every such path.
// A path that stops leading to it (its folder moved or left the trees) is dropped alone.
// A folder whose watch is refused for want of permission (it cannot be read, or a folder above it
// cannot be searched) is walked again, its contents reported as created, as soon as a folder at or
// above it reports changed attributes: a mode, owner or access list made it readable again. A root
// refused so is that root's trouble alone: the others are watched as ever, and it is asked for its
// watch again every second until the watch limit is met (refusedRoots() names it meanwhile); once
// watched, it is reported with mustScanSubfolders, as nothing watched it before. A folder that is watched but cannot be listed
// to its end (no descriptor left, a read that fails) is reported with mustScanSubfolders too: some
// folders below it may have no watch.
// The stream has no history: it reports changes from start() on and never resumes across restarts,
// so a consumer that starts a new stream must treat its own copy of the tree as unverified.
//
// Losses are reported as flags, never as errors: a kernel queue overflow gives kernelDropped (and
// every folder is watched again), a root deleted, moved or unmounted gives rootChanged or
// unmounted, and a folder left unwatched because the system's watch limit was reached gives
// mustScanSubfolders for it; watchShortfall() then says how many watches the trees need.
//
// Batching: the first event after a quiet spell opens a batch, which is delivered `latency` later
// with every event read in between, in the order read (duplicates kept). A latency of zero delivers
// whatever one read returned.
class FileEventStream {
 public:
  using Callback = std::function<void(const std::vector<FileEvent>& batch)>;

  struct WatchShortfall {
    std::size_t watchedFolders = 0;  // watches held when the limit was met
    std::size_t neededFolders = 0;   // folders found under the roots, watched or not

    friend bool operator==(const WatchShortfall&, const WatchShortfall&) = default;
  };

  // A root whose own watch the system refused for want of permission.
  struct RefusedRoot {
    std::string path;  // as given to the stream
    int errorNumber = 0;

    friend bool operator==(const RefusedRoot&, const RefusedRoot&) = default;
  };

  // The watches of every stream of this process that is started and not stopped, added up.
  struct WatchTally {
    std::size_t streams = 0;
    std::size_t watchedFolders = 0;
    std::size_t neededFolders = 0;  // a stream short of watches counts what it needs, any other what it holds

    friend bool operator==(const WatchTally&, const WatchTally&) = default;
  };

  // Opens the inotify instance; nothing is watched yet. `rootPaths`: absolute paths of existing
  // folders. The callback runs on the stream's thread, one batch at a time; it must not call
  // stop() or flush(). Throws FileEventError(unavailable).
  FileEventStream(std::vector<std::string> rootPaths, std::chrono::microseconds latency, Callback callback);
  ~FileEventStream();  // stop()
  FileEventStream(const FileEventStream&) = delete;
  FileEventStream& operator=(const FileEventStream&) = delete;

  // Watches the trees and starts delivering. Each root's tree is walked on a thread of its own, so
  // a root whose disk stops answering holds its own walk alone, never another root's nor the
  // delivery; every call of a walk is marked under its root, named as given here
  // (ServedDiskCalls). Returns once every root's tree is watched, or its disk has not answered a
  // call of the walk for a quarter of a second: that walk goes on alone. A root whose disk is not
  // answering already (ServedDiskCalls::answering) gets no walker, no thread, until it answers
  // again: its walk then starts, and the root is reported with mustScanSubfolders, as nothing
  // watched it meanwhile. A root that may not be read fails nothing: the stream starts over the
  // others, and watches it once it can (refusedRoots()). Throws FileEventError(watchFailed) when a
  // root itself cannot be watched for another reason (missing, not a folder),
  // FileEventError(unavailable) when no thread can be started; a root found missing or no folder
  // after start() returned is reported as rootChanged. Folders below a root that vanish while the
  // tree is walked are skipped, those that cannot be read are watched once they can. Call once.
  void start();

  // Ends delivery and releases every watch; a batch not yet delivered is dropped. Never fails and
  // never waits on a disk: a walk held by a disk that does not answer ends when the disk does, its
  // findings dropped, and the watches go with it. Safe to call more than once and on a stream that
  // never started.
  void stop();

  // Reads every event the kernel holds for the stream and delivers the open batch at once, on the
  // stream's thread, with what the walks asked for until then found (a new folder's contents); returns
  // after that callback has returned. A walk on a root that does not answer (see start()) is not
  // waited for. Does nothing unless started.
  void flush();

  // Has the stream's thread give back the free top of its heap (AllocatorTuning::releaseHeapTop),
  // waking it to do so; returns at once, and a flush() afterwards returns once it is done. For once
  // the batches it delivered have been freed elsewhere: their blocks went back to that thread's
  // heap, whose free top stays resident below the trim threshold otherwise (MiB after a burst of
  // changes). Does nothing unless started.
  void releaseHeapTop();

  // Whether the stream's reading thread runs: from start() until stop(), or until the kernel's
  // queue failed it, after which nothing more is delivered and a new stream must be started.
  bool delivering() const;

  // Set once a folder could not be watched for the watch limit; the counts grow as later folders
  // meet the limit too.
  std::optional<WatchShortfall> watchShortfall() const;
  std::size_t watchedFolderCount() const;
  const std::vector<std::string>& rootPaths() const;
  // The roots whose own watch is refused for want of permission now, in the order given; each is
  // asked for its watch again until it may be read. Any thread.
  std::vector<RefusedRoot> refusedRoots() const;

  // The watch limit is the user's, not a stream's: a stream left short of watches is short because
  // of what every stream holds, so the watches to ask the system for are those of all of them.
  static WatchTally processWatchTally();

 private:
  class Engine;
  std::unique_ptr<Engine> engine_;
};

}  // namespace kestrova
