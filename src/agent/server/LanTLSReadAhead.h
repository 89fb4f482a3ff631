#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/server/AheadBodyReader.h"
#include "agent/server/HTTPBodyHashAlongside.h"
#include "agent/server/HTTPRequest.h"
#include "agent/server/LanHTTPConnectionIO.h"
#include "platform/files/FileDescriptor.h"
#include "platform/net/TLSSocket.h"
#include "platform/time/Clock.h"
#include "platform/time/Semaphore.h"

namespace kestrova {

// Reads the request a client sent right behind the one being answered (a pipelined request) on a
// parked thread, so that receiving and decrypting it overlaps the answer's work. One request at
// most: the thread reads its head (up to HTTPRequest::headSizeCap bytes) and the body the head declares, and
// takes the body's SHA-256 as it goes, which the signature check needs; a body that does not fit
// in `capacity`, or whose head waits for "100 Continue", is left to the connection's own reads. The
// hash is taken beside the reading (HTTPBodyHashAlongside), so the reading keeps pace with the
// peer, and so is the work of the caller's AheadBodyReader (opening a sealed body): a second parked
// thread hands it the body's bytes as they come. The bytes wait here, in order, until the
// connection's reads take them.
//
// Between start() and stop() the reading receives on the socket while the connection's thread may
// send (the answer); the connection's thread must stop the reading before it receives itself, and
// take the bytes only while the reading is stopped. stop() lets a request whose first bytes are in
// be read whole, for at most its `patience`, and otherwise ends the reading at its next wait for the
// peer. The reading also ends by itself at the end of the request, or when the peer closes or
// fails; what the connection's next receive meets there it meets again. Used by one connection's
// thread.
class LanTLSReadAhead {
 public:
  static constexpr std::size_t capacity = 4 * 1024 * 1024;

  // stop()'s patience and the times the reading notes are measured on `clock`, which must outlive
  // this object.
  explicit LanTLSReadAhead(const Clock& clock = SystemClock::shared()) : clock_(clock) {}
  ~LanTLSReadAhead();
  LanTLSReadAhead(const LanTLSReadAhead&) = delete;
  LanTLSReadAhead& operator=(const LanTLSReadAhead&) = delete;

  // Starts reading ahead on `socket` (which must outlive the reading) when every byte read ahead
  // before has been taken; otherwise does nothing. The reading waits for the peer's bytes.
  // `streamOffset` counts the bytes the connection has handed on so far: the first byte read ahead
  // sits there. `work` (may be empty) gives the reader of the request's body once its head is in.
  // Waits first for the hash and the reader of the body before, which read the buffer about to be
  // reused.
  void start(TLSSocket& socket, std::uint64_t streamOffset, LanHTTPConnectionIO::AheadBodyWork work);
  // Ends the reading and waits for that; the socket is the caller's alone again. A body left part
  // read has its hash and reader dropped. Does nothing else when no reading runs. When it ended the
  // reading of a request under way: the time its last bytes came, from which the peer has been
  // silent (the caller's next wait for the peer counts from there); nothing otherwise.
  std::optional<std::chrono::steady_clock::time_point> stop(
      std::chrono::milliseconds patience = std::chrono::milliseconds(0));

  // The bytes read ahead and not yet taken.
  std::size_t waiting() const { return end_ - begin_; }
  // Copies up to maxLength bytes read ahead and not yet taken; 0 when there are none.
  std::size_t take(std::uint8_t* into, std::size_t maxLength);
  // When the `length` bytes that start at `bodyStart` in the stream were the body of the request
  // read ahead and were read whole: a function that waits for its lower-case hex SHA-256, and one
  // that gives what its reader finished with (empty without a reader); both may outlive this object.
  // Nothing otherwise.
  LanHTTPConnectionIO::BodyReadAhead body(std::uint64_t bodyStart, std::size_t length);

 private:
  void read(TLSSocket& socket);
  // Looks at the bytes that arrived: finds the head's end, hashes the body's new bytes and hands
  // them to the reader. False once nothing more is to be read ahead.
  bool received();
  // The reader's thread: makes the reader of the request with this head, hands it the body's
  // bytes as they come, then the whole body.
  struct Follower;
  void follow(const HTTPRequest& head);
  // Ends the reader's thread and waits for it: at once when `cancel` or when the body is not whole,
  // else once the reader has finished.
  void endFollower(bool cancel);

  std::unique_ptr<std::uint8_t[]> buffer_;  // allocated on first use, left uninitialised
  std::size_t begin_ = 0;                   // the first byte not yet taken
  std::size_t end_ = 0;                     // one past the last byte read ahead
  std::uint64_t streamOffset_ = 0;          // the stream position of buffer_[0]

  // The request read ahead: its head's end (0 until found), its body's length, hash and reader.
  std::size_t searchedTo_ = 0;
  std::size_t bodyFrom_ = 0;
  std::size_t bodyLength_ = 0;
  bool bodyWhole_ = false;
  std::optional<HTTPBodyHashAlongside> bodyHash_;  // reads buffer_, so it goes first
  std::function<std::string()> digest_;           // once the whole body is in
  LanHTTPConnectionIO::AheadBodyWork work_;
  std::shared_ptr<Follower> follower_;  // reads buffer_ until it ends
  // What the reader finished with, or threw, once the whole body is in.
  std::shared_ptr<std::future<std::optional<Bytes>>> worked_;

  const Clock& clock_;
  FileDescriptor wake_;  // an eventfd: written to end the reading at its next wait
  std::mutex lock_;
  std::condition_variable ended_;
  Semaphore readingEnded_;  // signalled at the end of each reading, for stop()'s patience
  bool running_ = false;   // under lock_
  bool underWay_ = false;  // under lock_: bytes of a request are in and the reading goes on for the rest
  std::chrono::steady_clock::time_point lastReceived_;  // under lock_: when (on clock_) the reading last got bytes
};

}  // namespace kestrova
