#include <new>

#include "network/large_page_allocator.hpp"

namespace tarnel::large_pages {

// Large pages on Windows need the "Lock pages in memory" privilege, which the users of this
// program do not have; ordinary memory it is.
void* allocate(std::size_t bytes) {
  return ::operator new(bytes);
}

void release(void* memory, std::size_t bytes) noexcept {
  ::operator delete(memory, bytes);
}

}  // namespace tarnel::large_pages
