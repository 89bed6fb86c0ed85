/*
 * Checks the range map, which holds values on half-open address ranges, and its Range type. remove
 * cuts every entry it overlaps and reports each cut value with the bytes taken. Entries outside
 * the cut, and the pieces left around it, keep their order. add ignores zero lengths. Both add and
 * remove clip an end past the top address instead of wrapping around.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "core/panics.h"
#include "memory/rangemap.h"

using kestrovin::memory::rangemap::Range;
using kestrovin::memory::rangemap::RangeMap;

namespace {

using Entries = std::vector<std::pair<Range, int>>;
using Removed = std::vector<std::pair<int, uintptr_t>>;

// One add call: start, length and the value stored on [start, start + length).
struct Add {
  uintptr_t start, length;
  int value;
};

// Adds in the given order; overlapping adds are kept as separate entries.
RangeMap<int> map_of(const std::vector<Add>& adds) {
  RangeMap<int> m;
  for (const auto& a : adds) m.add(a.start, a.length, a.value);
  return m;
}

}  // namespace

// Ranges are half-open: a cut that only touches an entry's start or end removes nothing. An entry
// cut strictly inside is split in two pieces that stay in its place.
TEST(RangeMapRemove, CutCasesAndEdges) {
  struct Case {
    const char* name;
    std::vector<Add> adds;
    uintptr_t start, length;
    Entries left;
    Removed removed;
  } cases[] = {
      {"no intersection", {{0x1000, 0x3000, 7}}, 0x8000, 0x1000, {{{0x1000, 0x4000}, 7}}, {}},
      {"cut covers the whole entry", {{0x1000, 0x3000, 7}}, 0x1000, 0x3000, {}, {{7, 0x3000}}},
      {"cut wider than the entry", {{0x1000, 0x3000, 7}}, 0x0, 0x10000, {}, {{7, 0x3000}}},
      {"cut covers the front", {{0x1000, 0x3000, 7}}, 0x1000, 0x1000, {{{0x2000, 0x4000}, 7}}, {{7, 4096}}},
      {"cut starts before and covers the front", {{0x1000, 0x3000, 7}}, 0x0, 0x2000, {{{0x2000, 0x4000}, 7}},
       {{7, 4096}}},
      {"cut covers the back and beyond", {{0x1000, 0x3000, 7}}, 0x3000, 0x2000, {{{0x1000, 0x3000}, 7}},
       {{7, 4096}}},
      {"cut strictly inside splits in order", {{0x1000, 0x3000, 7}}, 0x2000, 0x1000,
       {{{0x1000, 0x2000}, 7}, {{0x3000, 0x4000}, 7}}, {{7, 4096}}},
      {"touching the end address removes nothing", {{0x1000, 0x3000, 7}}, 0x4000, 0x1000,
       {{{0x1000, 0x4000}, 7}}, {}},
      {"touching the start address removes nothing", {{0x1000, 0x3000, 7}}, 0x0, 0x1000,
       {{{0x1000, 0x4000}, 7}}, {}},
      {"span over two adjacent entries", {{0x1000, 0x1000, 1}, {0x2000, 0x1000, 2}}, 0x1800, 0x1000,
       {{{0x1000, 0x1800}, 1}, {{0x2800, 0x3000}, 2}}, {{1, 0x800}, {2, 0x800}}},
      {"overlapping entries both report", {{0x1000, 0x2000, 1}, {0x2000, 0x2000, 2}}, 0x2000, 0x1000,
       {{{0x1000, 0x2000}, 1}, {{0x3000, 0x4000}, 2}}, {{1, 0x1000}, {2, 0x1000}}},
      {"untouched entries keep their place around split pieces",
       {{0x100000, 0x1000, 1}, {0x1000, 0x3000, 2}, {0x200000, 0x1000, 3}}, 0x2000, 0x1000,
       {{{0x100000, 0x101000}, 1}, {{0x1000, 0x2000}, 2}, {{0x3000, 0x4000}, 2}, {{0x200000, 0x201000}, 3}},
       {{2, 0x1000}}},
      {"zero length leaves the map", {{0x1000, 0x3000, 7}}, 0x1000, 0, {{{0x1000, 0x4000}, 7}}, {}},
      {"nothing recorded", {}, 0x1000, 0x1000, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = map_of(c.adds);
    // One (value, bytes) pair for each entry the cut overlaps, in entry order.
    EXPECT_EQ(m.remove(c.start, c.length), c.removed);
    EXPECT_EQ(m.entries(), c.left);
    uintptr_t left_size = 0;
    for (const auto& [r, v] : c.left) left_size += r.size();
    // The map's size is the sum of the sizes of the ranges left.
    EXPECT_EQ(m.size(), left_size);
  }
}

TEST(RangeMapAdd, ZeroLengthIgnoredAndSaturatingEnd) {
  RangeMap<int> m;
  m.add(0x1000, 0, 1);
  EXPECT_TRUE(m.entries().empty());

  constexpr uintptr_t top = std::numeric_limits<uintptr_t>::max();
  // top - 0x10 + 0x100 would overflow, so the end is clipped to top, leaving 0x10 bytes.
  m.add(top - 0x10, 0x100, 2);
  ASSERT_EQ(m.entries().size(), 1u);
  EXPECT_EQ(m.entries()[0].first, (Range{top - 0x10, top}));
  EXPECT_EQ(m.size(), 0x10u);
  // Removing near the top also saturates instead of wrapping around to low addresses.
  EXPECT_EQ(m.remove(top - 0x8, 0x100), (Removed{{2, 0x8}}));
  EXPECT_EQ(m.entries()[0].first, (Range{top - 0x10, top - 0x8}));
}

TEST(Range, IntersectionSizeAndZeroLength) {
  EXPECT_EQ((Range{0x10, 0x20}).intersection(Range{0x18, 0x30}), (Range{0x18, 0x20}));
  // Ranges that only touch have no intersection.
  EXPECT_EQ((Range{0x10, 0x20}).intersection(Range{0x20, 0x30}), std::nullopt);
  // A range whose end is below its start has size 0 rather than wrapping.
  EXPECT_EQ((Range{0x20, 0x10}).size(), 0u);
  try {
    Range::new_(0x1000, 0);
    FAIL() << "no panic";
  } catch (const kestrovin::Panic& p) {
    EXPECT_EQ(p.message(), "assertion failed: length > 0");
  }
}
