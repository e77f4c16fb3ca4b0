#include <new>

#include "platform/large_page_allocator.hpp"

namespace tarnel::large_pages {
namespace {

// Lookup tables place their entries by cache line.
constexpr std::align_val_t kAlignment{64};

}  // namespace

// Large pages on Windows need the "Lock pages in memory" privilege, which the users of this
// program do not have; ordinary memory it is.
void* allocate(std::size_t bytes) {
  return ::operator new(bytes, kAlignment);
}

void release(void* memory, std::size_t bytes) noexcept {
  ::operator delete(memory, bytes, kAlignment);
}

}  // namespace tarnel::large_pages
