#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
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

// What `measure` returns (MiB), run in a child process with the agent's thresholds: they stay set
// for the process's life, and the rest of this program must see the allocator as it found it.
// Nothing when the allocator refused them or the child failed.
std::optional<double> measuredInAChild(const std::function<double()>& measure) {
  int ends[2];
  if (::pipe(ends) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    const double measured = AllocatorTuning::keepLargeBuffersForReuse() ? measure() : -1;
    const bool written = ::write(ends[1], &measured, sizeof measured) == sizeof measured;
    ::_exit(written ? 0 : 1);
  }
  ::close(ends[1]);
  double measured = -1;
  const bool read = child > 0 && ::read(ends[0], &measured, sizeof measured) == sizeof measured;
  ::close(ends[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  if (!read || measured < 0) return std::nullopt;
  return measured;
}

// How many MiB of 16 MiB, allocated by an ended thread and freed on this one, went back to the
// system.
std::optional<double> releasedByAChild(bool givingBack) {
  return measuredInAChild([givingBack] {
    std::vector<void*> blocks = allocatedByAnEndedThread(16);
    const double before = anonymousResidentMiB();
    {
      std::optional<AllocatorTuning::GivingBackHeapTops> heapTops;
      if (givingBack) heapTops.emplace();
      for (void* block : blocks) std::free(block);
    }
    AllocatorTuning::releaseFreeMemory();  // which alone never shrinks a thread heap's top
    return std::max(before - anonymousResidentMiB(), 0.0);
  });
}

// Why this process's allocator may give an ended thread's heap top back unasked.
std::string whyTheHeapTopCaseCannotArise() {
  for (const char* name : {"MALLOC_ARENA_MAX", "GLIBC_TUNABLES", "LD_PRELOAD"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      return std::string(name) + "=" + value + " is set";
    }
  }
  return "the allocator gives a thread heap's free top back by itself";
}

// After a scan the agent frees, on one thread, what its ended helper threads allocated. Each block
// goes back to its thread's heap, whose top grows, and stays resident below the trim threshold
// unless the frees are given back. Where the environment keeps no such heap top (an arena limit
// puts every thread in the main heap, which the release trims; another allocator), there is
// nothing to give back and the test says so.
TEST(AllocatorTuning, AnEndedThreadsFreedBlocksGoBackToTheSystemWhenGivenBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
#elif !defined(__GLIBC__)
  GTEST_SKIP() << "the thresholds are the C library allocator's";
#else
  const std::optional<double> keptAsUsual = releasedByAChild(false);
  ASSERT_TRUE(keptAsUsual.has_value()) << "the allocator refused the agent's thresholds";
  if (*keptAsUsual > 12.0) {
    GTEST_SKIP() << "an ended thread's heap top is not kept here (" << whyTheHeapTopCaseCannotArise()
                 << "): " << *keptAsUsual << " of 16 MiB went back without giving back";
  }
  const std::optional<double> givenBack = releasedByAChild(true);
  ASSERT_TRUE(givenBack.has_value());
  EXPECT_GT(*givenBack, 12.0) << "kept as usual: " << *keptAsUsual << " MiB went back";
#endif
}

// A thread that frees much of what it allocated itself (the scan's thread as the scan ends) grows
// the free top of its own heap, which stays resident below the trim threshold and which releasing
// free memory never reaches; releasing the thread's heap top gives it back.
TEST(AllocatorTuning, AThreadsOwnFreedHeapTopGoesBackOnlyWhenTheThreadReleasesIt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
#elif !defined(__GLIBC__)
  GTEST_SKIP() << "the thresholds are the C library allocator's";
#else
  // MiB of 16 that went back once a thread had freed them, then released its heap top or not, and
  // the process had released free memory; measured while the thread still runs.
  const auto released = [](bool releaseHeapTop) {
    return measuredInAChild([releaseHeapTop] {
      std::mutex lock;
      std::condition_variable changed;
      int step = 0;  // 1: allocated, 2: measured, 3: freed, 4: measured again
      const auto reach = [&](int next) {
        std::lock_guard guard(lock);
        step = next;
        changed.notify_all();
      };
      const auto await = [&](int wanted) {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return step >= wanted; });
      };
      // The thread allocates nothing but the blocks meanwhile: the measuring is this thread's.
      std::thread thread([&] {
        std::vector<void*> blocks;
        blocks.reserve(16 * 256);
        for (int block = 0; block < 16 * 256; ++block) {
          void* memory = std::malloc(4096);
          std::memset(memory, 1, 4096);
          blocks.push_back(memory);
        }
        reach(1);
        await(2);
        for (void* block : blocks) std::free(block);
        if (releaseHeapTop) AllocatorTuning::releaseHeapTop();
        reach(3);
        await(4);
      });
      await(1);
      const double before = anonymousResidentMiB();
      reach(2);
      await(3);
      AllocatorTuning::releaseFreeMemory();  // which alone never shrinks a thread heap's top
      const double after = anonymousResidentMiB();
      reach(4);
      thread.join();
      return std::max(before - after, 0.0);
    });
  };
  const std::optional<double> keptAsUsual = released(false);
  ASSERT_TRUE(keptAsUsual.has_value()) << "the allocator refused the agent's thresholds";
  if (*keptAsUsual > 12.0) {
    GTEST_SKIP() << "a thread's heap top is not kept here (" << whyTheHeapTopCaseCannotArise()
                 << "): " << *keptAsUsual << " of 16 MiB went back without releasing it";
  }
  const std::optional<double> givenBack = released(true);
  ASSERT_TRUE(givenBack.has_value());
  EXPECT_GT(*givenBack, 12.0) << "kept as usual: " << *keptAsUsual << " MiB went back";
#endif
}

}  // namespace allocator_tuning_test
}  // namespace kestrova
