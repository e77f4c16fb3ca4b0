#pragma once
// A scan is a few hundred short system calls whose cost is the calls themselves, not the work
// between them, so spreading them over the machine's cores divides the time the script waits.

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace tarnel {

// Fewer items than this per thread are not worth a thread's start (some tens of microseconds).
inline constexpr std::size_t kMinItemsPerThread = 48;
inline constexpr std::size_t kMaxThreads = 4;

// Calls `work(begin, end)` on disjoint slices that together cover [0, count), in parallel: the
// calling thread takes the first slice. `work` must not throw. A thread that cannot be started
// leaves its slice to the calling thread.
template <typename Work>
void parallel_for(std::size_t count, Work&& work) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t slices =
      std::clamp(count / kMinItemsPerThread, std::size_t{1}, std::min(cores, kMaxThreads));
  const std::size_t slice_size = (count + slices - 1) / std::max<std::size_t>(slices, 1);
  std::vector<std::thread> helpers;
  helpers.reserve(slices);
  std::vector<std::size_t> left_over;  // slice starts no thread took
  left_over.reserve(slices);
  for (std::size_t begin = slice_size; begin < count; begin += slice_size) {
    const std::size_t end = std::min(count, begin + slice_size);
    try {
      helpers.emplace_back([&work, begin, end] { work(begin, end); });
    } catch (const std::system_error&) {
      left_over.push_back(begin);
    }
  }
  work(0, std::min(count, slice_size));
  for (std::size_t begin : left_over) work(begin, std::min(count, begin + slice_size));
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace tarnel
