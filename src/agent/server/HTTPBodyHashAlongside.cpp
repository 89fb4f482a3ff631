/*
 * Hashes a body in step with its arrival: received() publishes how far the buffer is filled, and
 * follow() hashes the gap between that and what it has taken, piece by piece. The end comes by one
 * of two routes: takeOver() stops the follower so that finish() can hash the rest on the caller's
 * thread, or finishAlongside() leaves the follower to deliver the digest through a promise.
 */
#include "agent/server/HTTPBodyHashAlongside.h"

#include <algorithm>

#include "platform/encoding/Hex.h"
#include "platform/net/ParkedThreads.h"

namespace kestrova {

HTTPBodyHashAlongside::HTTPBodyHashAlongside(const std::uint8_t* buffer, std::size_t length)
    : shared_(std::make_shared<Shared>(buffer)) {
  shared_->following = length >= wakeBytes;
  if (shared_->following) ParkedThreads::shared().run([shared = shared_] { follow(*shared); });
}

HTTPBodyHashAlongside::~HTTPBodyHashAlongside() {
  // After finishAlongside() the follower has to run to its end: stopping it here could leave the
  // promise unset for the functions already given out.
  if (finishing_.valid()) {
    finishing_.wait();
  } else {
    takeOver();
  }
}

void HTTPBodyHashAlongside::received(std::size_t size) {
  std::unique_lock lock(shared_->lock);
  shared_->received = size;
  // A busy follower needs no wake: it compares received with taken again, under the lock, before
  // it waits.
  if (!shared_->idle || size - shared_->taken < wakeBytes) return;
  lock.unlock();
  shared_->moved.notify_one();
}

std::string HTTPBodyHashAlongside::finish(std::size_t size) {
  const std::size_t from = takeOver();
  shared_->hash.update(ByteView(shared_->buffer + from, size - from));
  const auto digest = shared_->hash.finish();
  return Hex::encode(ByteView(digest.data(), digest.size()));
}

std::function<std::string()> HTTPBodyHashAlongside::finishAlongside(std::size_t size) {
  if (!shared_->following) {
    return [digest = finish(size)] { return digest; };
  }
  {
    std::lock_guard lock(shared_->lock);
    shared_->received = size;
    shared_->finishing = true;
    finishing_ = shared_->digest.get_future().share();
  }
  shared_->moved.notify_one();
  return [finishing = finishing_] { return finishing.get(); };
}

void HTTPBodyHashAlongside::follow(Shared& shared) {
  std::unique_lock lock(shared.lock);
  for (;;) {
    if (shared.ended) return;
    if (shared.received == shared.taken) {
      if (shared.finishing) {
        lock.unlock();
        const auto digest = shared.hash.finish();
        shared.digest.set_value(Hex::encode(ByteView(digest.data(), digest.size())));
        return;
      }
      shared.idle = true;
      shared.moved.wait(lock, [&] {
        return shared.ended || shared.finishing || shared.received - shared.taken >= wakeBytes;
      });
      shared.idle = false;
      continue;
    }
    const std::size_t from = shared.taken;
    const std::size_t upTo = std::min(shared.received, from + pieceBytes);
    // Counted as taken before it is hashed, so takeOver() can rely on this count only after
    // waiting for hashing to turn false.
    shared.taken = upTo;
    shared.hashing = true;
    lock.unlock();
    shared.hash.update(ByteView(shared.buffer + from, upTo - from));
    lock.lock();
    shared.hashing = false;
    if (shared.ended) {
      lock.unlock();
      shared.pieceDone.notify_one();
      return;
    }
  }
}

std::size_t HTTPBodyHashAlongside::takeOver() {
  std::unique_lock lock(shared_->lock);
  if (!shared_->ended) {
    shared_->ended = true;
    shared_->pieceDone.wait(lock, [&] { return !shared_->hashing; });
  }
  const std::size_t taken = shared_->taken;
  lock.unlock();
  shared_->moved.notify_one();
  return taken;
}

}  // namespace kestrova
