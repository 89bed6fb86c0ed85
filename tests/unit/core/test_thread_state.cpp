/*
 * Checks the per-thread tracking state in two layers. The first is pure transitions on ThreadState
 * values: enabling, the nesting counter of no-tracking guards, the 1 MiB sampling rule, and the
 * debug text. The second is the calling thread's own slot, reached through free functions:
 * current_state, prevent_tracking guards, the cap on concurrent tracking checks kept in
 * CALLS_TO_CHECK_TRACKING, and how a destroyed slot behaves. The slot tests run on a new
 * std::thread each, so leftover state from another test cannot leak in. The global counter,
 * however, is shared and is restored by hand.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>
#include <vector>

#include "core/panics.h"
#include "core/thread_state.h"

using namespace kestrovin::memory::thread_state;
using TS = ThreadState;

// The counter holds the guards beyond the first: a first guard on Tracking gives a count of 0, and
// releasing at 0 returns to Tracking. The count stops at 65535. Guards and enable do nothing on
// NotTracking.
TEST(ThreadStateTransitions, TableOfTransitions) {
  struct Case {
    const char* name;
    TS before;
    TS (*op)(const TS&);
    TS after;
  } cases[] = {
      {"enable from NotTracking", TS::new_(), [](const TS& s) { return s.enable_tracking(); }, TS::tracking(0)},
      {"enable keeps Tracking", TS::tracking(5), [](const TS& s) { return s.enable_tracking(); }, TS::tracking(5)},
      {"enable keeps TemporarilyNotTracking", TS::temporarily_not_tracking(5, 2),
       [](const TS& s) { return s.enable_tracking(); }, TS::temporarily_not_tracking(5, 2)},
      {"increment NotTracking", TS::new_(), [](const TS& s) { return s.increment_prevent_tracking_counter(); },
       TS::new_()},
      {"increment Tracking", TS::tracking(7), [](const TS& s) { return s.increment_prevent_tracking_counter(); },
       TS::temporarily_not_tracking(7, 0)},
      {"increment nested", TS::temporarily_not_tracking(7, 3),
       [](const TS& s) { return s.increment_prevent_tracking_counter(); }, TS::temporarily_not_tracking(7, 4)},
      {"increment saturates", TS::temporarily_not_tracking(7, 65535),
       [](const TS& s) { return s.increment_prevent_tracking_counter(); }, TS::temporarily_not_tracking(7, 65535)},
      {"decrement NotTracking", TS::new_(), [](const TS& s) { return s.decrement_prevent_tracking_counter(); },
       TS::new_()},
      {"decrement Tracking", TS::tracking(9), [](const TS& s) { return s.decrement_prevent_tracking_counter(); },
       TS::tracking(9)},
      {"decrement last guard", TS::temporarily_not_tracking(9, 0),
       [](const TS& s) { return s.decrement_prevent_tracking_counter(); }, TS::tracking(9)},
      {"decrement nested", TS::temporarily_not_tracking(9, 2),
       [](const TS& s) { return s.decrement_prevent_tracking_counter(); }, TS::temporarily_not_tracking(9, 1)},
  };
  for (const auto& c : cases) {
    // The operation is applied a second time only to build the failure message.
    EXPECT_EQ(c.op(c.before), c.after) << c.name << ": got " << c.op(c.before).debug();
  }
  EXPECT_FALSE(TS::new_().should_track());
  EXPECT_TRUE(TS::tracking(3).should_track());
  EXPECT_FALSE(TS::temporarily_not_tracking(3, 0).should_track());
}

// From the cases: the size is added to the unsampled count, and a sum of at least 1,048,576 is
// sampled with the sum as its weight, resetting the count to 0. A smaller sum is just stored.
// Example: 1,048,575 + 1 is sampled with weight 1,048,576. States that are not Tracking are left
// unchanged.
TEST(ThreadStateTransitions, SamplingRule) {
  struct Case {
    TS before;
    uint64_t size;
    std::optional<uint64_t> weight;
    TS after;
  } cases[] = {
      {TS::tracking(0), 600000, std::nullopt, TS::tracking(600000)},
      {TS::tracking(600000), 600000, 1200000, TS::tracking(0)},
      {TS::tracking(0), 1048576, 1048576, TS::tracking(0)},
      {TS::tracking(0), 1048575, std::nullopt, TS::tracking(1048575)},
      {TS::tracking(1048575), 1, 1048576, TS::tracking(0)},
      {TS::tracking(10), UINT64_MAX - 5, std::nullopt, TS::tracking(4)},  // wraps, no overflow check
      {TS::new_(), 5000000, std::nullopt, TS::new_()},
      {TS::temporarily_not_tracking(10, 0), 5000000, std::nullopt, TS::temporarily_not_tracking(10, 0)},
  };
  for (const auto& c : cases) {
    TS next;
    // `next` is an output parameter that receives the new state; the return value is the sample
    // weight, if any.
    auto w = c.before.should_sample_allocation(c.size, next);
    EXPECT_EQ(w, c.weight) << c.before.debug() << " + " << c.size;
    EXPECT_EQ(next, c.after) << c.before.debug() << " + " << c.size << " gave " << next.debug();
  }
}

TEST(ThreadStateTransitions, DebugText) {
  EXPECT_EQ(TS::new_().debug(), "NotTracking");
  EXPECT_EQ(TS::tracking(12).debug(), "Tracking { unsampled_allocated_bytes: 12 }");
  EXPECT_EQ(TS::temporarily_not_tracking(3, 4).debug(),
            "TemporarilyNotTracking { unsampled_allocated_bytes: 3, additional_no_tracking_counter: 4 }");
}

// Each case runs on a fresh thread, whose state starts as NotTracking.
template <class F>
void on_fresh_thread(F f) {
  std::thread t(f);
  t.join();
}

// Trace: after enable the count is 0, and 600,000 brings it to 600,000. Inside the guards,
// 5,000,000 is ignored. Once the guards are gone, 600,000 more gives 1,200,000, which is sampled,
// and the count resets to 0.
TEST(ThreadStateSlot, GuardsNestAndCountingResumes) {
  on_fresh_thread([] {
    EXPECT_EQ(current_state(), TS::new_());
    enable_tracking_on_thread_start();
    EXPECT_FALSE(should_sample_allocation(600000));
    {
      auto outer = prevent_tracking();
      EXPECT_FALSE(should_sample_allocation(5000000));  // inside a guard: neither counted nor sampled
      {
        auto inner = prevent_tracking();
        EXPECT_FALSE(should_track());
      }
      EXPECT_FALSE(should_track());
    }
    EXPECT_TRUE(should_track());
    EXPECT_EQ(should_sample_allocation(600000), std::optional<uint64_t>(1200000));
    EXPECT_EQ(current_state(), TS::tracking(0));
  });
}

TEST(ThreadStateSlot, GuardOnNotTrackingThenEnable) {
  on_fresh_thread([] {
    // A guard taken on NotTracking changes nothing, so there is nothing for it to undo later.
    auto guard = prevent_tracking();
    enable_tracking_on_thread_start();
    EXPECT_EQ(current_state(), TS::tracking(0));
    { auto released = std::move(guard); }
    EXPECT_EQ(current_state(), TS::tracking(0));
  });
}

TEST(ThreadStateSlot, ForeverPinsTheState) {
  on_fresh_thread([] {
    enable_tracking_on_thread_start();
    // forever consumes the guard without ever releasing it, so the thread stays at (0, 0) from
    // then on.
    NoTracking::forever(prevent_tracking());
    EXPECT_FALSE(should_track());
    EXPECT_EQ(current_state(), TS::temporarily_not_tracking(0, 0));
  });
}

TEST(ThreadStateSlot, SaturatedGuardsEndEarly) {
  on_fresh_thread([] {
    std::vector<NoTracking> guards;
    guards.reserve(65537);  // before tracking starts: this allocation would be counted
    enable_tracking_on_thread_start();
    // The first guard sets the count to 0, the next 65,535 raise it to 65535, and the last
    // increment is lost to saturation.
    for (int i = 0; i < 65537; i++) guards.push_back(prevent_tracking());
    EXPECT_EQ(current_state(), TS::temporarily_not_tracking(0, 65535));
    // 65,537 guards but the counter holds 65,536: the last release comes one guard too late.
    while (guards.size() > 1) guards.pop_back();
    EXPECT_TRUE(should_track());
    // This last release acts on Tracking, which stays as it is.
    guards.clear();
    EXPECT_TRUE(should_track());
  });
}

TEST(ThreadStateSlot, RecursionCap) {
  on_fresh_thread([] {
    enable_tracking_on_thread_start();
    EXPECT_TRUE(should_track());
    // The counter is process-wide, not per thread. With 1,001 calls counted as in flight,
    // should_track answers no.
    CALLS_TO_CHECK_TRACKING.fetch_add(1001);
    EXPECT_FALSE(should_track());
    CALLS_TO_CHECK_TRACKING.fetch_sub(1);
    EXPECT_TRUE(should_track());  // 1000 others in flight is still allowed
    // The counter is restored, since the next thread would otherwise start near the cap.
    CALLS_TO_CHECK_TRACKING.fetch_sub(1000);
  });
}

#ifdef KESTROVIN_DEBUG
TEST(ThreadStateSlot, DebugEnableTwiceIsAPanic) {
  on_fresh_thread([] {
    enable_tracking_on_thread_start();
    // Only in debug builds: a second enable on the same thread throws a Panic.
    EXPECT_THROW(enable_tracking_on_thread_start(), kestrovin::Panic);
  });
}
#endif

// A key destructor that runs after ours sees the slot destroyed: the allocation-path queries
// answer "no" and the guard operations panic.
TEST(ThreadStateSlot, DestroyedSlotIsDetected) {
  // These are statics because the destructor passed to pthread_key_create is a capture-less
  // function pointer. Each starts at the opposite of its expected value, so a destructor that
  // never ran fails all three checks.
  static std::optional<TS> seen_state{TS::tracking(1)};
  static bool sample_answer = true;
  static bool prevent_panicked = false;
  // Key destructors run in creation order in this setup, so the state's key must exist before
  // late_key is created.
  initialize_thread_local();  // creates the state's key first
  pthread_key_t late_key;
  // Created after the state's key, so its destructor runs later.
  ASSERT_EQ(pthread_key_create(&late_key,
                               [](void*) {
                                 seen_state = current_state();
                                 // 1 << 30 bytes would be sampled by a live Tracking slot, so
                                 // false here shows the queries answer no once the slot is gone.
                                 sample_answer = should_sample_allocation(1 << 30).has_value() || should_track();
                                 try {
                                   (void)prevent_tracking();
                                 } catch (const kestrovin::Panic&) {
                                   prevent_panicked = true;
                                 }
                               }),
            0);
  on_fresh_thread([&] {
    enable_tracking_on_thread_start();
    // pthread calls a key's destructor at thread exit only for a non-null value, hence the dummy
    // 1.
    pthread_setspecific(late_key, reinterpret_cast<void*>(1));
  });
  // An empty optional is how current_state reports the destroyed slot.
  EXPECT_FALSE(seen_state.has_value());
  EXPECT_FALSE(sample_answer);
  EXPECT_TRUE(prevent_panicked);
}
