/*
 * Tests RootList: which doubles count as process ids, that offers keep distinct ids in
 * first-offered order up to kMaxRoots, and that take_or falls back when nothing valid was offered.
 */
#include "root_list.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarnel {
namespace {

TEST(RootList, ProcessIdValidity) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The edges: 4294967295.0 is the largest accepted, while 4294967295.5 and 4294967296.0 fail, and
  // -0.0 fails the range check like 0.
  const std::pair<double, std::optional<std::uint32_t>> cases[] = {
      {1, 1u},
      {4242, 4242u},
      {4294967295.0, 4294967295u},
      {0, std::nullopt},
      {-0.0, std::nullopt},
      {-5, std::nullopt},
      {1.5, std::nullopt},
      {0.5, std::nullopt},
      {4294967295.5, std::nullopt},
      {4294967296.0, std::nullopt},
      {1e300, std::nullopt},
      {std::nan(""), std::nullopt},
      {kInf, std::nullopt},
      {-kInf, std::nullopt},
  };
  for (auto [value, expected] : cases) {
    EXPECT_EQ(RootList::process_id_from(value), expected) << value;
  }
}

TEST(RootList, DistinctIdsInFirstSeenOrderUpTo64) {
  RootList roots;
  roots.offer(30);
  roots.offer(0);
  roots.offer(10);
  roots.offer(30);
  roots.offer(20);
  // 0 is not an id and the second 30 is a repeat, so three ids remain.
  EXPECT_EQ(std::move(roots).take_or(99), (std::vector<std::uint32_t>{30, 10, 20}));

  RootList many;
  for (int i = 1; i <= 100; ++i) {
    many.offer(i);
    many.offer(i);  // repeats do not count towards the limit
    // full() turns true at the 64th distinct id; offers of 65 to 100 are then ignored.
    EXPECT_EQ(many.full(), i >= 64) << i;
  }
  auto ids = std::move(many).take_or(99);
  ASSERT_EQ(ids.size(), RootList::kMaxRoots);
  EXPECT_EQ(ids.front(), 1u);
  EXPECT_EQ(ids.back(), 64u);
}

TEST(RootList, NoValidIdFallsBack) {
  RootList roots;
  roots.offer(-1);
  roots.offer(std::nan(""));
  // -1 and NaN are both rejected, so only the fallback comes back.
  EXPECT_EQ(std::move(roots).take_or(99), (std::vector<std::uint32_t>{99}));
}

}  // namespace
}  // namespace tarnel
