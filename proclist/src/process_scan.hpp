#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "process_table.hpp"

namespace tarnel {

// One reported process.
struct ProcessRecord {
  std::uint32_t id = 0;
  std::uint32_t parent_id = 0;  // 0 when the id is not in the snapshot
  std::string name;             // "<unknown>" when the snapshot has no name for it
  std::uint64_t cpu_ms = 0;
  std::uint64_t memory_mib = 0;  // working set, rounded down
};

// The record of `id` from the snapshot entry and the usage queried from the open process.
ProcessRecord make_process_record(const ProcessTable& table, std::uint32_t id, ProcessUsage usage);

// Ids reached from any one root, the root included.
inline constexpr std::size_t kMaxIdsPerRoot = 4096;

// Each root followed by its descendants in breadth-first order (children in snapshot order),
// every id at most once over the whole walk. Root 0 and child id 0 are never taken.
std::vector<std::uint32_t> walk_process_tree(const ProcessTable& table,
                                             std::span<const std::uint32_t> roots);

// Snapshot, walk and one record per process that can still be opened, in walk order. A failed
// snapshot gives no records. Runs on a worker thread; may throw on memory exhaustion.
std::vector<ProcessRecord> scan_process_tree(std::span<const std::uint32_t> roots);

}  // namespace tarnel
