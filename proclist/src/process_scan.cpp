#include "process_scan.hpp"

#include <unordered_set>

namespace tarnel {
namespace {

constexpr std::size_t kInitialRoom = 128;

}  // namespace

ProcessRecord make_process_record(const ProcessTable& table, std::uint32_t id, ProcessUsage usage) {
  const ProcessTable::Entry* entry = table.find(id);
  std::string name = !usage.name.empty()             ? std::move(usage.name)
                     : entry && !entry->name.empty() ? entry->name
                                                     : "<unknown>";
  return ProcessRecord{.id = id,
                       .parent_id = entry ? entry->parent_id : 0,
                       .name = std::move(name),
                       .cpu_ms = usage.cpu_ms,
                       .memory_mib = usage.working_set_bytes >> 20};
}

std::vector<std::uint32_t> walk_process_tree(const ProcessTable& table,
                                             std::span<const std::uint32_t> roots) {
  std::vector<std::uint32_t> ids;
  ids.reserve(kInitialRoom);
  std::vector<std::uint32_t> queue;
  queue.reserve(kInitialRoom);
  std::unordered_set<std::uint32_t> visited;

  for (std::uint32_t root : roots) {
    if (root == 0 || !visited.insert(root).second) continue;
    ids.push_back(root);
    std::size_t taken = 1;
    queue.assign(1, root);
    for (std::size_t next = 0; next < queue.size() && taken < kMaxIdsPerRoot; ++next) {
      for (std::uint32_t child : table.children(queue[next])) {
        if (taken == kMaxIdsPerRoot) break;
        if (child == 0 || !table.is_child_of(child, queue[next]) || !visited.insert(child).second)
          continue;
        ids.push_back(child);
        queue.push_back(child);
        ++taken;
      }
    }
  }
  return ids;
}

// Every scan builds and owns its table, so scans running side by side on the worker pool need no
// lock for it. (The Linux snapshot keeps files open between scans, and guards them itself.)
std::vector<ProcessRecord> scan_process_tree(std::span<const std::uint32_t> roots) {
  auto table = snapshot_process_table();
  if (!table) return {};

  const std::vector<std::uint32_t> ids = walk_process_tree(*table, roots);
  std::vector<ProcessRecord> records;
  records.reserve(ids.size());
  for (std::uint32_t id : ids) {
    // A failure while handling one process costs only that process.
    try {
      auto usage = query_process_usage(id, table->find(id));
      if (usage) records.push_back(make_process_record(*table, id, std::move(*usage)));
    } catch (...) {
    }
  }
  return records;
}

}  // namespace tarnel
