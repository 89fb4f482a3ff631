#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "core/snapshot/IndexedProviderSnapshot.h"
#include "platform/process/DedicatedHeapThread.h"

namespace kestrova {

// An in-memory, indexed copy of provider-snapshot.json in one snapshot directory, reloaded only when
// the file's stat signature changed. One instance per directory is shared by every user in the
// process. Thread-safe; the cache's own lock is taken after ProviderSnapshotAccessCoordinator's,
// never before, and nothing under it calls back into the cache.
class ProviderSnapshotCache {
 public:
  // What `stat` (following links) says of the file; a replacement that keeps all five is not noticed.
  struct FileSignature {
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    friend bool operator==(const FileSignature&, const FileSignature&) = default;
  };

  // Touches no file.
  explicit ProviderSnapshotCache(std::filesystem::path directory);

  // The document as it now stands on disk, from memory when the file's signature is unchanged.
  // Concurrent callers wait for one reload. Throws std::system_error when the file cannot be read
  // (also when a copy is cached) and JsonError when it does not decode; the old copy is then kept
  // but not served.
  std::shared_ptr<const IndexedProviderSnapshot> current();

  // Normalises the snapshot, replaces the file with it atomically and caches it. Throws
  // std::system_error; the cache is then unchanged.
  std::shared_ptr<const IndexedProviderSnapshot> write(const ProviderSnapshot& snapshot);

  // Caches a snapshot the caller has itself just written to the file, so the next current() needs
  // no reload. Never fails. A `stop` requested before the copy is made gives nullptr and leaves the
  // cache as it was: what it holds, if anything, is then of an earlier file, which the next
  // current() sees and reloads.
  std::shared_ptr<const IndexedProviderSnapshot> didWrite(const ProviderSnapshot& snapshot, std::stop_token stop = {});

  // Runs `work` on the thread whose heap holds the cached documents (on the caller's thread when
  // none can be had), so that what it builds lies where a cached copy would. Never fails itself.
  void buildApart(const std::function<void()>& work);
  // As didWrite, for a snapshot whose item list was built through buildApart: that list is kept,
  // not copied, with its dates cut to the persisted form in place. Stopped, it hands the snapshot
  // to ExitMemory.
  std::shared_ptr<const IndexedProviderSnapshot> didWriteBuiltApart(ProviderSnapshot&& snapshot,
                                                                    std::stop_token stop = {});

  const std::filesystem::path& directory() const { return directory_; }
  int loads() const;   // reloads from disk so far
  int writes() const;  // writes through write() so far

 private:
  std::optional<FileSignature> currentSignature() const;
  // The normalised, indexed copy of `snapshot`, built on documentHeap_'s thread. Throws
  // ProviderSnapshotExportError::stopped() for a `stop` heard before the copy is made.
  std::shared_ptr<const IndexedProviderSnapshot> keptApart(const ProviderSnapshot& snapshot, std::stop_token stop);
  std::shared_ptr<const IndexedProviderSnapshot> store(std::shared_ptr<const IndexedProviderSnapshot> indexed,
                                                       bool counted);
  // store() of what `build` gives, uncounted; nullptr, the cache left as it was, when `build` heard a stop.
  std::shared_ptr<const IndexedProviderSnapshot> storeUnlessStopped(
      const std::function<std::shared_ptr<const IndexedProviderSnapshot>()>& build);

  const std::filesystem::path directory_;
  const std::filesystem::path file_;  // provider-snapshot.json inside it
  // Where the documents the process writes are copied for the cache: a scan builds its document
  // among millions of blocks it frees afterwards, and a copy made on the scan's thread would sit
  // among their holes and keep their pages resident for as long as it is cached.
  DedicatedHeapThread documentHeap_;
  mutable std::mutex lock_;  // guards the four fields below
  std::shared_ptr<const IndexedProviderSnapshot> cached_;
  std::optional<FileSignature> cachedSignature_;
  int loads_ = 0;
  int writes_ = 0;
};

}  // namespace kestrova
