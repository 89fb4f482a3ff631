#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "agent/server/AheadBodyReader.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

struct HTTPRequest;

// One open connection as the request engine sees it. A connection is used by one thread at a time.
class LanHTTPConnectionIO {
 public:
  virtual ~LanHTTPConnectionIO() = default;

  // At most maxLength (>= 1) bytes, or nothing at end of stream, on an error or after the
  // connection's read time-out. Never an empty buffer.
  virtual std::optional<Bytes> read(std::size_t maxLength) = 0;
  // The same bytes read() would give, written to `into` (maxLength >= 1 bytes of room): their
  // count, or nothing as read() gives nothing. By default through read() and a copy; connections
  // that can receive in place override it, so that a large body is not copied on its way in.
  virtual std::optional<std::size_t> readInto(std::uint8_t* into, std::size_t maxLength) {
    auto bytes = read(maxLength);
    if (!bytes || bytes->empty()) return std::nullopt;
    std::memcpy(into, bytes->data(), bytes->size());
    return bytes->size();
  }
  // Caps the reads that follow by the time left to the reader's deadline: once `left` has passed
  // from now, a read gives nothing at once or ends the wait it is in, whatever the connection's own
  // read time-out. Nothing lifts the cap and the reads wait by that time-out alone. By default
  // nothing: a connection whose reads never wait has nothing to cap.
  virtual void setReadTimeLeft(std::optional<std::chrono::microseconds> left) { (void)left; }
  // True when every byte was written.
  virtual bool write(ByteView bytes) = 0;
  // The pieces back to back, as if they were one buffer. By default they are joined and written
  // with one call of write(); a connection that can send them without joining overrides this, so
  // that a large body after its head is not copied once more. True when every byte was written.
  virtual bool writePieces(std::span<const ByteView> pieces) {
    if (pieces.size() == 1) return write(pieces.front());
    Bytes joined;
    std::size_t total = 0;
    for (const auto piece : pieces) total += piece.size();
    joined.reserve(total);
    for (const auto piece : pieces) joined.insert(joined.end(), piece.begin(), piece.end());
    return write(joined);
  }
  // The socket that a file body may be handed to the kernel for (sendfile), or -1 when every byte
  // must pass through write() (TLS, or a connection without a socket of its own).
  virtual int fileBodySocket() const { return -1; }
  // Told after `count` bytes went to fileBodySocket() directly, so that a wrapper can count them.
  virtual void sentThroughSocket(std::size_t count) { (void)count; }
  // Work for the body of a request read ahead: given the head as parsed, the reader its body's
  // bytes are handed to as they arrive, or none for a request it has nothing to do for.
  using AheadBodyWork = std::function<std::unique_ptr<AheadBodyReader>(const HTTPRequest& head)>;
  // Told that the request just read, body and all, is now being answered on a connection that
  // stays open for another, and that its client sends such requests back to back (chunks of an
  // upload): a connection that can read the next request meanwhile starts doing so, as its bytes
  // come (writes may go out meanwhile). Its next read first lets a request already under way be
  // read whole (within its read time-out) and then stops that reading.
  // `work`, when given, reads that request's body. By default nothing.
  virtual void readAheadWhileAnswering(AheadBodyWork work) { (void)work; }
  // What was done on a body read ahead. `digest` waits for its lower-case hex SHA-256 and gives it;
  // `worked` gives what its AheadBodyReader finished with (or throws what that threw), once.
  // Either may be empty, and both may outlive the connection.
  struct BodyReadAhead {
    std::function<std::string()> digest;
    std::function<std::optional<Bytes>()> worked;
  };
  // For the body of `length` bytes that the next reads complete, whose first `alreadyRead` bytes
  // were read already (they came with the head): what was done on it when the connection took it
  // while reading those bytes ahead. Nothing otherwise (by default), and the caller hashes.
  virtual BodyReadAhead readAheadBody(std::size_t length, std::size_t alreadyRead) {
    (void)length;
    (void)alreadyRead;
    return {};
  }
  // Told once the request being read has proved who sent it (a valid signature or token on its
  // head), before its body is read: a connection that holds a shared slot keeps it from then until
  // the answer is written; before, the request may be cut off for a newcomer. False when it has
  // been cut off already: then nothing of the request may run, and the connection ends unanswered.
  // By default true.
  [[nodiscard]] virtual bool requestAuthenticated() { return true; }
  // The same for a request open to anyone (pairing), told once its body is read whole and before it
  // is answered: the slot is kept for the answer only, and the connection earns nothing by it.
  [[nodiscard]] virtual bool requestReadWhole() { return true; }
  // Told when a request is refused before its body is read and the connection is about to end:
  // the peer is still to send `bytes` of that body. A connection that closes in an orderly way
  // reads and drops them first (within its close's bounds in bytes and time), so that a peer that
  // sends its whole request before it reads gets the refusal rather than a reset. By default nothing.
  virtual void bodyLeftUnread(std::size_t bytes) { (void)bytes; }
  // The peer's address as the request log writes it, or nothing when it cannot be told.
  virtual std::optional<std::string> remoteAddress() = 0;

  // Whether the bytes travel over TLS; only the keep-alive decision and the pairing route ask.
  virtual bool isSecureTransport() const { return false; }
  // Whether the peer is this machine (127.0.0.0/8, ::1, or the IPv4-mapped 127.x.x.x).
  virtual bool peerIsLoopback() const { return false; }
  // The request log's transport text: "HTTP" for plain connections.
  virtual std::string transportName() const { return "HTTP"; }
};

}  // namespace kestrova
