// The allocation layer under the interposed functions: padded sampled blocks, the
// probably-sampled test, and the debug deliverable's post-condition checks.

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "core/panics.h"
#include "memory/allocation.h"

using namespace kestrovin;
using memory::allocation::Allocation;

namespace {

constexpr size_t THRESHOLD = memory::allocation::SAMPLED_BLOCK_THRESHOLD;
const size_t PAGE = static_cast<size_t>(::getpagesize());

}  // namespace

// A sampled block has at least the threshold's usable bytes (and no more than the allocator's
// rounding beyond what was asked for), keeps the alignment asked for, and is probably sampled;
// plain blocks of the same requests are not.
TEST(SampledAllocation, PaddedToTheThreshold) {
  struct Case {
    const char* name;
    std::function<Allocation()> make;
    size_t at_least;
    size_t alignment;
  } cases[] = {
      {"malloc_sampled(100)", [] { return Allocation::malloc_sampled(100); }, THRESHOLD, 16},
      {"malloc_sampled(16383)", [] { return Allocation::malloc_sampled(16383); }, THRESHOLD, 16},
      {"malloc_sampled(20000)", [] { return Allocation::malloc_sampled(20000); }, 20000, 16},
      {"calloc_sampled(4, 1000)", [] { return Allocation::calloc_sampled(4, 1000); }, THRESHOLD, 16},
      {"calloc_sampled(4, 5000)", [] { return Allocation::calloc_sampled(4, 5000); }, 20000, 16},
      {"realloc_sampled(none, 100)", [] { return Allocation::realloc_sampled(Allocation(), 100); }, THRESHOLD, 16},
      {"aligned_alloc_sampled(4096, 100)", [] { return Allocation::aligned_alloc_sampled(4096, 100); }, THRESHOLD,
       4096},
      {"memalign_sampled(256, 100)", [] { return Allocation::memalign_sampled(256, 100); }, THRESHOLD, 256},
      {"valloc_sampled(100)", [] { return Allocation::valloc_sampled(100); }, THRESHOLD, PAGE},
      {"pvalloc_sampled(100)", [] { return Allocation::pvalloc_sampled(100); }, THRESHOLD, PAGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Allocation a = c.make();
    ASSERT_FALSE(a.is_none());
    EXPECT_GE(a.usable_size(), c.at_least);
    EXPECT_LT(a.usable_size(), c.at_least + 64) << "more than the request was padded";
    EXPECT_EQ(a.get_address() % c.alignment, 0u);
    EXPECT_TRUE(a.is_probably_sampled());
    a.free();
  }

  // calloc's small request becomes one zeroed block of the threshold, all of it zero.
  Allocation zeroed = Allocation::calloc_sampled(4, 1000);
  EXPECT_TRUE(zeroed.is_zeroed(THRESHOLD));
  zeroed.free();

  // Sampled posix_memalign pads too, and leaves the output alone when it fails.
  void* p = nullptr;
  ASSERT_EQ(memory::allocation::posix_memalign_sampled(&p, 512, 100), 0);
  EXPECT_GE(malloc_usable_size(p), THRESHOLD);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 512, 0u);
  free(p);
  void* untouched = &p;
  EXPECT_EQ(memory::allocation::posix_memalign_sampled(&untouched, 3, 100), EINVAL);
  EXPECT_EQ(untouched, &p);
}

// Blocks on both sides of the threshold. glibc hands out usable sizes of 8 modulo 16, and may
// give a few bytes more than asked when it reuses a free chunk, so a request just below the
// threshold can come back above it: the requests keep their distance.
TEST(SampledAllocation, ProbablySampledFromTheUsableSizeAlone) {
  struct Case {
    size_t request;
    bool probably_sampled;
  } cases[] = {{100, false}, {16000, false}, {THRESHOLD, true}, {1 << 20, true}};
  for (const auto& c : cases) {
    Allocation a = Allocation::malloc(c.request);
    EXPECT_EQ(a.is_probably_sampled(), c.probably_sampled)
        << c.request << " bytes requested, " << a.usable_size() << " usable";
    a.free();
  }
  Allocation none;
  EXPECT_FALSE(none.is_probably_sampled());
  EXPECT_EQ(none.get_address(), 0u);
  EXPECT_EQ(none.usable_size(), 0u);
  EXPECT_TRUE(Allocation::wrap(nullptr).is_none());
  none.free();  // nothing to free, nothing happens
}

TEST(SampledAllocation, FailuresGiveNone) {
  volatile size_t huge = SIZE_MAX / 2;
  EXPECT_TRUE(Allocation::malloc_sampled(huge).is_none());
  EXPECT_TRUE(Allocation::calloc_sampled(huge, 4).is_none());  // the product overflows
  EXPECT_TRUE(Allocation::aligned_alloc_sampled(64, huge).is_none());
  EXPECT_TRUE(Allocation::pvalloc_sampled(huge).is_none());
  Allocation old = Allocation::malloc(100);
  std::memset(old.as_ptr(), 7, 100);
  EXPECT_TRUE(Allocation::realloc_sampled(old, huge).is_none());
  EXPECT_EQ(static_cast<unsigned char*>(old.as_ptr())[99], 7) << "a failed realloc leaves the block";
  old.free();
}

// validate's write check touches exactly the first and last requested bytes and leaves them
// zero; is_zeroed reads every byte below 1,024 bytes and every 64th from there on.
TEST(AllocationChecks, ValidateAndIsZeroed) {
  Allocation a = Allocation::malloc(4096);
  auto* bytes = static_cast<unsigned char*>(a.as_ptr());
  auto fill = [&] { std::memset(bytes, 0xAA, 4096); };

  fill();
  EXPECT_TRUE(a.validate(0, false, true));
  EXPECT_EQ(bytes[0], 0xAA) << "a size of 0 writes nothing";

  fill();
  EXPECT_TRUE(a.validate(1, false, true));
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[1], 0xAA);

  fill();
  EXPECT_TRUE(a.validate(100, false, true));
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[99], 0);
  EXPECT_EQ(bytes[1], 0xAA);
  EXPECT_EQ(bytes[100], 0xAA);

  fill();
  EXPECT_TRUE(a.validate(100, false, false));
  EXPECT_EQ(bytes[0], 0xAA) << "no write check, no writes";

  EXPECT_FALSE(a.validate(a.usable_size() + 1, false, false)) << "asks for more than the block holds";
  EXPECT_FALSE(a.validate(100, true, false)) << "too small for a sampled block";
  Allocation none;
  EXPECT_TRUE(none.validate(SIZE_MAX, true, true));
  EXPECT_TRUE(none.is_zeroed(SIZE_MAX));

  std::memset(bytes, 0, 4096);
  bytes[1000] = 1;
  EXPECT_FALSE(a.is_zeroed(1001)) << "below 1,024 bytes every byte counts";
  EXPECT_TRUE(a.is_zeroed(1000));
  EXPECT_TRUE(a.is_zeroed(2048)) << "from 1,024 on only every 64th byte is read";
  bytes[1024] = 1;
  EXPECT_FALSE(a.is_zeroed(2048));
  a.free();
}

#ifdef KESTROVIN_DEBUG
// The messages name the operation and the first check that failed, in the order validate,
// is_zeroed, alignment.
TEST(AllocationChecks, PostConditionMessages) {
  using memory::allocation::Postconditions;
  Allocation small = Allocation::malloc(100);
  Allocation dirty = Allocation::malloc(64);
  std::memset(dirty.as_ptr(), 1, 64);
  // An address that is a multiple of 16 and not of 4096.
  Allocation misaligned = Allocation::malloc(64);
  Allocation spare;
  if (misaligned.get_address() % 4096 == 0) {
    spare = misaligned;
    misaligned = Allocation::malloc(64);
  }
  struct Case {
    Allocation block;
    Postconditions expected;
    std::string message;  // empty: every check passes
  } cases[] = {
      {small, {"malloc", 100}, ""},
      {small, {"malloc_sampled", 100, true}, "Post-condition of malloc_sampled violated: validate(100, true, true)"},
      {small, {"realloc", 5000, false, false}, "Post-condition of realloc violated: validate(5000, false, false)"},
      {dirty, {"calloc", 64, false, true, true}, "Post-condition of calloc violated: is_zeroed(64)"},
      {misaligned, {"aligned_alloc", 64, false, true, false, 4096},
       "Post-condition of aligned_alloc violated: address % 4096 == 0"},
      {misaligned, {"aligned_alloc_sampled", 64, true, true, false, 4096},
       "Post-condition of aligned_alloc_sampled violated: validate(64, true, true)"},
      {misaligned, {"aligned_alloc", 64, false, true, false, 0}, ""},
      {Allocation(), {"calloc_sampled", SIZE_MAX, true, true, true, 4096}, ""},
  };
  for (const auto& c : cases) {
    std::string message;
    try {
      memory::allocation::check_postconditions(c.block, c.expected);
    } catch (const Panic& p) {
      message = p.message();
    }
    EXPECT_EQ(message, c.message) << c.expected.operation;
  }
  small.free();
  dirty.free();
  misaligned.free();
  spare.free();
}
#endif
