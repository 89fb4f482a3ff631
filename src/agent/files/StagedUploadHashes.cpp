/*
 * Keeps a running SHA-256 of each staged file as its bytes are written, so the final hash need not
 * read the file again. beginWrite and endWrite bracket a write, and wrote or wroteLater pass its
 * bytes in file order between them. endWrite records the file's status, which must still match
 * when the next write continues or sha256Hex takes the result. An entry that fails a check is
 * dropped, and sha256Hex then reads the file instead.
 */
#include "agent/files/StagedUploadHashes.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "core/files/DirectLanContentHash.h"
#include "platform/encoding/Hex.h"
#include "platform/net/ParkedThreads.h"

namespace kestrova {

namespace fs = std::filesystem;

// Compares against the status endWrite saw, so a file replaced or altered in between loses its
// hash. Before the first endWrite there is no status, which counts as changed.
bool StagedUploadHashes::unchanged(const fs::path& file, const Running& running) {
  if (!running.seen) return false;
  std::error_code error;
  const auto now = FileStatus::read(file, false, error);
  return now && now->type == FileType::regular && now->device == running.seen->device &&
         now->inode == running.seen->inode && now->size == running.covered && now->size == running.seen->size &&
         now->modified == running.seen->modified;
}

// Threads do not survive a fork: hashing queued by the parent process may never finish in the
// child, and waiting for it could hang.
bool StagedUploadHashes::orphaned(const Running& running) {
  return running.pending.valid() && running.pendingOwner != ::getpid();
}

void StagedUploadHashes::waitForPending(const fs::path& file) {
  std::shared_future<void> pending;
  {
    std::lock_guard guard(lock_);
    const auto found = running_.find(file);
    if (found == running_.end() || !found->second.pending.valid()) return;
    if (orphaned(found->second)) {
      // The file is read instead, as for any hash that cannot be trusted.
      running_.erase(found);
      return;
    }
    // The future is copied so the wait happens without the lock, leaving other files free to
    // proceed.
    pending = found->second.pending;
  }
  pending.wait();
}

void StagedUploadHashes::beginWrite(const fs::path& file, std::int64_t offset) {
  waitForPending(file);
  std::lock_guard guard(lock_);
  if (offset != 0) {
    const auto found = running_.find(file);
    if (found == running_.end()) return;
    // A hash can only grow at its end: with 4096 bytes covered, a write at 4096 continues and one
    // at 8192 drops the entry.
    if (found->second.covered != offset || !unchanged(file, found->second)) {
      running_.erase(found);
      return;
    }
    found->second.writing = true;
    return;
  }
  // A full table gives up the entry with the lowest age, even one being written; its later calls
  // find nothing and do nothing.
  if (running_.size() >= kMostFiles && running_.find(file) == running_.end()) {
    const auto oldest = std::min_element(running_.begin(), running_.end(),
                                         [](const auto& left, const auto& right) { return left.second.age < right.second.age; });
    running_.erase(oldest);
  }
  Running fresh;
  fresh.writing = true;
  fresh.age = nextAge_++;
  running_.insert_or_assign(file, std::move(fresh));
}

StagedUploadHashes::Running* StagedUploadHashes::writingEntry(const fs::path& file) {
  const auto found = running_.find(file);
  if (found == running_.end() || !found->second.writing) return nullptr;
  if (orphaned(found->second)) {
    running_.erase(found);
    return nullptr;
  }
  return &found->second;
}

void StagedUploadHashes::wrote(const fs::path& file, ByteView bytes) {
  std::lock_guard guard(lock_);
  Running* running = writingEntry(file);
  if (running == nullptr) return;
  // SHA-256 depends on order, so bytes still queued must go in first.
  if (running->pending.valid()) running->pending.wait();
  running->hash->update(bytes);
  running->covered += static_cast<std::int64_t>(bytes.size());
}

void StagedUploadHashes::wroteLater(const fs::path& file, std::shared_ptr<const Bytes> bytes) {
  const ByteView view(*bytes);
  wroteLater(file, std::move(bytes), view);
}

void StagedUploadHashes::wroteLater(const fs::path& file, std::shared_ptr<const void> owner, ByteView bytes) {
  std::lock_guard guard(lock_);
  Running* running = writingEntry(file);
  if (running == nullptr) return;
  running->covered += static_cast<std::int64_t>(bytes.size());
  running->pendingOwner = ::getpid();
  // After the request's earlier bytes, whether hashed here or still pending.
  auto hashed = std::make_shared<std::promise<void>>();
  // Each task waits for the one queued before it, so pieces A, B, C are hashed in that order
  // whichever thread starts first.
  std::shared_future<void> before = std::exchange(running->pending, hashed->get_future().share());
  ParkedThreads::shared().run([hash = running->hash, owner = std::move(owner), bytes, before, hashed] {
    if (before.valid()) before.wait();
    hash->update(bytes);
    hashed->set_value();
  });
}

void StagedUploadHashes::endWrite(const fs::path& file) {
  std::lock_guard guard(lock_);
  const auto found = running_.find(file);
  if (found == running_.end() || !found->second.writing) return;
  std::error_code error;
  found->second.seen = FileStatus::read(file, false, error);
  found->second.writing = false;
  // If 100 bytes were covered but the file holds 120, the hash does not describe the whole file.
  if (!found->second.seen || found->second.seen->size != found->second.covered) running_.erase(found);
}

void StagedUploadHashes::forget(const fs::path& file) {
  std::lock_guard guard(lock_);
  running_.erase(file);
}

std::string StagedUploadHashes::sha256Hex(const fs::path& file) {
  waitForPending(file);
  std::shared_ptr<Sha256> hash;
  {
    std::lock_guard guard(lock_);
    const auto found = running_.find(file);
    if (found != running_.end()) {
      if (!found->second.writing && unchanged(file, found->second)) hash = std::move(found->second.hash);
      // The entry goes either way, since finishing uses up the hash; a second call reads the file.
      running_.erase(found);
    }
  }
  if (!hash) return DirectLanContentHash::sha256Hex(file);
  const auto digest = hash->finish();
  return Hex::encode(ByteView(digest.data(), digest.size()));
}

}  // namespace kestrova
