/*
 * Exercises python::ThreadStack, a per-thread mirror of interpreter frames. push records the
 * caller's current bytecode offset together with the callee's identity, pop makes the caller's
 * offset live again, and get_callstack reads the top frame's offset through a MemoryReader. The
 * mirror holds 2,000 slots, while depth keeps counting up to a 16-bit ceiling. Further tests cover
 * the thread-local THREAD_STACK, its rebuild in a forked child, and the CurrentPythonFrames
 * registry, which keeps registered mirrors alive, lists them and removes them by swapping in the
 * last entry.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "callstack/callstack.h"
#include "core/panics.h"
#include "forked.h"
#include "python/thread_stack.h"

using namespace kestrovin;
using namespace kestrovin::memory::memorytracking;
using python::FrameRecord;
using python::ThreadStack;

namespace {

// A stand-in for an interpreter frame: a current-instruction field and a code start.
struct FakeFrame {
  // The word read for the live offset. It holds an address, so offset = instruction - code_start,
  // which is 0 right after construction.
  uint64_t instruction;
  uintptr_t code_start;
  // Stored by push and shown for a caller whose previous record was not given; negative values
  // come out as 0.
  int32_t first_line;

  FakeFrame(uintptr_t start, int32_t line) : instruction(start), code_start(start), first_line(line) {}
  // Moves the instruction address so the frame's offset becomes offset; for example, at(12) on a
  // frame at 0x10000 stores 0x1000c.
  void at(int64_t offset) { instruction = code_start + static_cast<uint64_t>(offset); }
  // The record points at instruction, so a FakeFrame must stay at one address for as long as a
  // ThreadStack uses its record.
  FrameRecord record() const { return FrameRecord{&instruction, code_start, first_line}; }
};

processmem::linux::MemoryReader reader() { return processmem::linux::MemoryReader::new_().value(); }

// The call site the tests expect: function f at bytecode index offset.
CallSiteId site(uint64_t f, int32_t offset) {
  return CallSiteId::new_(FunctionId::new_(f), LineNumberInfo::bytecode_index(offset));
}

}  // namespace

TEST(ThreadStack, PushAndPopMirrorCallerOffsetsAndTheLiveTopOffset) {
  ThreadStack stack;
  FakeFrame outer(0x10000, 5), inner(0x20000, 40);
  // An empty mirror yields no call stack at all, rather than an empty one.
  EXPECT_FALSE(stack.get_callstack(reader()).has_value());

  auto o = outer.record();
  // In these tests push returns true for the first frame on an empty mirror, and false for a frame
  // pushed on top of another.
  EXPECT_TRUE(stack.push(o, nullptr, FunctionId::new_(1)));
  outer.at(12);
  EXPECT_EQ(stack.get_callstack(reader())->calls, (std::vector{site(1, 12)}));

  outer.at(30);  // the call instruction
  auto i = inner.record();
  // Pushing with &o reads the caller's offset now, which is 30, and stores it in the caller's
  // slot. Later moves of outer do not show while inner is on top.
  EXPECT_FALSE(stack.push(i, &o, FunctionId::new_(2)));
  inner.at(8);
  EXPECT_EQ(stack.depth(), 2);
  EXPECT_EQ(stack.current_function_id(), FunctionId::new_(2));
  EXPECT_EQ(stack.get_callstack(reader())->calls, (std::vector{site(1, 30), site(2, 8)}));

  // Returning makes the caller's field the live one again.
  EXPECT_FALSE(stack.pop(&o));
  outer.at(34);
  EXPECT_EQ(stack.get_callstack(reader())->calls, (std::vector{site(1, 34)}));
  // In these tests pop returns true only when it empties the mirror.
  EXPECT_TRUE(stack.pop(nullptr));
  EXPECT_EQ(stack.depth(), 0);
  EXPECT_FALSE(stack.current_function_id().has_value());

  // A pop at depth 0 stays at 0.
  EXPECT_FALSE(stack.pop(nullptr));
  EXPECT_EQ(stack.depth(), 0);
}

TEST(ThreadStack, NullPreviousKeepsCallerSlotAndNegativeFirstLineIsZero) {
  ThreadStack stack;
  FakeFrame outer(0x10000, 7), inner(0x20000, -3), third(0x30000, 9);
  auto o = outer.record();
  stack.push(o, nullptr, FunctionId::new_(1));
  auto i = inner.record();
  stack.push(i, nullptr, FunctionId::new_(2));  // entered from C, no caller frame known
  auto t = third.record();
  stack.push(t, nullptr, FunctionId::new_(3));
  third.at(2);
  // The caller slots still hold first lines (negative taken as 0); the top is live.
  EXPECT_EQ(stack.get_callstack(reader())->calls, (std::vector{site(1, 7), site(2, 0), site(3, 2)}));
}

TEST(ThreadStack, TwoThousandSlotsAndDeeperFramesAreCountedOnly) {
  ThreadStack stack;
  std::vector<std::unique_ptr<FakeFrame>> frames;
  std::vector<FrameRecord> records;
  frames.reserve(2001);
  records.reserve(2001);
  // Frame n gets function id n + 100 and offset n % 50. Frame 2,000 (index 1999) is therefore
  // function 2099 at offset 49 while it is the top.
  for (int n = 0; n < 2001; ++n) {
    frames.push_back(std::make_unique<FakeFrame>(0x100000 + n * 0x1000, n));
    records.push_back(frames.back()->record());
    frames.back()->at(n % 50);  // the offset at which this frame calls (or runs, at the top)
    stack.push(records.back(), n == 0 ? nullptr : &records[n - 1], FunctionId::new_(n + 100));
    if (n == 1999) {
      auto at_2000 = stack.get_callstack(reader())->calls;
      ASSERT_EQ(at_2000.size(), 2000u);
      EXPECT_EQ(at_2000.back(), site(2099, 1999 % 50));  // live offset of frame 2,000
      EXPECT_EQ(stack.current_function_id(), FunctionId::new_(2099));
    }
  }
  frames[1999]->at(44);  // would be the live offset of frame 2,000, but it is no longer the top
  frames[2000]->at(45);
  EXPECT_EQ(stack.depth(), 2001);
  // At depth 2,001 the call stack still stops at the 2,000 slots. The current function id is empty
  // because the top frame has no slot.
  auto calls = stack.get_callstack(reader())->calls;
  ASSERT_EQ(calls.size(), 2000u);
  EXPECT_EQ(calls.front(), site(100, 0));
  EXPECT_EQ(calls[1000], site(1100, 1000 % 50));
  // Frame 2,000 carries the offset at which it called frame 2,001.
  EXPECT_EQ(calls.back(), site(2099, 1999 % 50));
  EXPECT_FALSE(stack.current_function_id().has_value());

  // Popping back to 2,000 makes frame 2,000 the top again, so its live offset of 44 is read.
  EXPECT_FALSE(stack.pop(&records[1999]));
  EXPECT_EQ(stack.current_function_id(), FunctionId::new_(2099));
  EXPECT_EQ(stack.get_callstack(reader())->calls.back(), site(2099, 44));
}

TEST(ThreadStack, PushWithinMatchesPushOrLeavesTheMirrorAlone) {
  // Mirrors filled to each depth; push_within then stores what push stores, or (empty mirror,
  // full mirror) refuses and changes nothing.
  struct Case {
    int depth;
    bool taken;
  };
  for (Case c : {Case{0, false}, Case{1, true}, Case{2, true}, Case{1999, true}, Case{2000, false}, Case{2300, false}}) {
    SCOPED_TRACE(c.depth);
    FakeFrame caller(0x10000, 3), callee(0x20000, -1);
    auto r = caller.record();
    auto e = callee.record();
    ThreadStack with_push, with_within;
    for (int n = 0; n < c.depth; ++n) {
      with_push.push(r, &r, FunctionId::new_(n));
      with_within.push(r, &r, FunctionId::new_(n));
    }
    caller.at(22);
    auto before = with_within.get_callstack(reader());
    // push_within takes the caller record itself, rather than a pointer to it. When it refuses, it
    // must leave depth and call stack exactly as they were.
    ASSERT_EQ(with_within.push_within(e, r, FunctionId::new_(7)), c.taken);
    if (!c.taken) {
      EXPECT_EQ(with_within.depth(), c.depth);
      EXPECT_EQ(with_within.get_callstack(reader()), before);
      continue;
    }
    // The reference mirror gets the same frame through push, after caller was moved to 22, so both
    // mirrors store 22 for the caller.
    with_push.push(e, &r, FunctionId::new_(7));
    callee.at(4);
    EXPECT_EQ(with_within.depth(), with_push.depth());
    EXPECT_EQ(with_within.get_callstack(reader()), with_push.get_callstack(reader()));
    EXPECT_EQ(with_within.current_function_id(), FunctionId::new_(7));
    EXPECT_EQ(with_within.get_callstack(reader())->calls.back(), site(7, 4));
  }
}

TEST(ThreadStack, DepthSaturatesAtBothEnds) {
  ThreadStack stack;
  FakeFrame frame(0x10000, 1);
  auto r = frame.record();
  // 70,000 pushes run past 65,535; depth stops there instead of wrapping around to a small number.
  for (int n = 0; n < 70000; ++n) stack.push(r, &r, FunctionId::new_(1));
  EXPECT_EQ(stack.depth(), UINT16_MAX);
  // One pop from the ceiling gives 65,534, while the call stack still shows 2,000 slots.
  EXPECT_FALSE(stack.pop(&r));
  EXPECT_EQ(stack.depth(), UINT16_MAX - 1);
  EXPECT_EQ(stack.get_callstack(reader())->calls.size(), 2000u);
}

TEST(ThreadStack, ResetEmptiesTheMirror) {
  ThreadStack stack;
  FakeFrame frame(0x10000, 1);
  auto r = frame.record();
  stack.push(r, nullptr, FunctionId::new_(1));
  stack.push(r, &r, FunctionId::new_(2));
  // After reset the mirror behaves as a new one: no call stack, and a bytecode index of 0.
  stack.reset();
  EXPECT_EQ(stack.depth(), 0);
  EXPECT_FALSE(stack.get_callstack(reader()).has_value());
  EXPECT_EQ(stack.get_current_bytecode_index(reader()), 0);
  // The next push starts a new stack.
  EXPECT_TRUE(stack.push(r, nullptr, FunctionId::new_(3)));
  EXPECT_EQ(stack.get_callstack(reader())->calls, (std::vector{site(3, 0)}));
}

TEST(ThreadStack, TopFrameWhoseMemoryIsGoneReadsAsZero) {
  long page = sysconf(_SC_PAGESIZE);
  void* mapping = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  auto* field = static_cast<uint64_t*>(mapping);
  *field = 0x7000'0000'1000 + 6;
  ThreadStack stack;
  // The record points into the mapping, so unmapping it makes the live read fail.
  stack.push(FrameRecord{field, 0x7000'0000'1000, 3}, nullptr, FunctionId::new_(1));
  EXPECT_EQ(stack.get_current_bytecode_index(reader()), 6);

  ASSERT_EQ(munmap(mapping, page), 0);
  // A failed read counts as the value 0: 0 minus a real code address, clamped to 32 bits.
  EXPECT_EQ(stack.get_current_bytecode_index(reader()), INT32_MIN);
  // 0 - 0x7000'0000'1000 is about -1.2e14, far below INT32_MIN, so the clamped index is INT32_MIN,
  // and the call stack shows it as well.
  EXPECT_EQ(stack.get_callstack(reader())->calls, (std::vector{site(1, INT32_MIN)}));
}

TEST(ThreadStackLocal, OnePerThreadAndReleasedAtThreadExitUnlessRegistered) {
  // get creates this thread's mirror if needed; try_get and shared then name that same object.
  python::ThreadStack* here = &python::THREAD_STACK.get();
  EXPECT_EQ(here, python::THREAD_STACK.try_get());
  EXPECT_EQ(python::THREAD_STACK.shared().get(), here);

  std::weak_ptr<ThreadStack> unregistered, registered;
  python::CurrentPythonFrames registry;
  performance::ThreadId registered_id = 0;
  std::thread([&] {
    EXPECT_NE(&python::THREAD_STACK.get(), here);
    // Only a weak pointer leaves the thread, and the test then sees the mirror freed at thread
    // exit.
    unregistered = python::THREAD_STACK.shared();
  }).join();
  EXPECT_TRUE(unregistered.expired());

  std::thread([&] {
    registered = python::THREAD_STACK.shared();
    // Registering hands the registry a shared owner, which unregister_thread later drops.
    registry.register_current_thread(python::THREAD_STACK.shared());
    registered_id = performance::current_thread_id();
  }).join();
  // The thread ended with its entry in place: the registry keeps the stack for readers.
  EXPECT_FALSE(registered.expired());
  EXPECT_EQ(registry.thread_ids(), std::vector{registered_id});
  registry.unregister_thread(registered_id);
  EXPECT_TRUE(registered.expired());
}

TEST(ThreadStackLocal, AForkedChildKeepsTheForkingThreadsMirrorUnlessProfilingIsBroken) {
  // The child's rebuild of the registry and of the thread's stack, in their order; the broken
  // flag stays set for good, so each case runs in a child of its own.
  struct Case {
    const char* name;
    int frames;
    bool broken;
    uint16_t depth_after;
    bool registered;
  };
  for (const Case& c : {Case{"two frames", 2, false, 2, true}, Case{"no frame", 0, false, 0, false},
                        Case{"two frames, profiling broken", 2, true, 0, false}}) {
    // in_child runs the body in a forked child. A non-empty returned string lists the checks that
    // failed, and status and stderr_text show a crash.
    auto outcome = kestrovin::testing::in_child([&c]() -> std::string {
      FakeFrame outer(0x10000, 5), inner(0x20000, 40);
      auto o = outer.record(), i = inner.record();
      ThreadStack& stack = python::THREAD_STACK.get();
      if (c.frames > 0) stack.push(o, nullptr, FunctionId::new_(1));
      // outer sits at offset 30 when inner is pushed, so a rebuilt registry must show (1, 30) then
      // (2, 8).
      outer.at(30);  // the call
      if (c.frames > 1) stack.push(i, &o, FunctionId::new_(2));
      inner.at(8);
      if (c.broken) panics::PROFILING_BROKEN.set_broken();
      // With profiling broken, the mirror comes back empty and unregistered. With no frame, it
      // stays unregistered.
      python::reinitialize_ALL_THREAD_FRAMES_static();
      python::reinitialize_THREAD_STACK();

      std::string failures;
      if (stack.depth() != c.depth_after) failures += "depth " + std::to_string(stack.depth()) + "; ";
      auto listed = python::ALL_THREAD_FRAMES->get_callstacks();
      // Registered means exactly one listed thread, and that thread is this one.
      const bool registered = listed.size() == 1 && listed[0].first == performance::current_thread_id();
      if (registered != c.registered || listed.size() > 1) failures += "registry of " + std::to_string(listed.size());
      if (registered && listed[0].second.calls != std::vector{site(1, 30), site(2, 8)}) failures += "call stack; ";
      return failures;
    });
    EXPECT_EQ(outcome.status, 0) << c.name << ": " << outcome.stderr_text;
    EXPECT_EQ(outcome.failures, "") << c.name;
  }
}

TEST(CurrentPythonFrames, SwapRemoveOrderAndReRegistration) {
  python::CurrentPythonFrames registry;
  auto a = std::make_shared<ThreadStack>(), b = std::make_shared<ThreadStack>(), c = std::make_shared<ThreadStack>(),
       d = std::make_shared<ThreadStack>();
  registry.register_thread(1, a);
  registry.register_thread(2, b);
  registry.register_thread(3, c);
  registry.register_thread(4, d);
  EXPECT_EQ(registry.thread_ids(), (std::vector<performance::ThreadId>{1, 2, 3, 4}));

  registry.unregister_thread(2);  // the last entry takes its place
  EXPECT_EQ(registry.thread_ids(), (std::vector<performance::ThreadId>{1, 4, 3}));
  registry.unregister_thread(3);  // the last entry itself
  EXPECT_EQ(registry.thread_ids(), (std::vector<performance::ThreadId>{1, 4}));
  registry.unregister_thread(99);
  EXPECT_EQ(registry.thread_ids(), (std::vector<performance::ThreadId>{1, 4}));

  // Registering again keeps the position and takes the new stack.
  std::weak_ptr<ThreadStack> old_a = a;
  a.reset();
  // Re-registering id 1 with b drops the registry's hold on a; a.reset() already dropped the
  // test's own, so a is freed.
  registry.register_thread(1, b);
  EXPECT_EQ(registry.thread_ids(), (std::vector<performance::ThreadId>{1, 4}));
  EXPECT_TRUE(old_a.expired());
  registry.unregister_thread(4);
  registry.unregister_thread(1);
  EXPECT_TRUE(registry.thread_ids().empty());
}

TEST(CurrentPythonFrames, GetCallstacksListsEmptyMirrorsAsEmptyCallstacks) {
  python::CurrentPythonFrames registry;
  FakeFrame frame(0x10000, 1);
  auto busy = std::make_shared<ThreadStack>(), idle = std::make_shared<ThreadStack>();
  busy->push(frame.record(), nullptr, FunctionId::new_(5));
  frame.at(4);
  // idle never had a frame. It is listed with an empty Callstack, in registration order, before
  // busy.
  registry.register_thread(20, idle);  // its depth dropped to 0, not unregistered yet
  registry.register_thread(10, busy);
  auto stacks = registry.get_callstacks();
  ASSERT_EQ(stacks.size(), 2u);
  EXPECT_EQ(stacks[0].first, 20u);
  EXPECT_EQ(stacks[0].second, Callstack());
  EXPECT_EQ(stacks[1].first, 10u);
  EXPECT_EQ(stacks[1].second.calls, (std::vector{site(5, 4)}));
}

TEST(CurrentPythonFrames, ReaderSeesAConsistentPrefixWhileTheOwnerMoves) {
  // The owner pushes and pops a fixed pattern; a concurrent reader must only ever see identities
  // from that pattern in their positions, never torn or out-of-range values.
  auto stack = std::make_shared<ThreadStack>();
  std::atomic<bool> stop{false};
  std::thread owner([&] {
    std::vector<std::unique_ptr<FakeFrame>> frames;
    for (int n = 0; n < 64; ++n) frames.push_back(std::make_unique<FakeFrame>(0x100000 + n * 0x1000, n));
    std::vector<FrameRecord> records;
    for (auto& f : frames) records.push_back(f->record());
    while (!stop.load()) {
      // Frame n is pushed with function id n, so at any depth the id at position i is i; any other
      // id means a torn read.
      for (int n = 0; n < 64; ++n) stack->push(records[n], n ? &records[n - 1] : nullptr, FunctionId::new_(n));
      for (int n = 63; n >= 0; --n) stack->pop(n ? &records[n - 1] : nullptr);
    }
  });
  auto r = reader();
  for (int k = 0; k < 20000; ++k) {
    auto calls = stack->get_callstack(r);
    // An empty mirror between rounds gives no call stack and is skipped.
    if (!calls) continue;
    for (size_t i = 0; i < calls->calls.size(); ++i) ASSERT_EQ(calls->calls[i].function.as_u64(), i);
  }
  stop = true;
  owner.join();
}
