#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "platform/crypto/Sha256.h"

namespace kestrova {

// The SHA-256 of a body as it arrives in one buffer that never moves, taken on a parked thread that
// follows the bytes as they come, so that the signature check finds it nearly done instead of
// reading the whole body once more. Waking a parked thread is slow next to hashing a few records,
// so the follower is started as soon as the body begins and woken only when wakeBytes wait for it;
// finish() hashes the rest itself rather than wake it once more. Or finishAlongside() lets the
// follower finish while the caller goes on, and the digest is waited for when it is needed. The
// follower never touches the buffer once finish() or the destructor has returned. Used by one
// thread (the follower aside).
class HTTPBodyHashAlongside {
 public:
  static constexpr std::size_t wakeBytes = 64 * 1024;
  // Longest piece the follower hashes at a time: finish() may wait for one piece.
  static constexpr std::size_t pieceBytes = 64 * 1024;

  // A body shorter than wakeBytes is hashed by finish() alone.
  HTTPBodyHashAlongside(const std::uint8_t* buffer, std::size_t length);
  ~HTTPBodyHashAlongside();
  HTTPBodyHashAlongside(const HTTPBodyHashAlongside&) = delete;
  HTTPBodyHashAlongside& operator=(const HTTPBodyHashAlongside&) = delete;

  // The buffer now holds `size` bytes.
  void received(std::size_t size);

  // The lower-case hex digest of the buffer's first `size` bytes, every byte received.
  std::string finish(std::size_t size);

  // The same digest, which the follower finishes while the caller goes on; the function given back
  // waits for it, and may outlive this object. The buffer must stay as it is until the follower is
  // done, which the destructor waits for.
  std::function<std::string()> finishAlongside(std::size_t size);

 private:
  struct Shared {
    explicit Shared(const std::uint8_t* bytes) : buffer(bytes) {}
    const std::uint8_t* const buffer;
    Sha256 hash;  // the follower's while it runs, then finish()'s
    bool following = false;  // a follower was started
    std::promise<std::string> digest;  // set by the follower once finishing
    std::mutex lock;  // guards the six below
    std::condition_variable moved;
    std::condition_variable pieceDone;
    std::size_t received = 0;
    std::size_t taken = 0;  // handed to the hash
    bool idle = false;      // the follower waits for bytes
    bool hashing = false;   // the follower hashes a piece outside the lock
    bool ended = false;     // the follower must not start another piece
    bool finishing = false;  // every byte is in: the follower hashes the rest and sets `digest`
  };

  static void follow(Shared& shared);
  // Stops the follower after its current piece; the bytes hashed so far.
  std::size_t takeOver();

  const std::shared_ptr<Shared> shared_;
  std::shared_future<std::string> finishing_;
};

}  // namespace kestrova
