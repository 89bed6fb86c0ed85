// The interposed allocation and mapping functions, called for real (the test binary links the
// profiler, so its own malloc and mmap are the interposed ones), with the state-thread handle
// sending into a queue that the test reads.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/configuration.h"
#include "core/panics.h"
#include "core/thread_state.h"
#include "forked.h"
#include "memory/allocation.h"
#include "memory/api.h"

// The tests name blocks in their expectations after freeing or reallocating them, and use the
// old block after a realloc that failed (which leaves it valid).
#pragma GCC diagnostic ignored "-Wuse-after-free"

using namespace kestrovin;
using memory::api::TrackingCommandEnum;
namespace ts = memory::thread_state;

namespace {

constexpr size_t MiB = 1 << 20;
constexpr size_t THRESHOLD = memory::allocation::SAMPLED_BLOCK_THRESHOLD;
// Beyond what glibc will ever hand out, whatever the overcommit policy (volatile: the compiler
// would warn about the calls that ask for it).
volatile size_t HUGE_SIZE = SIZE_MAX / 2;

std::string hex(const void* p) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%#lx", reinterpret_cast<unsigned long>(p));
  return buffer;
}

// The reports as the test expects them, in queue order.
std::string add(const void* p, uint64_t weight) { return "add " + hex(p) + " " + std::to_string(weight); }
std::string remove(const void* p) { return "remove " + hex(p); }
std::string add_mmap(const void* p, uint64_t length) { return "add_mmap " + hex(p) + " " + std::to_string(length); }
std::string remove_mmap(const void* p, uint64_t length) {
  return "remove_mmap " + hex(p) + " " + std::to_string(length);
}
std::string remap(const void* from, uint64_t old_size, const void* to, uint64_t new_size) {
  return "remap " + hex(from) + " " + std::to_string(old_size) + " " + hex(to) + " " + std::to_string(new_size);
}

std::string text(const TrackingCommandEnum& command) {
  auto p = [](uint64_t a) { return reinterpret_cast<const void*>(a); };
  if (auto* c = command.get_if<memory::api::AddAllocationCommand>()) return add(p(c->address), c->size);
  if (auto* c = command.get_if<memory::api::RemoveAllocationCommand>()) return remove(p(c->address));
  if (auto* c = command.get_if<memory::api::AddMmapCommand>()) return add_mmap(p(c->address), c->size);
  if (auto* c = command.get_if<memory::api::RemoveMmapCommand>()) return remove_mmap(p(c->address), c->size);
  if (auto* c = command.get_if<memory::api::RemapMmapCommand>())
    return remap(p(c->old_address), c->old_size, p(c->new_address), c->new_size);
  return "";  // registrations
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out = "[";
  for (const auto& l : lines) out += (out.size() > 1 ? ", " : "") + l;
  return out + "]";
}

// Inside a forked child: the handle started in its child-process form, so every command lands
// in the local queue read here; the calling thread tracks. Everything the test does besides the
// calls under test runs under a no-tracking guard, so that only those calls report.
class Tracked {
 public:
  Tracked() {
    auto guard = ts::prevent_tracking();
    ::setenv("__KESTROVIN_IPC_DIRECTORY", "/nonexistent/kestrovin-test", 1);
    const auto& config = *configuration::CONFIGURATION;
    memory::api::UPDATE_STATE->start_thread(config);
    queue_.emplace(memory::api::CHILD_QUEUE->receiver);
  }

  // Tracking on for this thread, with its unsampled byte count at `unsampled`: the next
  // allocation of n bytes is sampled, with weight n + unsampled, when that reaches 1 MiB.
  void track(uint64_t unsampled = 0) {
    if (!enabled_) {
      ts::reinitialize_THREAD_STATE();
      ts::enable_tracking_on_thread_start();
      enabled_ = true;
    }
    (void)ts::should_sample_allocation(ts::SAMPLING_BYTES);
    if (unsampled > 0) (void)ts::should_sample_allocation(unsampled);
  }

  // Compares what was queued since the last check with `expected`; records a mismatch. Use
  // through REPORTS, which builds the expectation where nothing tracks.
  void expect(const std::string& what, const std::vector<std::string>& expected) {
    auto guard = ts::prevent_tracking();
    std::vector<std::string> got;
    while (auto command = queue_->try_recv()) {
      if (auto line = text(*command); !line.empty()) got.push_back(line);
    }
    if (got != expected) failures += what + ": expected " + joined(expected) + ", got " + joined(got) + "\n";
  }

  void check(bool ok, const std::string& what) {
    auto guard = ts::prevent_tracking();
    if (!ok) failures += what + "\n";
  }

  std::string failures;

 private:
  std::optional<util::Receiver<TrackingCommandEnum>> queue_;
  bool enabled_ = false;
};

// The expectation (and its texts) is built under a no-tracking guard: only the calls under test
// may report.
#define REPORTS(t, what, ...)                                                          \
  do {                                                                                 \
    auto reports_guard_ = ts::prevent_tracking();                                      \
    (t).expect(what, [&]() -> std::vector<std::string> { return __VA_ARGS__; }());    \
  } while (0)
#define CHECK(t, ok, what)                        \
  do {                                            \
    const bool check_ok_ = (ok);                  \
    auto check_guard_ = ts::prevent_tracking();   \
    (t).check(check_ok_, what);                   \
  } while (0)

void expect_clean(const kestrovin::testing::ChildOutcome& outcome) {
  EXPECT_EQ(outcome.status, 0) << outcome.stderr_text;
  EXPECT_EQ(outcome.failures, "");
  EXPECT_EQ(outcome.stderr_text.find("panicked"), std::string::npos) << outcome.stderr_text;
}

using Allocate = void* (*)(size_t size);

struct AllocationFunction {
  const char* name;
  Allocate allocate;
  size_t alignment;
};

const AllocationFunction ALLOCATION_FUNCTIONS[] = {
    {"malloc", [](size_t n) { return std::malloc(n); }, 1},
    {"calloc", [](size_t n) { return std::calloc(1, n); }, 1},
    {"realloc(NULL)", [](size_t n) { return std::realloc(nullptr, n); }, 1},
    {"aligned_alloc", [](size_t n) { return std::aligned_alloc(256, n); }, 256},
    {"posix_memalign",
     [](size_t n) {
       void* p = nullptr;
       return posix_memalign(&p, 512, n) == 0 ? p : nullptr;
     },
     512},
    {"memalign", [](size_t n) { return memalign(1024, n); }, 1024},
    {"valloc", [](size_t n) { return valloc(n); }, 4096},
    {"pvalloc", [](size_t n) { return pvalloc(n); }, 4096},
};

}  // namespace

// Every allocation function samples by the same rule: a sampled block is padded to the
// threshold and reported with the weight of the bytes it stands for; its free reports its
// removal; an unsampled one reports nothing.
TEST(InterposedAllocation, SampledAndUnsampledBlocks) {
  expect_clean(kestrovin::testing::in_child([] {
    Tracked t;
    for (const auto& f : ALLOCATION_FUNCTIONS) {
      const std::string name = f.name;
      // Alone worth a sample.
      t.track();
      void* big = f.allocate(2 * MiB);
      REPORTS(t, (name + " of 2 MiB").c_str(), {add(big, 2 * MiB)});
      CHECK(t, reinterpret_cast<uintptr_t>(big) % f.alignment == 0, name + ": alignment");
      std::free(big);
      REPORTS(t, (name + " of 2 MiB freed").c_str(), {remove(big)});

      // Small, but it takes the thread's count to 1 MiB: sampled for all of it, padded.
      t.track(MiB - 100);
      void* small = f.allocate(100);
      REPORTS(t, (name + " of 100 bytes, sampled").c_str(), {add(small, MiB)});
      CHECK(t, malloc_usable_size(small) >= THRESHOLD, name + ": a sampled block is padded");
      CHECK(t, reinterpret_cast<uintptr_t>(small) % f.alignment == 0, name + ": padded block's alignment");
      std::free(small);
      REPORTS(t, (name + " of 100 bytes, sampled, freed").c_str(), {remove(small)});

      // Not sampled: nothing, also not when freed (it is too small to have been sampled).
      t.track(MiB - 101);
      void* unsampled = f.allocate(100);
      std::free(unsampled);
      REPORTS(t, (name + " unsampled").c_str(), {});
    }
    return t.failures;
  }));
}

// A sampled call that fails is not memory in use: the program gets its failure and nothing is
// reported (before, the tracker recorded the weight at address 0 and never removed it).
TEST(InterposedAllocation, FailedSampledAllocationsReportNothing) {
  expect_clean(kestrovin::testing::in_child([] {
    Tracked t;
    for (const auto& f : ALLOCATION_FUNCTIONS) {
      t.track();
      void* p = f.allocate(HUGE_SIZE);
      CHECK(t, p == nullptr, std::string(f.name) + " of a huge size succeeded");
      REPORTS(t, f.name, {});
    }
    t.track();
    void* p = std::calloc(HUGE_SIZE, 4);  // nmemb × size overflows: sampled, then refused by calloc
    CHECK(t, p == nullptr, "overflowing calloc succeeded");
    REPORTS(t, "overflowing calloc", {});
    return t.failures;
  }));
}

// calloc(4, 1000) sampled becomes one zeroed element of the threshold; a large one keeps the
// caller's arguments.
TEST(InterposedAllocation, SampledCallocIsOnePaddedZeroedBlock) {
  expect_clean(kestrovin::testing::in_child([] {
    Tracked t;
    t.track(MiB - 4000);
    auto* small = static_cast<unsigned char*>(std::calloc(4, 1000));
    REPORTS(t, "calloc(4, 1000)", {add(small, MiB)});
    CHECK(t, malloc_usable_size(small) >= THRESHOLD, "padded");
    bool zero = true;
    for (size_t i = 0; i < THRESHOLD; ++i) zero = zero && small[i] == 0;
    CHECK(t, zero, "the whole padded block is zeroed");
    std::free(small);
    REPORTS(t, "calloc(4, 1000) freed", {remove(small)});
    t.track(MiB - 20000);
    void* large = std::calloc(4, 5000);
    REPORTS(t, "calloc(4, 5000)", {add(large, MiB)});
    CHECK(t, malloc_usable_size(large) >= 20000 && malloc_usable_size(large) < 20000 + 64, "4 × 5000 bytes");
    std::free(large);
    REPORTS(t, "calloc(4, 5000) freed", {remove(large)});
    return t.failures;
  }));
}

// realloc: the old block's removal when it may have been sampled, the new block's addition when
// this call is sampled, and nothing about an old block that a failed call left in place.
TEST(InterposedAllocation, Realloc) {
  enum class Old { SmallUnsampled, BigUnsampled, Sampled };
  struct Case {
    const char* name;
    Old old;
    size_t new_size;
    uint64_t unsampled;  // the thread's count before the call
    bool removal, addition, fails;
  } cases[] = {
      {"small to small", Old::SmallUnsampled, 200, 0, false, false, false},
      {"small to a sampled size", Old::SmallUnsampled, 2 * MiB, 0, false, true, false},
      {"unsampled large block grown", Old::BigUnsampled, 40000, 0, true, false, false},
      {"sampled block grown, sampled again", Old::Sampled, 3 * MiB, 0, true, true, false},
      {"sampled block shrunk, not sampled", Old::Sampled, 100, 0, true, false, false},
      {"sampled block shrunk, sampled (padded)", Old::Sampled, 100, MiB - 100, true, true, false},
      {"sampled block resized to 0 (freed)", Old::Sampled, 0, 0, true, false, false},
      {"sampled block fails to grow", Old::Sampled, HUGE_SIZE, 0, false, false, true},
      {"unsampled large block fails to grow", Old::BigUnsampled, HUGE_SIZE, 0, false, false, true},
  };
  expect_clean(kestrovin::testing::in_child([&] {
    Tracked t;
    for (const auto& c : cases) {
      void* old;
      if (c.old == Old::Sampled) {
        t.track();
        old = std::malloc(MiB);
      } else {
        auto guard = ts::prevent_tracking();  // made where nothing tracks: never sampled
        old = std::malloc(c.old == Old::BigUnsampled ? 30000 : 100);
      }
      std::memset(old, 0x5a, 100);
      REPORTS(t, c.name, c.old == Old::Sampled ? std::vector<std::string>{add(old, MiB)} : std::vector<std::string>{});

      t.track(c.unsampled);
      void* result = std::realloc(old, c.new_size);
      auto expected = [&] {
        std::vector<std::string> e;
        if (c.removal) e.push_back(remove(old));
        if (c.addition) e.push_back(add(result, c.new_size + c.unsampled));
        return e;
      };
      REPORTS(t, c.name, expected());
      if (c.fails || c.new_size == 0) {
        CHECK(t, result == nullptr, std::string(c.name) + ": the call should give null");
      } else {
        CHECK(t, result != nullptr && static_cast<unsigned char*>(result)[99] == 0x5a,
                std::string(c.name) + ": contents kept");
        if (c.addition) CHECK(t, malloc_usable_size(result) >= THRESHOLD, std::string(c.name) + ": padded");
      }
      if (c.fails) {
        // The old block is still valid; its free still reports it if it may be sampled.
        CHECK(t, static_cast<unsigned char*>(old)[99] == 0x5a, std::string(c.name) + ": old block intact");
        t.track();
        std::free(old);
        REPORTS(t, c.name, c.old == Old::SmallUnsampled ? std::vector<std::string>{} : std::vector<std::string>{remove(old)});
      } else if (result != nullptr) {
        auto guard = ts::prevent_tracking();
        std::free(result);
      }
    }
    return t.failures;
  }));
}

TEST(InterposedAllocation, FreeOfNullAndUntrackedFrees) {
  expect_clean(kestrovin::testing::in_child([] {
    Tracked t;
    t.track();
    std::free(nullptr);
    REPORTS(t, "free(NULL)", {});
    void* sampled = std::malloc(MiB);
    REPORTS(t, "sampled", {add(sampled, MiB)});
    {
      // A sampled block freed where nothing tracks is not reported (it stays recorded).
      auto guard = ts::prevent_tracking();
      std::free(sampled);
    }
    REPORTS(t, "freed under a guard", {});
    return t.failures;
  }));
}

// Mappings are not sampled: every anonymous mapping and every unmapping is reported, a file
// mapping only when it goes; a fixed mapping replaces what it covers; mremap is one report, made
// only when it succeeded.
TEST(InterposedMapping, MapUnmapRemap) {
  expect_clean(kestrovin::testing::in_child([] {
    Tracked t;
    t.track();
    const size_t page = static_cast<size_t>(::getpagesize());
    const int rw = PROT_READ | PROT_WRITE;
    const int anon = MAP_PRIVATE | MAP_ANONYMOUS;

    void* a = ::mmap(nullptr, 5 * page, rw, anon, -1, 0);
    REPORTS(t, "anonymous mapping", {add_mmap(a, 5 * page)});
    ::munmap(static_cast<char*>(a) + page, page);
    REPORTS(t, "hole", {remove_mmap(static_cast<char*>(a) + page, page)});

    int fd = ::open("/proc/self/exe", O_RDONLY);
    void* file = ::mmap(nullptr, page, PROT_READ, MAP_PRIVATE, fd, 0);
    REPORTS(t, "file mapping", {});
    ::munmap(file, page);
    REPORTS(t, "file mapping unmapped", {remove_mmap(file, page)});

    // A reservation, then part of it committed in place.
    void* reserved = ::mmap(nullptr, 64 * page, PROT_NONE, anon | MAP_NORESERVE, -1, 0);
    char* inside = static_cast<char*>(reserved) + 16 * page;
    void* committed = ::mmap(inside, 8 * page, rw, anon | MAP_FIXED, -1, 0);
    CHECK(t, committed == inside, "MAP_FIXED maps where asked");
    REPORTS(t, "commit inside a reservation",
             {add_mmap(reserved, 64 * page), remove_mmap(inside, 8 * page), add_mmap(inside, 8 * page)});
    void* file_over = ::mmap(inside, page, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0);
    REPORTS(t, "a file mapped over it", {remove_mmap(file_over, page)});
    ::close(fd);

    // MAP_FIXED_NOREPLACE where nothing is mapped any more.
    ::munmap(reserved, 64 * page);
    REPORTS(t, "reservation gone", {remove_mmap(reserved, 64 * page)});
    void* noreplace = ::mmap(reserved, 2 * page, rw, anon | MAP_FIXED_NOREPLACE, -1, 0);
    REPORTS(t, "MAP_FIXED_NOREPLACE", {remove_mmap(noreplace, 2 * page), add_mmap(noreplace, 2 * page)});
    void* refused = ::mmap(reserved, 2 * page, rw, anon | MAP_FIXED_NOREPLACE, -1, 0);
    CHECK(t, refused == MAP_FAILED, "MAP_FIXED_NOREPLACE over a mapping fails");
    REPORTS(t, "refused MAP_FIXED_NOREPLACE", {});

    // mremap: grown (maybe moved), moved to a fixed place, and a failed call.
    void* grown = ::mremap(noreplace, 2 * page, 6 * page, MREMAP_MAYMOVE);
    CHECK(t, grown != MAP_FAILED, "mremap grows");
    REPORTS(t, "mremap grown", {remap(noreplace, 2 * page, grown, 6 * page)});
    void* target = ::mmap(nullptr, 6 * page, PROT_NONE, anon, -1, 0);
    void* moved = ::mremap(grown, 6 * page, 6 * page, MREMAP_MAYMOVE | MREMAP_FIXED, target);
    CHECK(t, moved == target, "mremap moves to a fixed place");
    REPORTS(t, "mremap to a fixed place", {add_mmap(target, 6 * page), remap(grown, 6 * page, target, 6 * page)});
    void* failed = ::mremap(moved, 6 * page, 8 * page, MREMAP_FIXED, target);  // MREMAP_FIXED needs MAYMOVE
    CHECK(t, failed == MAP_FAILED, "invalid mremap fails");
    REPORTS(t, "failed mremap", {});
    ::munmap(moved, 6 * page);
    ::munmap(a, 5 * page);
    REPORTS(t, "unmapped", {remove_mmap(moved, 6 * page), remove_mmap(a, 5 * page)});

    // Where nothing tracks, nothing is reported.
    {
      auto guard = ts::prevent_tracking();
      void* quiet = ::mmap(nullptr, page, rw, anon, -1, 0);
      void* moved_quietly = ::mremap(quiet, page, 2 * page, MREMAP_MAYMOVE);
      ::munmap(moved_quietly, 2 * page);
    }
    REPORTS(t, "no tracking", {});
    return t.failures;
  }));
}

#ifdef KESTROVIN_DEBUG
// A violated post-condition of the debug deliverable panics (profiling is then broken, the
// message is printed) without unwinding into the caller, who still gets the block. memalign with
// an alignment of 3 has glibc round it up to a power of two, so most blocks miss it.
TEST(InterposedAllocation, PostConditionViolationStillReturnsTheBlock) {
  auto outcome = kestrovin::testing::in_child([] {
    panics::install_panic_hook();
    Tracked t;
    t.track();
    for (int attempt = 0; attempt < 64 && !panics::PROFILING_BROKEN.is_broken(); ++attempt) {
      void* p = memalign(3, 100);
      CHECK(t, p != nullptr, "memalign returned null");
      static_cast<char*>(p)[99] = 1;
    }
    CHECK(t, panics::PROFILING_BROKEN.is_broken(), "no violation in 64 attempts");
    // The panic stopped tracking on this thread for good.
    void* sampled = std::malloc(2 * MiB);
    CHECK(t, sampled != nullptr && !ts::should_track(), "this thread still tracks");
    REPORTS(t, "after the violation", {});
    return t.failures;
  });
  EXPECT_EQ(outcome.status, 0) << outcome.stderr_text;
  EXPECT_EQ(outcome.failures, "");
  EXPECT_NE(outcome.stderr_text.find("Post-condition of memalign violated: address % 3 == 0"), std::string::npos)
      << outcome.stderr_text;
}
#endif
