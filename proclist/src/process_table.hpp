#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

namespace tarnel {

// What the system reports about one open process; a field is 0 when its query failed.
struct ProcessUsage {
  std::uint64_t cpu_ms = 0;  // kernel plus user time
  std::uint64_t working_set_bytes = 0;
  // The executable's file name when opening the process tells it; it then replaces the snapshot's
  // name. Empty otherwise.
  std::string name = {};
};

// One system snapshot of the processes: who is whose parent and what each one runs. Built on a
// worker thread and read only by the scan that built it.
class ProcessTable {
 public:
  struct Entry {
    std::uint32_t parent_id = 0;
    std::string name;  // executable file name without folder, UTF-8; may be empty
    // When the process was created, in the platform's units; nothing when it could not be read.
    std::optional<std::uint64_t> created;
    // Set by a snapshot that reads the usage in the same step as the entry, so that opening the
    // process need not ask again; its name is then filled in when opening, unless already known.
    std::optional<ProcessUsage> usage;
  };

  // Records one snapshot entry. An id seen before keeps its first entry but is still listed under
  // the new parent, so the children lists follow the snapshot exactly.
  void add(std::uint32_t id, std::uint32_t parent_id, std::string name,
           std::optional<std::uint64_t> created, std::optional<ProcessUsage> usage = std::nullopt);

  const Entry* find(std::uint32_t id) const;
  // Ids that name `parent_id` as their parent, in snapshot order. A parent id is the creator's id
  // at creation and is never updated, while ids are reused: see is_child_of.
  std::span<const std::uint32_t> children(std::uint32_t parent_id) const;
  // Whether `child`, listed under `parent_id`, was started by the process that holds that id now:
  // it was created no earlier than that process. A child older than the id's holder was started by
  // an earlier holder of the id. Without both creation times the link is not taken.
  bool is_child_of(std::uint32_t child, std::uint32_t parent_id) const;

 private:
  std::unordered_map<std::uint32_t, Entry> entries_;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children_;
};

// Platform layer (process_table_win.cpp, process_table_posix.cpp).

// Takes one snapshot of all processes; entries with id 0 are left out. The error is a finished
// display text.
tl::expected<ProcessTable, std::string> snapshot_process_table();

// Opens the process for a limited query; nothing when it cannot be opened (gone, or access
// denied). `entry` is the snapshot's entry for `id`, null when the snapshot does not hold it.
std::optional<ProcessUsage> query_process_usage(std::uint32_t id, const ProcessTable::Entry* entry);

std::uint32_t current_process_id();

}  // namespace tarnel
