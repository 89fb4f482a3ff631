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

  // Merges each freed small block with its free neighbours as it is freed, instead of holding it
  // apart (the allocator's "fast bins") until a later request merges them all at once. After a
  // large scan freed millions of small blocks, that one later request took seconds, and nothing
  // could be heard meanwhile (a stop among it). Recently freed blocks of each size are still
  // reused at once from the thread's own cache. Call once, before the process starts its threads;
  // false when the allocator refused it (or is not the C library's).
  static bool mergeFreedBlocksAtOnce();

  // Gives the system back the pages of every freed block, also those below blocks still in use,
  // which the allocator otherwise keeps for the process's lifetime. Costs a walk of the free
  // blocks: call it after work that freed much (a scan), not routinely. Never fails. It never
  // shrinks the free top of a thread's heap (see GivingBackHeapTops and releaseHeapTop).
  static void releaseFreeMemory() noexcept;

  // Gives the system back the free top of the calling thread's heap past heapTopKept: the
  // allocator keeps it resident up to trimThreshold, and releaseFreeMemory never reaches it. For a
  // thread that has just freed much of what it allocated itself (the scan's thread as the scan
  // ends, the index's threads after their work on changes), before it ends or waits. Costs one
  // short GivingBackHeapTops and a block taken from that heap and freed again. Never fails; does
  // nothing unless keepLargeBuffersForReuse() set the thresholds.
  static void releaseHeapTop() noexcept;

  // While one lives, free memory at the top of any heap is given back to the system past
  // heapTopKept rather than past trimThreshold. For freeing, on one thread, much that other
  // threads allocated and have since ended: a block goes back to the heap of the thread that
  // allocated it, that heap's top grows as its blocks are freed, and below trimThreshold it would
  // stay resident until a new thread takes the heap. Other threads' frees meanwhile are trimmed
  // alike (a buffer of theirs may be faulted in again once): keep it short. Nests and may be used
  // from several threads; does nothing unless keepLargeBuffersForReuse() set the thresholds.
  class GivingBackHeapTops {
   public:
    GivingBackHeapTops();
    ~GivingBackHeapTops();
    GivingBackHeapTops(const GivingBackHeapTops&) = delete;
    GivingBackHeapTops& operator=(const GivingBackHeapTops&) = delete;

   private:
    bool lowered_ = false;
  };
  static constexpr std::size_t heapTopKept = std::size_t{1} << 20;

 private:
  // A free at least this large has the allocator look at its heap's top (smaller ones do not),
  // and a block this size still comes from the heap rather than a mapping of its own.
  static constexpr std::size_t heapTopCheckedFrom = std::size_t{256} << 10;
  static_assert(heapTopCheckedFrom < mappedBlockThreshold);
};

}  // namespace kestrova
