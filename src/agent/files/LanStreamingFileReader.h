#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/encoding/Bytes.h"
#include "platform/files/ServedDiskStep.h"
#include "platform/net/TimedWorkPool.h"

namespace kestrova {

// Streams a file in pieces, optionally with every open and read bounded by a time-out so that a hung
// mount cannot hold a request thread. A timed read runs on a pool thread; when it outlives its
// time-out it keeps running there, and the file is never closed under it: close() then only records
// the wish and the read closes the file when it ends. Shared because such a read keeps the reader
// alive. read() and close() are safe against each other; use read() from one thread at a time.
//
// A file below a served root is read as that root's work in the pool (TimedWorkPool, by the
// root's path): each timed open, read and send counts as a call on that root while it runs,
// renewed at each block it moves, and reads held by one root's disk never refuse another's.
class LanStreamingFileReader : public std::enable_shared_from_this<LanStreamingFileReader> {
 public:
  // Opens `path` for reading and seeks to `offset` when it is at least 1. With a time-out the open
  // runs on `pool` and is waited for at most that long. Only a regular file is opened, and never by
  // waiting on a FIFO's writer: anything else throws std::system_error(EINVAL). Throws
  // std::system_error for a failed open or seek, LanFileAPIServerError(originReadTimedOut) when the
  // time-out passes and LanFileAPIServerError(originReadsBusy) when the pool refuses more stalled work.
  static std::shared_ptr<LanStreamingFileReader> open(const std::string& path, std::int64_t offset,
                                                      std::optional<double> timeoutSeconds,
                                                      TimedWorkPool& pool = TimedWorkPool::shared());

  // A reader of `fd`, already open for reading by the caller (whatever it is), which it owns from
  // now on; `path` names it in errors.
  static std::shared_ptr<LanStreamingFileReader> adopt(int fd, const std::string& path,
                                                       std::optional<double> timeoutSeconds,
                                                       TimedWorkPool& pool = TimedWorkPool::shared());

  ~LanStreamingFileReader();
  LanStreamingFileReader(const LanStreamingFileReader&) = delete;
  LanStreamingFileReader& operator=(const LanStreamingFileReader&) = delete;

  // Up to `upToCount` bytes; empty at end of file or once closed. Throws std::system_error for a
  // read error and the two LanFileAPIServerError cases of open() for a timed read.
  Bytes read(std::size_t upToCount);

  // What sendTo() did: bytes moved (0 at end of file or once closed), or the socket refused them.
  struct Sent {
    std::size_t bytes = 0;
    bool socketFailed = false;  // the peer went away or the send time-out passed
    bool unsupported = false;   // the file cannot be sent this way (nothing was moved): read() it
  };
  // Moves up to `upToCount` bytes from the file's position to `socket` without copying them through
  // this process: sendfile for an untimed reader; for a timed one the file's pages are spliced into
  // pipes on a pool thread within the time-out (a hung mount holds that thread, not the caller) and
  // from the pipes to the socket here (a slow peer holds the caller, as a write would); a pipe holds
  // at most 1 MiB, so a few of them let one pool round move several. Throws like
  // read() for the file's side.
  Sent sendTo(int socket, std::size_t upToCount);

  // The open file's size now (fstat), whatever has been read; a renamed-over path does not change
  // it. Throws std::system_error when it cannot be measured or the reader was closed.
  std::int64_t size() const;

  // Closes the file now, or as soon as the timed read in flight ends. Never fails.
  void close();

  // Whether the file descriptor is still open (a closed reader waiting on a stalled read is).
  bool hasOpenHandle() const;
  const std::string& path() const { return path_; }

 private:
  struct PrivateTag {};

 public:
  LanStreamingFileReader(PrivateTag, int fd, std::optional<double> timeoutSeconds, std::string path, TimedWorkPool& pool)
      : fd_(fd),
        timeoutSeconds_(timeoutSeconds),
        path_(std::move(path)),
        folder_(ServedDiskStep::rootServing(path_).value_or(std::string())),
        pool_(pool) {}

 private:
  void finishRead();
  void closeHandleLocked();
  // The pipes of timed sends, made on first use; false when none can be made.
  bool ensurePipes();

  mutable std::mutex lock_;
  int fd_;  // -1 once closed
  bool readInFlight_ = false;
  bool closeRequested_ = false;
  const std::optional<double> timeoutSeconds_;
  const std::string path_;
  const std::string folder_;  // the served root of path_, whose work the timed reads are; "" for none
  TimedWorkPool& pool_;
  // Between a timed splice out of the file and the send to the socket, as read and write ends. Closed
  // with the reader, never earlier: a splice that outlived its time-out may still be writing into them.
  static constexpr std::size_t pipeCount = 4;
  std::vector<std::pair<int, int>> pipes_;
};

}  // namespace kestrova
