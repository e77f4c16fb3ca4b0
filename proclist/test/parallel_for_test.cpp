#include "parallel_for.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <vector>

namespace tarnel {
namespace {

// Every index is handed out exactly once, whether the work is split or not.
TEST(ParallelFor, SlicesCoverEveryIndexOnce) {
  for (std::size_t count :
       {std::size_t{0}, std::size_t{1}, kMinItemsPerThread - 1, kMinItemsPerThread * 2,
        kMinItemsPerThread * 2 + 1, std::size_t{1000}}) {
    std::vector<std::atomic<int>> seen(count);
    parallel_for(count, [&](std::size_t begin, std::size_t end) noexcept {
      for (std::size_t i = begin; i < end; ++i) ++seen[i];
    });
    for (std::size_t i = 0; i < count; ++i)
      EXPECT_EQ(seen[i], 1) << "index " << i << " of " << count;
  }
}

}  // namespace
}  // namespace tarnel
