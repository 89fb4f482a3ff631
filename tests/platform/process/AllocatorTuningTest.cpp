#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/AllocatorTuning.h"

namespace kestrova {
namespace allocator_tuning_test {

double anonymousResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stod(line.substr(8)) / 1024.0;
  }
  return 0;
}

// `mebibytes` of 4 KiB blocks, each touched, allocated on a thread that has ended by the return.
std::vector<void*> allocatedByAnEndedThread(int mebibytes) {
  std::vector<void*> blocks;
  std::thread([&] {
    blocks.reserve(static_cast<std::size_t>(mebibytes) * 256);
    for (int block = 0; block < mebibytes * 256; ++block) {
      void* memory = std::malloc(4096);
      std::memset(memory, 1, 4096);
      blocks.push_back(memory);
    }
  }).join();
  return blocks;
}

// Blocks go back to the heap of the thread that allocated them. Freed after it ended, they make
// that heap's top, which stays resident below the trim threshold unless the frees are given back.
TEST(AllocatorTuning, AnEndedThreadsFreedBlocksLeaveResidentOnlyWithoutGivingBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
#else
  ASSERT_TRUE(AllocatorTuning::keepLargeBuffersForReuse());
  for (const bool givingBack : {false, true}) {
    SCOPED_TRACE(givingBack ? "giving back" : "as usual");
    std::vector<void*> blocks = allocatedByAnEndedThread(16);
    const double before = anonymousResidentMiB();
    {
      std::optional<AllocatorTuning::GivingBackHeapTops> heapTops;
      if (givingBack) heapTops.emplace();
      for (void* block : blocks) std::free(block);
    }
    AllocatorTuning::releaseFreeMemory();  // which alone never shrinks a thread heap's top
    const double released = before - anonymousResidentMiB();
    if (givingBack) {
      EXPECT_GT(released, 12.0);
    } else {
      EXPECT_LT(released, 4.0);
    }
  }
#endif
}

}  // namespace allocator_tuning_test
}  // namespace kestrova
