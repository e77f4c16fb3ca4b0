#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarnel {

// The roots of one scan, collected from script numbers: distinct valid process ids in the order
// first offered, at most kMaxRoots of them.
class RootList {
 public:
  static constexpr std::size_t kMaxRoots = 64;
  // Elements of the script array looked at; later ones are never read.
  static constexpr std::uint32_t kMaxElements = 1024;

  // A process id is a whole number from 1 to 2^32 - 1; anything else (NaN, infinities, fractions)
  // is not one.
  static std::optional<std::uint32_t> process_id_from(double value);

  // Adds the value if it is a valid id not offered before; ignored once the list is full.
  void offer(double value);
  bool full() const { return ids_.size() == kMaxRoots; }

  // The collected ids, or `fallback` alone when none was valid.
  std::vector<std::uint32_t> take_or(std::uint32_t fallback) &&;

 private:
  std::vector<std::uint32_t> ids_;
};

}  // namespace tarnel
