#include "process_scan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace tarnel {
namespace {

using Ids = std::vector<std::uint32_t>;

// A table from (id, parent) pairs in snapshot order; names are irrelevant to the walk.
ProcessTable table_of(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> entries) {
  ProcessTable table;
  for (auto [id, parent] : entries) table.add(id, parent, std::to_string(id), 0);
  return table;
}

TEST(ProcessTable, FirstEntryOfARepeatedIdWinsButBothParentsListIt) {
  ProcessTable table;
  table.add(7, 1, "first", 0);
  table.add(7, 2, "second", 0);
  ASSERT_NE(table.find(7), nullptr);
  EXPECT_EQ(table.find(7)->parent_id, 1u);
  EXPECT_EQ(table.find(7)->name, "first");
  EXPECT_EQ(Ids(table.children(1).begin(), table.children(1).end()), Ids{7});
  EXPECT_EQ(Ids(table.children(2).begin(), table.children(2).end()), Ids{7});
  EXPECT_EQ(table.find(8), nullptr);
  EXPECT_TRUE(table.children(8).empty());
}

struct WalkCase {
  const char* name;
  Ids roots;
  Ids expected;
};

TEST(WalkProcessTree, BreadthFirstInSnapshotOrderEveryIdOnce) {
  // 1 ── 3 ── 6
  // │    └─── 4
  // └─── 2 ── 5
  // Snapshot order puts 3 before 2 and 6 before 4 under 3. 9 and 10 name each other as parent.
  const ProcessTable table =
      table_of({{3, 1}, {6, 3}, {2, 1}, {5, 2}, {4, 3}, {1, 0}, {9, 10}, {10, 9}, {0, 1}});
  const WalkCase cases[] = {
      {"whole tree", {1}, {1, 3, 2, 6, 4, 5}},
      {"subtree", {3}, {3, 6, 4}},
      {"leaf", {5}, {5}},
      {"root repeated", {1, 1}, {1, 3, 2, 6, 4, 5}},
      {"descendant after its ancestor", {1, 2}, {1, 3, 2, 6, 4, 5}},
      {"descendant first", {2, 1}, {2, 5, 1, 3, 6, 4}},
      {"unknown root is kept", {42, 3}, {42, 3, 6, 4}},
      {"root 0 is skipped", {0, 2}, {2, 5}},
      {"parent cycle", {9}, {9, 10}},
      {"no roots", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walk_process_tree(table, c.roots), c.expected) << c.name;
  }
}

// Parent ids are never updated and ids are reused: P (id 10) started A (11) and ended, and Q,
// started later, holds id 10 now. A child counts only when it is no older than its parent.
TEST(WalkProcessTree, ChildOlderThanItsParentIdsHolderIsNotItsChild) {
  struct Entry {
    std::uint32_t id, parent;
    std::optional<std::uint64_t> created;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    Ids roots;
    Ids expected;
  };
  const Case cases[] = {
      {"reused parent id", {{10, 1, 500}, {11, 10, 200}, {12, 11, 300}}, {10}, {10}},
      {"reused id, its own child kept",
       {{10, 1, 500}, {11, 10, 200}, {13, 10, 600}, {12, 11, 300}},
       {10},
       {10, 13}},
      {"the orphan's own tree still lists",
       {{10, 1, 500}, {11, 10, 200}, {12, 11, 300}},
       {11},
       {11, 12}},
      {"created in the same tick", {{10, 1, 500}, {11, 10, 500}}, {10}, {10, 11}},
      {"child's time unknown", {{10, 1, 500}, {11, 10, std::nullopt}}, {10}, {10}},
      {"parent's time unknown", {{10, 1, std::nullopt}, {11, 10, 600}}, {10}, {10}},
      {"parent missing from the snapshot", {{11, 10, 600}}, {10}, {10}},
      {"cycle through a reused id", {{9, 10, 100}, {10, 9, 200}}, {10}, {10}},
      {"cycle through a reused id, from the older", {{9, 10, 100}, {10, 9, 200}}, {9}, {9, 10}},
  };
  for (const auto& c : cases) {
    ProcessTable table;
    for (const auto& e : c.entries) table.add(e.id, e.parent, "p", e.created);
    EXPECT_EQ(walk_process_tree(table, c.roots), c.expected) << c.name;
  }
}

TEST(WalkProcessTree, AtMost4096IdsPerRootCountingTheRoot) {
  // Root 1 has 5000 children; root 2 has 10 children, one of which also hangs below root 1.
  ProcessTable table;
  table.add(1, 0, "root", 0);
  table.add(2, 0, "root", 0);
  for (std::uint32_t id = 100; id < 5100; ++id) table.add(id, 1, "child", 1);
  for (std::uint32_t id = 10000; id < 10010; ++id) table.add(id, 2, "other", 1);
  table.add(5099, 2, "late duplicate", 1);

  Ids ids = walk_process_tree(table, Ids{1, 2});
  ASSERT_EQ(ids.size(), kMaxIdsPerRoot + 1 + 11);
  EXPECT_EQ(ids[0], 1u);
  EXPECT_EQ(ids[kMaxIdsPerRoot - 1], 100u + kMaxIdsPerRoot - 2);
  // The cap is per root: root 2 starts afresh and also gets 5099, which root 1 never reached.
  EXPECT_EQ(ids[kMaxIdsPerRoot], 2u);
  EXPECT_EQ(ids.back(), 5099u);
}

TEST(MakeProcessRecord, DefaultsAndUnits) {
  ProcessTable table;
  table.add(5, 4, "node.exe", std::nullopt);
  table.add(6, 4, "", std::nullopt);

  ProcessRecord known = make_process_record(table, 5, {.cpu_ms = 1234});
  EXPECT_EQ(known.parent_id, 4u);
  EXPECT_EQ(known.name, "node.exe");
  EXPECT_EQ(known.cpu_ms, 1234u);

  ProcessRecord nameless = make_process_record(table, 6, {});
  EXPECT_EQ(nameless.parent_id, 4u);
  EXPECT_EQ(nameless.name, "<unknown>");

  ProcessRecord missing = make_process_record(table, 7, {});
  EXPECT_EQ(missing.id, 7u);
  EXPECT_EQ(missing.parent_id, 0u);
  EXPECT_EQ(missing.name, "<unknown>");

  // A name learnt when opening the process wins over the snapshot's, empty or not.
  EXPECT_EQ(make_process_record(table, 5, {.name = "node-real"}).name, "node-real");
  EXPECT_EQ(make_process_record(table, 6, {.name = "nameless-real"}).name, "nameless-real");

  const std::pair<std::uint64_t, std::uint64_t> mebibytes[] = {
      {1048575, 0}, {1048576, 1}, {3 * 1048576 - 1, 2}, {std::uint64_t{1} << 40, 1 << 20}};
  for (auto [bytes, mib] : mebibytes) {
    EXPECT_EQ(make_process_record(table, 5, {.working_set_bytes = bytes}).memory_mib, mib) << bytes;
  }
}

// The platform layer against the running system: this test process is in the snapshot, under its
// parent, and can be queried. Its executable's name is longer than the 15 bytes of a Linux command
// name, so a record named from the command name alone shows here.
TEST(ScanProcessTree, FindsThisProcess) {
  auto table = snapshot_process_table();
  ASSERT_TRUE(table) << table.error();
  const std::uint32_t self = current_process_id();
  const ProcessTable::Entry* entry = table->find(self);
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->name.starts_with("tarnel_proclist")) << entry->name;
  auto siblings = table->children(entry->parent_id);
  EXPECT_NE(std::find(siblings.begin(), siblings.end(), self), siblings.end());

  const Ids roots{self};
  auto records = scan_process_tree(roots);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].id, self);
  EXPECT_EQ(records[0].parent_id, entry->parent_id);
  EXPECT_NE(records[0].name.find("tarnel_proclist_unit_tests"), std::string::npos)
      << records[0].name;
  EXPECT_GT(records[0].memory_mib, 0u);
}

TEST(ScanProcessTree, ProcessThatCannotBeOpenedGivesNoRecord) {
  // Never a process id: above Linux's largest pid and not a multiple of 4 as Windows ids are.
  const Ids roots{4294967295u};
  EXPECT_FALSE(query_process_usage(roots[0], nullptr));
  EXPECT_TRUE(scan_process_tree(roots).empty());
}

}  // namespace
}  // namespace tarnel
