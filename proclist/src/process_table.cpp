#include "process_table.hpp"

namespace tarnel {

void ProcessTable::add(std::uint32_t id, std::uint32_t parent_id, std::string name,
                       std::optional<std::uint64_t> created, std::optional<ProcessUsage> usage) {
  entries_.try_emplace(id, Entry{parent_id, std::move(name), created, std::move(usage)});
  children_[parent_id].push_back(id);
}

const ProcessTable::Entry* ProcessTable::find(std::uint32_t id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

std::span<const std::uint32_t> ProcessTable::children(std::uint32_t parent_id) const {
  auto it = children_.find(parent_id);
  if (it == children_.end()) return {};
  return it->second;
}

bool ProcessTable::is_child_of(std::uint32_t child, std::uint32_t parent_id) const {
  const Entry* child_entry = find(child);
  const Entry* parent_entry = find(parent_id);
  return child_entry != nullptr && parent_entry != nullptr && child_entry->created &&
         parent_entry->created && *child_entry->created >= *parent_entry->created;
}

}  // namespace tarnel
