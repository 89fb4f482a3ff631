#include "core/snapshot/ProviderSnapshotCache.h"

#include <sys/stat.h>

#include <string>

namespace kestrova {

ProviderSnapshotCache::ProviderSnapshotCache(std::filesystem::path directory) : directory_(std::move(directory)) {}

std::optional<ProviderSnapshotCache::FileSignature> ProviderSnapshotCache::currentSignature() const {
  const std::filesystem::path file = directory_ / std::string(ProviderSnapshot::fileName);
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return std::nullopt;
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
  auto loaded = std::make_shared<const IndexedProviderSnapshot>(ProviderSnapshot::load(directory_));
  ++loads_;
  cached_ = std::move(loaded);
  cachedSignature_ = signature;
  return cached_;
}

std::shared_ptr<const IndexedProviderSnapshot> ProviderSnapshotCache::write(const ProviderSnapshot& snapshot) {
  const ProviderSnapshot normalized = snapshot.normalizedForPersistence();
  normalized.write(directory_);
  return store(normalized, true);
}

std::shared_ptr<const IndexedProviderSnapshot> ProviderSnapshotCache::didWrite(const ProviderSnapshot& snapshot) {
  return store(snapshot.normalizedForPersistence(), false);
}

std::shared_ptr<const IndexedProviderSnapshot> ProviderSnapshotCache::store(const ProviderSnapshot& normalized,
                                                                            bool counted) {
  auto indexed = std::make_shared<const IndexedProviderSnapshot>(normalized);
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
