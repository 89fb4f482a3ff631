#include "platform/process/AllocatorTuning.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kestrova {

bool AllocatorTuning::keepLargeBuffersForReuse() {
#if defined(__GLIBC__)
  // Fixed values also stop the allocator's own adjustment, which starts at 128 KiB and only learns
  // from freed mappings: until then every window of 1 MiB is a fresh mapping, faulted in page by page.
  return ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(mappedBlockThreshold)) == 1 &&
         ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(trimThreshold)) == 1;
#else
  return false;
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

}  // namespace kestrova
