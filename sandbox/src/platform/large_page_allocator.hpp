#pragma once
// An allocator for lookup tables that are read at random. A table of many megabytes on ordinary
// pages costs a page-table walk on nearly every lookup besides the cache miss itself; where the
// system offers large pages, big allocations get them, so that one TLB entry covers 2 MiB of
// table. Small allocations stay with the ordinary allocator, so small tables cost no more memory.
#include <cstddef>
#include <memory>
#include <vector>

namespace tarnel {

namespace large_pages {
// Allocations of at least this many bytes go to allocate().
inline constexpr std::size_t kThreshold = std::size_t{2} << 20;
// `bytes` of memory aligned to at least a cache line; throws
// std::bad_alloc when none is left.
void* allocate(std::size_t bytes);
// Frees memory from allocate(bytes), with the same `bytes`.
void release(void* memory, std::size_t bytes) noexcept;
}  // namespace large_pages

template <typename T>
struct LargePageAllocator {
  using value_type = T;

  LargePageAllocator() = default;
  template <typename U>
  LargePageAllocator(const LargePageAllocator<U>&) {}

  T* allocate(std::size_t count) {
    if (count * sizeof(T) < large_pages::kThreshold) return std::allocator<T>().allocate(count);
    return static_cast<T*>(large_pages::allocate(count * sizeof(T)));
  }
  void deallocate(T* memory, std::size_t count) noexcept {
    if (count * sizeof(T) < large_pages::kThreshold) {
      std::allocator<T>().deallocate(memory, count);
    } else {
      large_pages::release(memory, count * sizeof(T));
    }
  }

  template <typename U>
  bool operator==(const LargePageAllocator<U>&) const {
    return true;
  }
};

template <typename T>
using LargePageVector = std::vector<T, LargePageAllocator<T>>;

}  // namespace tarnel
