#pragma once
// Heap allocation counting for a benchmark program. Include in exactly one
// source file of the program: it replaces the C allocator's entry points
// (malloc, calloc, realloc, aligned_alloc, posix_memalign, memalign), which
// also catches operator new (it calls malloc) and Asio's recycling allocator
// (it calls aligned_alloc directly, past any replaced operator new).
//
// Each allocation counts once in the slot of the calling thread; a thread
// chooses its slot with set_slot (default 0), so a run can tell a walker's
// thread from a bouncer's. Under a sanitizer the sanitizer owns malloc, so
// nothing is replaced and `counting()` says so.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quarnet::bench {

inline constexpr int kSlots = 4;

struct AllocationCounts {
  std::atomic<std::uint64_t> slot[kSlots] = {};
};

inline AllocationCounts g_allocations;
inline thread_local int t_slot = 0;

inline void set_slot(int slot) { t_slot = slot; }
inline void count_allocation() { g_allocations.slot[t_slot].fetch_add(1, std::memory_order_relaxed); }
inline std::uint64_t allocations(int slot) { return g_allocations.slot[slot].load(std::memory_order_relaxed); }
inline std::uint64_t allocations() {
  std::uint64_t total = 0;
  for (int i = 0; i < kSlots; ++i) total += allocations(i);
  return total;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool counting() { return false; }
#else
inline constexpr bool counting() { return true; }
#endif

}  // namespace quarnet::bench

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size) {
  quarnet::bench::count_allocation();
  return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
  quarnet::bench::count_allocation();
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
  quarnet::bench::count_allocation();
  return __libc_realloc(p, size);
}
void* memalign(std::size_t align, std::size_t size) {
  quarnet::bench::count_allocation();
  return __libc_memalign(align, size);
}
void* aligned_alloc(std::size_t align, std::size_t size) {
  quarnet::bench::count_allocation();
  return __libc_memalign(align, size);
}
int posix_memalign(void** out, std::size_t align, std::size_t size) {
  quarnet::bench::count_allocation();
  void* p = __libc_memalign(align, size);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void free(void* p) { __libc_free(p); }
}
#endif
