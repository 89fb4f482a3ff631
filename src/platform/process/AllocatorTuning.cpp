#include "platform/process/AllocatorTuning.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kestrova {
namespace {

std::atomic<bool> thresholdsSet{false};
std::mutex givingBackLock;
int givingBackCount = 0;  // under givingBackLock

}  // namespace

bool AllocatorTuning::keepLargeBuffersForReuse() {
#if defined(__GLIBC__)
  // Fixed values also stop the allocator's own adjustment, which starts at 128 KiB and only learns
  // from freed mappings: until then every window of 1 MiB is a fresh mapping, faulted in page by page.
  const bool set = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(mappedBlockThreshold)) == 1 &&
                   ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(trimThreshold)) == 1;
  thresholdsSet = set;
  return set;
#else
  return false;
#endif
}

AllocatorTuning::GivingBackHeapTops::GivingBackHeapTops() {
#if defined(__GLIBC__)
  if (!thresholdsSet) return;
  std::lock_guard guard(givingBackLock);
  lowered_ = true;
  if (givingBackCount++ == 0) ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(heapTopKept));
#endif
}

AllocatorTuning::GivingBackHeapTops::~GivingBackHeapTops() {
#if defined(__GLIBC__)
  if (!lowered_) return;
  std::lock_guard guard(givingBackLock);
  if (--givingBackCount == 0) ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(trimThreshold));
#endif
}

bool AllocatorTuning::mergeFreedBlocksAtOnce() {
#if defined(__GLIBC__)
  return ::mallopt(M_MXFAST, 0) == 1;
#else
  return false;
#endif
}

void AllocatorTuning::releaseFreeMemory() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void AllocatorTuning::releaseHeapTop() noexcept {
#if defined(__GLIBC__)
  if (!thresholdsSet) return;
  const GivingBackHeapTops givingBack;
  // Held through a volatile pointer so that the pair is not optimised away: the free is what
  // trims, past the lowered threshold, the top of the heap the block came from (this thread's).
  void* volatile block = std::malloc(heapTopCheckedFrom);
  std::free(block);
#endif
}

}  // namespace kestrova
