#include "root_list.hpp"

#include <algorithm>
#include <cmath>

namespace tarnel {

std::optional<std::uint32_t> RootList::process_id_from(double value) {
  // The range check comes first: it also rejects NaN and the infinities.
  if (!(value >= 1.0 && value <= 4294967295.0) || std::trunc(value) != value) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

void RootList::offer(double value) {
  if (full()) return;
  auto id = process_id_from(value);
  if (id && std::find(ids_.begin(), ids_.end(), *id) == ids_.end()) ids_.push_back(*id);
}

std::vector<std::uint32_t> RootList::take_or(std::uint32_t fallback) && {
  if (ids_.empty()) return {fallback};
  return std::move(ids_);
}

}  // namespace tarnel
