/*
 * Keeps upload session states in a map under one mutex, so concurrent calls take turns.
 */
#include "phone/v3client/V3MemoryUploadSessionStore.h"

namespace kestrova {

std::optional<V3UploadSessionState> V3MemoryUploadSessionStore::load(const std::string& key) {
  std::lock_guard lock(lock_);
  const auto found = states_.find(key);
  if (found == states_.end()) return std::nullopt;
  // Copied while the lock is held, so later saves do not alter the caller's state.
  return found->second;
}

void V3MemoryUploadSessionStore::save(const V3UploadSessionState& state) {
  std::lock_guard lock(lock_);
  states_.insert_or_assign(state.key, state);
}

void V3MemoryUploadSessionStore::remove(const std::string& key) {
  std::lock_guard lock(lock_);
  states_.erase(key);
}

}  // namespace kestrova
