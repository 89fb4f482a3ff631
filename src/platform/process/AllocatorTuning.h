#pragma once

#include <cstddef>

namespace kestrova {

// The C library allocator's thresholds for a process that moves files in large buffers.
class AllocatorTuning {
 public:
  // Blocks below this are served from the heap (and reused there) rather than mapped afresh.
  static constexpr std::size_t mappedBlockThreshold = std::size_t{8} << 20;
  // Free memory at the top of a heap is given back to the system only past this much.
  static constexpr std::size_t trimThreshold = std::size_t{32} << 20;

  // Sets both thresholds once, before the process starts its threads. False when the allocator
  // refused a setting (or is not the C library's); the process works the same, only slower.
  static bool keepLargeBuffersForReuse();

  // Gives the system back the pages of every freed block, also those below blocks still in use,
  // which the allocator otherwise keeps for the process's lifetime. Costs a walk of the free
  // blocks: call it after work that freed much (a scan), not routinely. Never fails.
  static void releaseFreeMemory() noexcept;
};

}  // namespace kestrova
