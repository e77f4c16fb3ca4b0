#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

#include "platform/large_page_allocator.hpp"

namespace tarnel::large_pages {
namespace {

constexpr std::size_t kLargePage = std::size_t{2} << 20;

std::size_t round_up(std::size_t bytes, std::size_t to) {
  return (bytes + to - 1) / to * to;
}

std::size_t mapped_size(std::size_t bytes) {
  return round_up(bytes, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
}

}  // namespace

void* allocate(std::size_t bytes) {
  // Map a large page more than asked for, then give back what lies outside an aligned stretch:
  // only whole aligned 2 MiB stretches can be backed by large pages. The tail past the last large
  // page stays on ordinary pages, so the table's memory does not grow.
  const std::size_t size = mapped_size(bytes);
  const std::size_t reserved = size + kLargePage;
  void* mapping =
      ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  auto* const start = static_cast<char*>(mapping);
  auto* const aligned =
      reinterpret_cast<char*>(round_up(reinterpret_cast<std::uintptr_t>(start), kLargePage));
  if (aligned != start) ::munmap(start, static_cast<std::size_t>(aligned - start));
  if (const std::size_t after = reserved - static_cast<std::size_t>(aligned - start) - size) {
    ::munmap(aligned + size, after);
  }
  // Advice only: without large pages the table works as well, just slower.
  ::madvise(aligned, size, MADV_HUGEPAGE);
  return aligned;
}

void release(void* memory, std::size_t bytes) noexcept {
  ::munmap(memory, mapped_size(bytes));
}

}  // namespace tarnel::large_pages
