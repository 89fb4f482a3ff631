#include "core/snapshot/ProviderSnapshotCache.h"

#include <sys/stat.h>

#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "core/snapshot/ProviderSnapshotExportError.h"
#include "platform/process/ThreadGroup.h"

namespace kestrova {

namespace {

// The document of `directory`, read and indexed on a thread of its own. A large tree's document is
// millions of blocks, and the C library serves each thread from an arena of its own: read on the
// caller's thread they would fill, and once replaced riddle with holes, the caller's heap, which
// for the agent's loop is the heap its every tick allocates from.
std::shared_ptr<const IndexedProviderSnapshot> loadApart(const std::filesystem::path& directory) {
  std::shared_ptr<const IndexedProviderSnapshot> loaded;
  runApart([&] { loaded = std::make_shared<const IndexedProviderSnapshot>(ProviderSnapshot::load(directory)); });
  return loaded;
}

}  // namespace

ProviderSnapshotCache::ProviderSnapshotCache(std::filesystem::path directory)
    : directory_(std::move(directory)), file_(directory_ / std::string(ProviderSnapshot::fileName)) {}

std::optional<ProviderSnapshotCache::FileSignature> ProviderSnapshotCache::currentSignature() const {
  struct stat status {};
  if (::stat(file_.c_str(), &status) != 0) return std::nullopt;
  return FileSignature{
      .device = static_cast<std::int64_t>(static_cast<std::int32_t>(status.st_dev)),
      .inode = static_cast<std::uint64_t>(status.st_ino),
      .size = static_cast<std::int64_t>(status.st_size),
      .modifiedSeconds = static_cast<std::int64_t>(status.st_mtim.tv_sec),
      .modifiedNanoseconds = static_cast<std::int64_t>(status.st_mtim.tv_nsec),
  };
}

std::shared_ptr<const IndexedProviderSnapshot> ProviderSnapshotCache::current() {
  std::lock_guard guard(lock_);
  // Taken before the read: a file replaced in between leaves a stale signature, forcing a reload next time.
  const auto signature = currentSignature();
  if (cached_ && signature && cachedSignature_ && *signature == *cachedSignature_) return cached_;
  auto loaded = loadApart(directory_);
  ++loads_;
  cached_ = std::move(loaded);
  cachedSignature_ = signature;
  return cached_;
}

std::shared_ptr<const IndexedProviderSnapshot> ProviderSnapshotCache::write(const ProviderSnapshot& snapshot) {
  auto indexed = keptApart(snapshot, {});
  indexed->snapshot.write(directory_);
  return store(std::move(indexed), true);
}

std::shared_ptr<const IndexedProviderSnapshot> ProviderSnapshotCache::didWrite(const ProviderSnapshot& snapshot,
                                                                                std::stop_token stop) {
  return storeUnlessStopped([&] { return keptApart(snapshot, stop); });
}

void ProviderSnapshotCache::buildApart(const std::function<void()>& work) {
  try {
    documentHeap_.run(work);
  } catch (const ThreadStartError&) {
    work();
  }
}

std::shared_ptr<const IndexedProviderSnapshot> ProviderSnapshotCache::didWriteBuiltApart(ProviderSnapshot&& snapshot,
                                                                                          std::stop_token stop) {
  return storeUnlessStopped([&] {
    std::shared_ptr<const IndexedProviderSnapshot> indexed;
    buildApart([&] {
      // What normalizedForPersistence gives, without its copy.
      snapshot.generatedAt = ProviderSnapshot::persistedDate(snapshot.generatedAt);
      for (auto& item : snapshot.items) {
        item.modifiedAt = ProviderSnapshot::persistedDate(item.modifiedAt);
        if (item.deletedAt) item.deletedAt = ProviderSnapshot::persistedDate(*item.deletedAt);
      }
      indexed = std::make_shared<const IndexedProviderSnapshot>(std::move(snapshot), stop);
    });
    return indexed;
  });
}

std::shared_ptr<const IndexedProviderSnapshot> ProviderSnapshotCache::storeUnlessStopped(
    const std::function<std::shared_ptr<const IndexedProviderSnapshot>()>& build) {
  std::shared_ptr<const IndexedProviderSnapshot> indexed;
  try {
    indexed = build();
  } catch (const ProviderSnapshotExportError& error) {
    if (error.errorCase() != ProviderSnapshotExportError::Case::stopped) throw;
    return nullptr;
  }
  return store(std::move(indexed), false);
}

std::shared_ptr<const IndexedProviderSnapshot> ProviderSnapshotCache::keptApart(const ProviderSnapshot& snapshot,
                                                                                 std::stop_token stop) {
  // The normalised copy is the only one made.
  const auto build = [&] {
    return std::make_shared<const IndexedProviderSnapshot>(snapshot.normalizedForPersistence(stop), stop);
  };
  try {
    return documentHeap_.run(build);
  } catch (const ThreadStartError&) {
    return build();  // the same document, only kept among the caller's blocks
  }
}

std::shared_ptr<const IndexedProviderSnapshot> ProviderSnapshotCache::store(
    std::shared_ptr<const IndexedProviderSnapshot> indexed, bool counted) {
  std::lock_guard guard(lock_);
  if (counted) ++writes_;
  cached_ = indexed;
  cachedSignature_ = currentSignature();
  return indexed;
}

int ProviderSnapshotCache::loads() const {
  std::lock_guard guard(lock_);
  return loads_;
}

int ProviderSnapshotCache::writes() const {
  std::lock_guard guard(lock_);
  return writes_;
}

}  // namespace kestrova
