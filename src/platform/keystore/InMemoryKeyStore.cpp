/*
 * Keeps items in a vector, searched linearly under one mutex. Read, write and remove first consume
 * a pending failure of their own kind, so an injected error leaves the stored items untouched.
 */
#include "platform/keystore/InMemoryKeyStore.h"

#include <algorithm>
#include <string>

#include "platform/keystore/KeyStoreError.h"

namespace kestrova {

// The caller must already hold lock_; the mutex is not recursive, so locking here again would
// deadlock.
void InMemoryKeyStore::throwIfFailing(Operation operation) {
  const auto failure = std::find_if(pendingFailures_.begin(), pendingFailures_.end(),
                                    [&](const auto& pending) { return pending.first == operation; });
  if (failure == pendingFailures_.end()) return;
  // Copied out first, because erase invalidates the iterator.
  const std::int32_t status = failure->second;
  pendingFailures_.erase(failure);
  throw KeyStoreError(status, "injected key store failure " + std::to_string(status));
}

std::optional<Bytes> InMemoryKeyStore::read(const KeyStoreItem& item) {
  std::lock_guard<std::mutex> guard(lock_);
  throwIfFailing(Operation::read);
  for (const auto& [stored, bytes] : items_) {
    if (stored == item) return bytes;
  }
  return std::nullopt;
}

void InMemoryKeyStore::write(const KeyStoreItem& item, ByteView bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  throwIfFailing(Operation::write);
  // Overwriting in place keeps at most one entry per item, which read and itemCount rely on.
  for (auto& [stored, value] : items_) {
    if (stored == item) {
      value.assign(bytes.begin(), bytes.end());
      return;
    }
  }
  items_.emplace_back(item, Bytes(bytes.begin(), bytes.end()));
}

void InMemoryKeyStore::remove(const KeyStoreItem& item) {
  std::lock_guard<std::mutex> guard(lock_);
  throwIfFailing(Operation::remove);
  std::erase_if(items_, [&](const auto& entry) { return entry.first == item; });
}

// Failures of one kind queue in order: after failNext(read, -1) and failNext(read, -2), two reads
// throw -1 then -2, and the third acts normally.
void InMemoryKeyStore::failNext(Operation operation, std::int32_t status) {
  std::lock_guard<std::mutex> guard(lock_);
  pendingFailures_.emplace_back(operation, status);
}

std::size_t InMemoryKeyStore::itemCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return items_.size();
}

}  // namespace kestrova
