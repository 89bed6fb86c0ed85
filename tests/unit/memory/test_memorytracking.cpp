/*
 * Exercises the allocation tracker and its helpers, driving each one directly on a single thread
 * with fake function names and call stacks. Each AllocationTracker test registers call stacks with
 * get_callstack_id first, because the ids it returns are what add_allocation, add_anon_mmap and
 * remap_anon_mmap charge bytes to. The tests then read the totals and the per-id counters, and
 * combine call stacks into flamegraph data. Most tests end with validate, which cross-checks those
 * totals against each other. The last suite writes a real source file so Callstack::as_string can
 * read lines through the line cache.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

#include "core/panics.h"
#include "flamegraph/flamegraph.h"
#include "memory/memorytracking.h"
#include "python/linecache.h"
#include "python_env.h"

using namespace kestrovin::memory::memorytracking;
using kestrovin::flamegraph::CallstackCleaner;

namespace {

// Large blocks are kept in whole units of this size, so several expectations are written in it.
constexpr uint64_t MiB = 1024 * 1024;

// Names every function after its id; the display name differs from the file name so the tests
// see which one is used where.
class FakeReader final : public ReadFunctionLocations {
 public:
  // Maps a function id to its {function, file name, display file name}; an id missing from the map
  // makes at() throw.
  explicit FakeReader(std::map<uint64_t, std::array<std::string, 3>> names = {}) : names_(std::move(names)) {}
  std::tuple<std::string_view, std::string_view, std::string_view>
  get_function_and_filename_and_display_filename(FunctionId id) const override {
    const auto& n = names_.at(id.as_u64());
    return {n[0], n[1], n[2]};
  }

 private:
  std::map<uint64_t, std::array<std::string, 3>> names_;
};

struct FakeLocations {
  using Reader = FakeReader;
  // Copies keep this field, so a test can check which store an operation worked from.
  int generation = 0;  // tells a copy from the store it was made from
  // A plain copy: the tracker's store and the clone share nothing.
  FakeLocations cheap_clone() const { return *this; }
  // The reader knows no ids, so any name lookup through it throws; combined() reads only function
  // ids.
  FakeReader to_reader() && { return FakeReader(); }
};

// Returns each stack unchanged, so combined stacks are exactly the interned ones.
class KeepCleaner final : public CallstackCleaner {
 public:
  Callstack cleanup(const Callstack& c) const override { return c; }
};

Callstack stack(std::initializer_list<uint64_t> functions) {
  std::vector<CallSiteId> calls;
  for (uint64_t f : functions) calls.push_back(CallSiteId::new_(FunctionId::new_(f), LineNumberInfo::line_number(1)));
  return Callstack::from_vec(calls);
}

using Tracker = AllocationTracker<FakeLocations>;

std::map<uint64_t, uint64_t> usage(const kestrovin::util::PersistentVector<uint64_t>& v) {
  std::map<uint64_t, uint64_t> out;
  // Every counter is listed, including zeros, so the expectations show which ids exist and which
  // are empty.
  v.for_each([&](size_t i, uint64_t x) { out[i] = x; });
  return out;
}

// Byte counts per first function of each combined call stack.
std::map<uint64_t, uint64_t> combined(Tracker& t, bool peak) {
  KeepCleaner cleaner;
  // combine_callstacks returns a callable that does the work; it is run at once here.
  auto flamegraph = t.combine_callstacks(peak, cleaner)();
  std::map<uint64_t, uint64_t> out;
  // Keyed by the first function only; the tests give each stack a distinct first function so no
  // entry overwrites another.
  for (const auto& [callstack, bytes] : flamegraph.data()) out[callstack.calls.at(0).function.as_u64()] = bytes;
  return out;
}

constexpr ProcessUid P1{100}, P2{200};

}  // namespace

// Sizes below 2^31 are stored as they are. From 2^31 up, the high bit is set and the rest is the
// size in MiB, rounded to the nearest MiB: 2^31 + 524287 bytes stays 2048 MiB, while 2^31 + 524288
// rounds up to 2049.
TEST(Allocation, SizeCodes) {
  struct Case {
    uint64_t size, decoded;
    uint32_t code;
  } cases[] = {
      {0, 0, 0},
      {5, 5, 5},
      {(1ull << 31) - 1, (1ull << 31) - 1, 0x7FFFFFFF},
      {1ull << 31, 1ull << 31, 0x80000000u | 2048},
      {(1ull << 31) + 524'287, 1ull << 31, 0x80000000u | 2048},
      {(1ull << 31) + 524'288, (1ull << 31) + MiB, 0x80000000u | 2049},
      // The largest size the code holds, then sizes beyond it saturate instead of wrapping.
      {(1ull << 51) - (1ull << 19) - 1, 0x7FFFFFFFull << 20, 0xFFFFFFFFu},
      {(1ull << 51) - (1ull << 19), 0x7FFFFFFFull << 20, 0xFFFFFFFFu},
      {1ull << 60, 0x7FFFFFFFull << 20, 0xFFFFFFFFu},
      {UINT64_MAX, 0x7FFFFFFFull << 20, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto a = Allocation::new_(9, c.size);
    EXPECT_EQ(a.callstack_id, 9u);
    EXPECT_EQ(a.compressed_size, c.code);
    EXPECT_EQ(a.size(), c.decoded);
  }
  // Each record stays at eight bytes.
  static_assert(sizeof(Allocation) == 8);
}

// Ids start at 0 and count up in the order stacks are first seen. The callback runs only when a
// stack is new: four lookups here make three calls.
TEST(CallstackInterner, DenseIdsInOrderOfFirstSight) {
  CallstackInterner interner;
  int news = 0;
  auto on_new = [&] { ++news; };
  EXPECT_EQ(interner.get_or_insert_id(stack({1}), on_new), 0u);
  EXPECT_EQ(interner.get_or_insert_id(stack({1, 2}), on_new), 1u);
  const Callstack borrowed = stack({1});
  EXPECT_EQ(interner.get_or_insert_id(borrowed, on_new), 0u);
  // The empty stack is a stack like any other and gets its own id.
  EXPECT_EQ(interner.get_or_insert_id(Callstack(), on_new), 2u);
  EXPECT_EQ(news, 3);
  // Indexed by id, pointing at the interned stack.
  auto reverse = interner.get_reverse_map();
  ASSERT_EQ(reverse.size(), 3u);
  EXPECT_EQ(*reverse.at(1), stack({1, 2}));
  EXPECT_EQ(*reverse.at(2), Callstack());
}

TEST(AllocationTracker, SmallBlockRecordedAndRemoved) {
  Tracker t(FakeLocations{});
  auto id = t.get_callstack_id(stack({1}));
  t.add_allocation(P1, 0x1000, 5, id);
  EXPECT_EQ(t.get_current_allocated_bytes(), 5u);
  t.free_allocation(P1, 0x1000);
  EXPECT_EQ(t.get_current_allocated_bytes(), 0u);
  EXPECT_EQ(t.get_peak_allocated_bytes(), 5u);
  // Unknown blocks and unknown processes change nothing.
  t.free_allocation(P1, 0x1000);
  t.free_allocation(P2, 0x9999);
  EXPECT_EQ(t.get_current_allocated_bytes(), 0u);
  t.validate();
}

// A peak is replaced only by a larger total. The 4 MiB check leaves the 10 MiB snapshot, in which
// the second stack holds nothing.
TEST(AllocationTracker, PeakSnapshotKeepsTheCallstacksOfThePeak) {
  Tracker t(FakeLocations{});
  auto first = t.get_callstack_id(stack({1}));
  auto second = t.get_callstack_id(stack({2}));
  t.add_allocation(P1, 0x1000, 10 * MiB, first);
  t.free_allocation(P1, 0x1000);
  t.add_allocation(P1, 0x2000, 4 * MiB, second);
  t.check_if_new_peak();
  EXPECT_EQ(t.get_peak_allocated_bytes(), 10 * MiB);
  EXPECT_EQ(t.get_current_allocated_bytes(), 4 * MiB);
  EXPECT_EQ(usage(t.peak_memory_usage), (std::map<uint64_t, uint64_t>{{first, 10 * MiB}, {second, 0}}));
  EXPECT_EQ(combined(t, true), (std::map<uint64_t, uint64_t>{{1, 10 * MiB}}));
  EXPECT_EQ(combined(t, false), (std::map<uint64_t, uint64_t>{{2, 4 * MiB}}));
  t.validate();
}

// Adding alone records no peak; combining for the peak first records the current total as the
// peak.
TEST(AllocationTracker, PeakFoundByCombiningWithoutAnyRemoval) {
  Tracker t(FakeLocations{});
  auto id = t.get_callstack_id(stack({1}));
  t.add_allocation(P1, 0x1000, 10 * MiB, id);
  EXPECT_EQ(t.get_peak_allocated_bytes(), 0u);
  EXPECT_EQ(combined(t, true), (std::map<uint64_t, uint64_t>{{1, 10 * MiB}}));
  EXPECT_EQ(t.get_peak_allocated_bytes(), 10 * MiB);
}

TEST(AllocationTracker, RecordAtAnOccupiedAddressReplacesIt) {
  Tracker t(FakeLocations{});
  auto a = t.get_callstack_id(stack({1}));
  auto b = t.get_callstack_id(stack({2}));
  t.add_allocation(P1, 0x1000, 300, a);
  t.add_allocation(P1, 0x1000, 50, b);
  t.check_if_new_peak();
  EXPECT_EQ(t.get_current_allocated_bytes(), 50u);
  // Replacing frees the old block after it counted, so the total briefly reached 300.
  EXPECT_EQ(t.get_peak_allocated_bytes(), 300u);  // the old block was live until replaced
  EXPECT_EQ(usage(t.current_memory_usage), (std::map<uint64_t, uint64_t>{{a, 0}, {b, 50}}));
  t.free_allocation(P1, 0x1000);
  EXPECT_EQ(t.get_current_allocated_bytes(), 0u);
  EXPECT_EQ(usage(t.current_memory_usage), (std::map<uint64_t, uint64_t>{{a, 0}, {b, 0}}));
  t.validate();
}

TEST(AllocationTracker, ProcessesKeepSeparateRecords) {
  Tracker t(FakeLocations{});
  auto a = t.get_callstack_id(stack({1}));
  auto b = t.get_callstack_id(stack({2}));
  t.add_allocation(P1, 0x1000, 100, a);
  t.add_allocation(P2, 0x1000, 7, b);
  t.add_anon_mmap(P1, 0x10000, 0x1000, a);
  // 100 + 7 bytes of blocks plus one 0x1000 page mapping.
  EXPECT_EQ(t.get_current_allocated_bytes(), 107u + 0x1000);
  t.free_allocation(P2, 0x1000);
  t.free_anon_mmap(P2, 0x10000, 0x1000);  // another process's mapping at that address: untouched
  EXPECT_EQ(usage(t.current_memory_usage), (std::map<uint64_t, uint64_t>{{a, 100 + 0x1000}, {b, 0}}));
  t.validate();
}

// An ended process's blocks and mappings leave the current totals; the peak they were part of
// stays, with its call stacks, and every other process keeps its records.
TEST(AllocationTracker, ForgettingAProcessKeepsThePeakAndTheOtherProcesses) {
  Tracker t(FakeLocations{});
  auto a = t.get_callstack_id(stack({1}));
  auto b = t.get_callstack_id(stack({2}));
  // 2^31 + 5 is stored as 2048 MiB, so the peak shows 2^31 for it rather than the exact size.
  constexpr uint64_t LARGE = (uint64_t{1} << 31) + 5;  // kept in whole MiB: removed as it was added
  t.add_allocation(P1, 0x1000, 100, a);
  t.add_anon_mmap(P1, 0x10000, 0x1000, a);
  t.add_allocation(P2, 0x1000, 7, b);
  t.add_allocation(P2, 0x2000, LARGE, a);
  t.add_anon_mmap(P2, 0x10000, 0x3000, b);
  // Taken before any removal, so this is the total the peak must keep.
  const uint64_t all = t.get_current_allocated_bytes();
  // P2's mapping 0x10000..0x13000 loses its middle page and is left as two pieces.
  t.free_anon_mmap(P2, 0x11000, 0x1000);  // a mapping cut in two is forgotten whole

  t.forget_process(P2);
  EXPECT_EQ(t.get_peak_allocated_bytes(), all);
  EXPECT_EQ(t.get_current_allocated_bytes(), 100u + 0x1000);
  EXPECT_EQ(usage(t.current_memory_usage), (std::map<uint64_t, uint64_t>{{a, 100 + 0x1000}, {b, 0}}));
  // Stack 1 (function 1) holds P1's 100 + 0x1000 plus P2's rounded large block. Stack 2 holds P2's
  // 7 bytes and its whole 0x3000 mapping from before the cut.
  EXPECT_EQ(combined(t, true), (std::map<uint64_t, uint64_t>{{1, 100 + 0x1000 + (uint64_t{1} << 31)}, {2, 7 + 0x3000}}));
  t.validate();

  // Its late removals find nothing; forgetting it again, or a process never seen, changes nothing.
  t.free_allocation(P2, 0x1000);
  t.free_anon_mmap(P2, 0x10000, 0x3000);
  t.forget_process(P2);
  t.forget_process(ProcessUid{999});
  EXPECT_EQ(t.get_current_allocated_bytes(), 100u + 0x1000);
  t.free_allocation(P1, 0x1000);
  t.free_anon_mmap(P1, 0x10000, 0x1000);
  EXPECT_EQ(t.get_current_allocated_bytes(), 0u);
  t.check_if_new_peak();
  t.validate();
}

// Only the overlap with the freed range is taken off, so 0x2000 of a's 0x4000 mapping is left.
TEST(AllocationTracker, PartialUnmappingSubtractsTheCoveredBytes) {
  Tracker t(FakeLocations{});
  auto a = t.get_callstack_id(stack({1}));
  auto b = t.get_callstack_id(stack({2}));
  t.add_anon_mmap(P1, 0x100000, 0x4000, a);
  t.add_anon_mmap(P1, 0x200000, 0x2000, b);
  // A zero-length mapping adds no bytes.
  t.add_anon_mmap(P1, 0x300000, 0, b);  // nothing
  t.free_anon_mmap(P1, 0x102000, 0x2000);
  EXPECT_EQ(usage(t.current_memory_usage), (std::map<uint64_t, uint64_t>{{a, 0x2000}, {b, 0x2000}}));
  EXPECT_EQ(t.get_current_allocated_bytes(), 0x4000u);
  EXPECT_EQ(t.get_peak_allocated_bytes(), 0x6000u);
  // One wide unmapping clears every mapping it covers.
  t.free_anon_mmap(P1, 0x0, 0x1000000);
  EXPECT_EQ(t.get_current_allocated_bytes(), 0u);
  t.validate();
}

// mremap: the old range goes as an unmapping would; the new range is charged to the remapping
// call stack (b) only when the old range covered recorded mappings; whatever was recorded where
// the new range lies goes first.
TEST(AllocationTracker, RemappedRanges) {
  // An address and a size, which the cases use for both the old and the new range.
  struct Range {
    uint64_t address, size;
  };
  struct Case {
    const char* name;
    std::vector<Range> recorded_a;  // recorded before the remap, on call stack a
    Range old_range, new_range;
    bool known_callstack;
    uint64_t a_after, b_after;
    uint64_t peak_before;  // the peak the remap's own check records
  } cases[] = {
      {"grown in place", {{0x100000, 0x4000}}, {0x100000, 0x4000}, {0x100000, 0x8000}, true, 0, 0x8000, 0x4000},
      {"shrunk in place", {{0x100000, 0x4000}}, {0x100000, 0x4000}, {0x100000, 0x1000}, true, 0, 0x1000, 0x4000},
      {"moved", {{0x100000, 0x4000}}, {0x100000, 0x4000}, {0x900000, 0x6000}, true, 0, 0x6000, 0x4000},
      {"part of a recorded mapping moved", {{0x100000, 0x4000}}, {0x101000, 0x1000}, {0x900000, 0x2000}, true, 0x3000,
       0x2000, 0x4000},
      {"never recorded (a file mapping)", {{0x500000, 0x1000}}, {0x100000, 0x4000}, {0x900000, 0x8000}, true, 0x1000, 0,
       0x1000},
      {"moved over a recorded range, which the kernel replaced", {{0x100000, 0x4000}, {0x900000, 0x2000}},
       {0x100000, 0x4000}, {0x8ff000, 0x2000}, true, 0x1000, 0x2000, 0x6000},
      {"call stack never registered", {{0x100000, 0x4000}}, {0x100000, 0x4000}, {0x900000, 0x8000}, false, 0, 0,
       0x4000},
  };
  // Worked case "moved over a recorded range": the peak of 0x4000 + 0x2000 is recorded first. The
  // new range 0x8ff000..0x901000 then takes 0x1000 from a's second mapping, leaving 0x1000 of a,
  // and charges 0x2000 to b.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tracker t(FakeLocations{});
    auto a = t.get_callstack_id(stack({1}));
    auto b = t.get_callstack_id(stack({2}));
    for (const auto& r : c.recorded_a) t.add_anon_mmap(P1, r.address, r.size, a);
    // The same range in P2 stays charged to a, which is why every a expectation adds its size.
    t.add_anon_mmap(P2, c.old_range.address, c.old_range.size, a);  // another process: untouched
    const uint64_t other_process = c.old_range.size;
    t.remap_anon_mmap(P1, c.old_range.address, c.old_range.size, c.new_range.address, c.new_range.size,
                      c.known_callstack ? std::optional<uint32_t>(b) : std::nullopt);
    EXPECT_EQ(usage(t.current_memory_usage), (std::map<uint64_t, uint64_t>{{a, c.a_after + other_process}, {b, c.b_after}}));
    // The remap checks for a peak before changing anything, so the peak is the total before the
    // remap.
    EXPECT_EQ(t.get_peak_allocated_bytes(), c.peak_before + other_process);
    t.check_if_new_peak();
    t.validate();
    // The old range holds nothing any more; the new one is what an unmapping now removes.
    t.free_anon_mmap(P1, c.new_range.address, c.new_range.size);
    EXPECT_EQ(usage(t.current_memory_usage).at(b), 0u);
  }
}

// Counters drop to zero, but interned ids stay: stack {2} is still b, and a new stack gets the
// next id, 2.
TEST(AllocationTracker, ResetForgetsMemoryButKeepsIds) {
  Tracker t(FakeLocations{});
  auto a = t.get_callstack_id(stack({1}));
  auto b = t.get_callstack_id(stack({2}));
  t.add_allocation(P1, 0x1000, 100, a);
  t.add_anon_mmap(P1, 0x10000, 0x1000, b);
  t.check_if_new_peak();
  t.reset();
  EXPECT_EQ(t.get_current_allocated_bytes(), 0u);
  EXPECT_EQ(t.get_peak_allocated_bytes(), 0u);
  EXPECT_TRUE(combined(t, true).empty());
  EXPECT_EQ(usage(t.current_memory_usage), (std::map<uint64_t, uint64_t>{{a, 0}, {b, 0}}));
  EXPECT_EQ(t.get_callstack_id(stack({2})), b);
  EXPECT_EQ(t.get_callstack_id(stack({3})), 2u);
  // Blocks recorded before the reset are gone for good.
  t.free_allocation(P1, 0x1000);
  t.free_anon_mmap(P1, 0x10000, 0x1000);
  t.add_allocation(P1, 0x2000, 9, b);
  EXPECT_EQ(t.get_current_allocated_bytes(), 9u);
  t.check_if_new_peak();
  t.validate();
}

// Id 0 was never handed out by get_callstack_id; the add panics and leaves the total as it was.
TEST(AllocationTracker, UnknownCallstackIdIsAnInternalError) {
  Tracker t(FakeLocations{});
  EXPECT_THROW(t.add_allocation(P1, 0x1000, 1, 0), kestrovin::Panic);
  EXPECT_EQ(t.get_current_allocated_bytes(), 0u);
}

// The callable works from its own clone of the store, so running it leaves the tracker's store at
// generation 2. With nothing recorded, the result is empty.
TEST(AllocationTracker, CombineCopiesTheStore) {
  Tracker t(FakeLocations{});
  t.functions.generation = 1;
  KeepCleaner cleaner;
  auto callable = t.combine_callstacks(false, cleaner);
  t.functions.generation = 2;
  auto result = std::move(callable)();
  EXPECT_TRUE(result.data().empty());
  EXPECT_EQ(t.functions.generation, 2);
}

#ifdef KESTROVIN_DEBUG
// Debug builds only. Each case starts from 50 bytes in a block plus 40 in a mapping (90 in all,
// peak 90), breaks one invariant, and expects validate to report that check. The checks run in a
// fixed order, and each earlier check still passes for the later cases.
TEST(AllocationTracker, ValidateNamesTheFirstBrokenInvariant) {
  struct Case {
    const char* name;
    void (*corrupt)(Tracker&);
    const char* message;
  } cases[] = {
      {"current above peak", [](Tracker& t) { t.current_allocated_bytes += 1; },
       "assertion failed: self.peak_allocated_bytes >= self.current_allocated_bytes"},
      {"records disagree with the total",
       [](Tracker& t) {
         // The records still sum to 90 while the total says 80. The total is still at or below the
         // peak, so this check is the first to fail.
         t.current_allocated_bytes -= 10;
       },
       "90 != 80"},
      {"counters disagree with the total",
       [](Tracker& t) {
         // Id 0's counter goes from 90 to 1, while the records and the total still agree.
         t.current_memory_usage.set(0, 1);
       },
       "assertion failed: sum(self.current_memory_usage) == self.current_allocated_bytes"},
      {"peak counters disagree with the peak", [](Tracker& t) { t.peak_allocated_bytes += 1; },
       "assertion failed: sum(self.peak_memory_usage) == self.peak_allocated_bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tracker t(FakeLocations{});
    auto id = t.get_callstack_id(stack({1}));
    t.add_allocation(P1, 0x1000, 50, id);
    t.add_anon_mmap(P1, 0x5000, 40, id);
    t.check_if_new_peak();
    t.validate();
    c.corrupt(t);
    try {
      t.validate();
      ADD_FAILURE() << "no panic";
    } catch (const kestrovin::Panic& p) {
      EXPECT_EQ(p.message(), c.message);
    }
  }
}
#endif

// Source lines come from real files through the interpreter's line cache.
class AsString : public ::testing::Test {
 protected:
  // Runs once for the suite, before any test reads files through the interpreter's line cache.
  static void SetUpTestSuite() { kestrovin::testing::ensure_python(); }
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in this buffer, so it must be a writable array.
    char dir_template[] = "/tmp/kestrovin-as-string-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    path_ = dir_ + "/mod.py";
    std::ofstream(path_) << "def f():\n"
                            "    x = 1; y = 2   \n"
                            "\tif x:\treturn y\n"
                            "\n";
  }
  void TearDown() override {
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_, path_;
};

TEST_F(AsString, PlainAndPostProcessedForms) {
  // Function 1's display name differs from its file name; function 2 shows its path.
  FakeReader reader({{1, {"outer", path_, "Cell [3]"}}, {2, {"inner", path_, path_}}});
  kestrovin::python::linecache::LineCacher linecache;
  auto site = [](uint64_t f, uint32_t line) {
    return CallSiteId::new_(FunctionId::new_(f), LineNumberInfo::line_number(line));
  };
  // In the expectations, every blank kept from a source line appears as this string.
  const std::string blank = "\u12E4";
  auto blanks = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += blank;
    return s;
  };
  struct Case {
    const char* name;
    Callstack callstack;
    bool post;
    std::string expected;
  } cases[] = {
      {"empty, plain", Callstack(), false, "[No Python stack]"},
      {"empty, post-processed", Callstack(), true, "[No Python stack]"},
      {"plain uses the display name", Callstack::from_vec({site(1, 2), site(2, 3)}), false,
       "Cell [3]:2 (outer)/" + path_ + ":3 (inner)"},
      {"blanks, \";\" and trailing blanks", Callstack::from_vec({site(1, 2)}), true,
       "Cell [3]:2 (outer);\u2800" + blanks(4) + "x" + blank + "=" + blank + "1\uFF1B" + blank + "y" + blank + "=" +
           blank + "2"},
      {"tabs are eight blanks", Callstack::from_vec({site(2, 3)}), true,
       path_ + ":3 (inner);\u2800" + blanks(8) + "if" + blank + "x:" + blanks(8) + "return" + blank + "y"},
      {"empty source line, joined", Callstack::from_vec({site(2, 4), site(1, 0)}), true,
       path_ + ":4 (inner);\u2800/Cell [3]:0 (outer);\u2800"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.callstack.as_string(c.post, reader, "/", linecache), c.expected);
  }
}

// A frame that has only a bytecode index cannot be turned into a line, and as_string panics.
TEST_F(AsString, UnresolvedBytecodeIndexIsAnInternalError) {
  FakeReader reader({{1, {"f", path_, path_}}});
  kestrovin::python::linecache::LineCacher linecache;
  auto c = Callstack::from_vec({CallSiteId::new_(FunctionId::new_(1), LineNumberInfo::bytecode_index(4))});
  EXPECT_THROW(c.as_string(false, reader, ";", linecache), kestrovin::Panic);
}
