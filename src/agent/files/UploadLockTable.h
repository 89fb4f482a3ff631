#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "agent/files/StagedUploadHashes.h"

namespace kestrova {

// One lock per upload identifier, shared by every kind of upload that stages in the uploads folder
// (they share one name space there). Requests that name the same identifier run one after
// another; different identifiers run in parallel. An entry lives only while some request holds or
// waits for its lock, so identifiers that arrive from the network never pile up in memory.
// Safe from any thread.
class UploadLockTable {
 public:
  UploadLockTable() = default;
  UploadLockTable(const UploadLockTable&) = delete;
  UploadLockTable& operator=(const UploadLockTable&) = delete;

  // Runs `body` while holding the lock of `uploadID` and returns what it returns; the lock is
  // released whether it returns or throws. Not reentrant: a body must not ask for the lock of the
  // identifier it already holds.
  template <class Body>
  decltype(auto) withLock(const std::string& uploadID, Body&& body) {
    Hold hold(*this, uploadID);
    return std::forward<Body>(body)();
  }

  // Identifiers whose lock is held or awaited right now.
  std::size_t entryCount() const;

  // The running hashes of the staging files these locks guard, shared by every kind of upload for
  // the same reason as the locks: all of them write the same files.
  StagedUploadHashes& stagedHashes() { return stagedHashes_; }

 private:
  struct Entry {
    std::mutex mutex;
    std::size_t users = 0;  // holders and waiters; guarded by the table's lock
  };

  class Hold {
   public:
    Hold(UploadLockTable& table, const std::string& uploadID);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    UploadLockTable& table_;
    const std::string uploadID_;
    Entry* entry_;
  };

  // Only ever held to count users and find or drop an entry, never while a body runs.
  mutable std::mutex lock_;
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;
  StagedUploadHashes stagedHashes_;
};

}  // namespace kestrova
