#pragma once

// Counts every heap allocation of a benchmark program, so a run can report the peak held above its
// starting level. The header replaces the global operator new and delete, the aligned forms too
// (memory resources such as std::pmr's arenas take their blocks through those): include it in
// exactly one source file of a program.

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

inline std::atomic<long long> benchLiveBytes{0};
inline std::atomic<long long> benchPeakBytes{0};

namespace kestrova::benchheap {

inline void* counted(std::size_t size) {
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  const long long usable = static_cast<long long>(malloc_usable_size(memory));
  const long long now = benchLiveBytes.fetch_add(usable) + usable;
  long long peak = benchPeakBytes.load();
  while (now > peak && !benchPeakBytes.compare_exchange_weak(peak, now)) {
  }
  return memory;
}

inline void* countedAligned(std::size_t size, std::align_val_t alignment) {
  void* memory = nullptr;
  const std::size_t bytes = static_cast<std::size_t>(alignment) < sizeof(void*) ? sizeof(void*)
                                                                                  : static_cast<std::size_t>(alignment);
  if (posix_memalign(&memory, bytes, size == 0 ? 1 : size) != 0) throw std::bad_alloc();
  const long long usable = static_cast<long long>(malloc_usable_size(memory));
  const long long now = benchLiveBytes.fetch_add(usable) + usable;
  long long peak = benchPeakBytes.load();
  while (now > peak && !benchPeakBytes.compare_exchange_weak(peak, now)) {
  }
  return memory;
}

inline void uncounted(void* memory) {
  if (memory == nullptr) return;
  benchLiveBytes.fetch_sub(static_cast<long long>(malloc_usable_size(memory)));
  std::free(memory);
}

}  // namespace kestrova::benchheap

void* operator new(std::size_t size) { return kestrova::benchheap::counted(size); }
void* operator new[](std::size_t size) { return kestrova::benchheap::counted(size); }
void operator delete(void* memory) noexcept { kestrova::benchheap::uncounted(memory); }
void operator delete[](void* memory) noexcept { kestrova::benchheap::uncounted(memory); }
void operator delete(void* memory, std::size_t) noexcept { kestrova::benchheap::uncounted(memory); }
void operator delete[](void* memory, std::size_t) noexcept { kestrova::benchheap::uncounted(memory); }
void* operator new(std::size_t size, std::align_val_t alignment) { return kestrova::benchheap::countedAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return kestrova::benchheap::countedAligned(size, alignment);
}
void operator delete(void* memory, std::align_val_t) noexcept { kestrova::benchheap::uncounted(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { kestrova::benchheap::uncounted(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { kestrova::benchheap::uncounted(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { kestrova::benchheap::uncounted(memory); }
