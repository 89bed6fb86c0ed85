#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/panics.h"
#include "memory/tracker_state.h"
#include "python_env.h"
#include "util/log.h"

using namespace kestrovin;
using namespace kestrovin::memory::api;
using memory::memorytracking::CallSiteId;
using memory::memorytracking::LineNumberInfo;
using namespace std::chrono_literals;

namespace {

void run(TrackerState& state, TrackingCommandEnum command) { std::move(command).run(state); }

Callstack stack_of(std::vector<uint64_t> functions) {
  std::vector<CallSiteId> calls;
  for (auto f : functions) calls.push_back(CallSiteId{FunctionId{f}, LineNumberInfo::line_number(1)});
  return Callstack::from_vec(std::move(calls));
}

const CallstackFingerprint FP_A{1, 1};
const CallstackFingerprint FP_B{2, 2};
const ProcessUid PARENT{100};
const ProcessUid CHILD{200};

// The two kinds of memory that an add command can announce.
struct AddKind {
  const char* name;
  TrackingCommandEnum (*add)(ProcessUid, CallstackFingerprint, uint64_t address, uint64_t size);
};
const AddKind ADD_KINDS[] = {
    {"heap block",
     [](ProcessUid pid, CallstackFingerprint fp, uint64_t a, uint64_t s) -> TrackingCommandEnum {
       return AddAllocationCommand{pid, fp, a, s};
     }},
    {"anonymous mapping",
     [](ProcessUid pid, CallstackFingerprint fp, uint64_t a, uint64_t s) -> TrackingCommandEnum {
       return AddMmapCommand{pid, fp, a, s};
     }},
};

AllocatedMemory query(TrackerState& state) {
  auto [tx, rx] = util::reply_channel<AllocatedMemory>();
  run(state, GetCurrentAllocatedMemoryCommand{std::move(tx)});
  auto reply = rx.try_recv();
  EXPECT_TRUE(reply.has_value());
  return reply.value_or(AllocatedMemory{});
}

bool reply_channel_closed(util::ReplyReceiver<DumpReply>& rx) {
  auto r = rx.try_recv();
  return !r.has_value() && r.error() == util::TryRecvError::Disconnected;
}

void ensure_logger() {
  static bool installed = [] {
    (void)log::install_logger();
    return true;
  }();
  (void)installed;
}

}  // namespace

TEST(TrackerState, AddIsDroppedUntilItsCallstackIsRegistered) {
  for (const auto& kind : ADD_KINDS) {
    SCOPED_TRACE(kind.name);
    TrackerState state;
    run(state, kind.add(PARENT, FP_A, 0x1000, 4096));
    EXPECT_EQ(state.tracker.get_current_allocated_bytes(), 0u);

    run(state, RegisterCallstackCommand{FP_A, stack_of({1, 2})});
    run(state, kind.add(PARENT, FP_A, 0x1000, 4096));
    EXPECT_EQ(state.tracker.get_current_allocated_bytes(), 4096u);

    // Another, still unregistered fingerprint changes nothing.
    run(state, kind.add(PARENT, FP_B, 0x100000, 4096));
    EXPECT_EQ(state.tracker.get_current_allocated_bytes(), 4096u);
  }
}

TEST(TrackerState, RemovalsUndoAdds) {
  TrackerState state;
  run(state, RegisterCallstackCommand{FP_A, stack_of({1})});
  run(state, AddAllocationCommand{PARENT, FP_A, 0x1000, 1000});
  run(state, AddMmapCommand{PARENT, FP_A, 0x10000, 8192});
  EXPECT_EQ(state.tracker.get_current_allocated_bytes(), 9192u);

  run(state, RemoveAllocationCommand{CHILD, 0x1000});  // another process's block of that address
  EXPECT_EQ(state.tracker.get_current_allocated_bytes(), 9192u);
  run(state, RemoveAllocationCommand{PARENT, 0x1000});
  run(state, RemoveMmapCommand{PARENT, 0x10000, 4096});
  EXPECT_EQ(state.tracker.get_current_allocated_bytes(), 4096u);
  EXPECT_EQ(state.tracker.get_peak_allocated_bytes(), 9192u);
}

TEST(TrackerState, ResetForgetsMemoryButKeepsRegistrations) {
  TrackerState state;
  run(state, RegisterCallstackCommand{FP_A, stack_of({1})});
  run(state, RegisterFunctionCommand{FunctionId{1}, "a.py", "f", python::Linetable{{1, 2}, 3}});
  run(state, AddAllocationCommand{PARENT, FP_A, 0x1000, 1000});

  run(state, ResetCommand{});
  EXPECT_EQ(state.tracker.get_current_allocated_bytes(), 0u);
  EXPECT_EQ(state.tracker.get_peak_allocated_bytes(), 0u);
  EXPECT_EQ(state.fingerprints.get_callstack_id(FP_A), std::optional<uint32_t>(0));
  EXPECT_TRUE(state.cleanup.linetables.contains(FunctionId{1}));

  // Counted without a new registration.
  run(state, AddAllocationCommand{PARENT, FP_A, 0x2000, 500});
  EXPECT_EQ(state.tracker.get_current_allocated_bytes(), 500u);
}

// Children that each hold 20 MiB when they end, one after the other, never held more than 20 MiB
// together: an ended child's memory leaves the totals, the peak it made stays, and the parent's
// own memory and the registrations stay.
TEST(TrackerState, EndedChildrenLeaveTheTotalsButNotThePeak) {
  constexpr uint64_t MiB = 1 << 20;
  TrackerState state;
  run(state, RegisterCallstackCommand{FP_A, stack_of({1})});
  run(state, RegisterCallstackCommand{FP_B, stack_of({2})});
  run(state, AddAllocationCommand{PARENT, FP_A, 0x1000, 1 * MiB});
  for (uint32_t i = 0; i < 20; ++i) {
    const ProcessUid child{1000 + i};
    // The same addresses in every child, as forked children have them.
    run(state, AddAllocationCommand{child, FP_B, 0x1000, 16 * MiB});
    run(state, AddMmapCommand{child, FP_B, 0x100000, 4 * MiB});
    run(state, ProcessEndedCommand{child});
    EXPECT_EQ(query(state), (AllocatedMemory{21 * MiB, 1 * MiB})) << "child " << i;
  }
  EXPECT_EQ(state.tracker.current_memory_usage[1], 0u);
  // The parent's block is still there to be freed; a late removal of a child's finds nothing.
  run(state, RemoveAllocationCommand{ProcessUid{1000}, 0x1000});
  run(state, RemoveAllocationCommand{PARENT, 0x1000});
  EXPECT_EQ(query(state), (AllocatedMemory{21 * MiB, 0}));
  // A later process of the same id starts afresh, under the same registrations.
  run(state, AddAllocationCommand{ProcessUid{1000}, FP_B, 0x1000, 2 * MiB});
  EXPECT_EQ(query(state), (AllocatedMemory{21 * MiB, 2 * MiB}));
  run(state, ProcessEndedCommand{ProcessUid{4242}});  // never seen: nothing
  EXPECT_EQ(query(state), (AllocatedMemory{21 * MiB, 2 * MiB}));
}

// A process that ends while other children wait to be heard leaves a peak that may miss their
// memory: a lower bound, until the job's reset, with what held them back (the limit of open files
// once is enough to say so). Only a process that was counted at some moment makes it one; ending
// while nobody waits never does.
TEST(TrackerState, APeakIsALowerBoundOnceACountedProcessEndedWhileOthersWaited) {
  constexpr uint64_t MiB = 1 << 20;
  struct Case {
    const char* name;
    bool recorded;        // the ended process had memory of this job
    bool others_waiting;
    bool by_open_files;   // the limit of open files held them back, not the channel's most
    bool lower_bound;
  } cases[] = {
      {"ended while others waited at the channel's most", true, true, false, true},
      {"ended while others waited at the limit of open files", true, true, true, true},
      {"ended while nobody waited", true, false, false, false},
      {"recorded nothing, ended while others waited", false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackerState state;
    run(state, RegisterCallstackCommand{FP_A, stack_of({1})});
    run(state, AddAllocationCommand{PARENT, FP_A, 0x1000, 2 * MiB});
    if (c.recorded) {
      run(state, AddAllocationCommand{CHILD, FP_A, 0x1000, 4 * MiB});
      run(state, RemoveAllocationCommand{CHILD, 0x1000});  // freed before it ended: still counted once
    }
    run(state, ProcessEndedCommand{CHILD, c.others_waiting, c.others_waiting && c.by_open_files});
    EXPECT_EQ(state.tracker.peak_is_lower_bound, c.lower_bound);
    EXPECT_EQ(state.tracker.peak_lower_bound_from_open_files, c.lower_bound && c.by_open_files);
    // Later ends without anyone waiting don't make it exact again, and one held back by the
    // channel's most takes nothing from what the limit of open files did.
    run(state, AddAllocationCommand{ProcessUid{300}, FP_A, 0x1000, MiB});
    run(state, ProcessEndedCommand{ProcessUid{300}});
    run(state, AddAllocationCommand{ProcessUid{301}, FP_A, 0x1000, MiB});
    run(state, ProcessEndedCommand{ProcessUid{301}, c.lower_bound, false});
    EXPECT_EQ(state.tracker.peak_is_lower_bound, c.lower_bound);
    EXPECT_EQ(state.tracker.peak_lower_bound_from_open_files, c.lower_bound && c.by_open_files);
    EXPECT_EQ(query(state).peak_allocated_bytes, (c.recorded ? 6 : 3) * MiB);
    // The next job starts exact.
    run(state, ResetCommand{});
    EXPECT_FALSE(state.tracker.peak_is_lower_bound);
    EXPECT_FALSE(state.tracker.peak_lower_bound_from_open_files);
  }
}

TEST(TrackerState, SameCallstackFromTwoProcessesSharesOneId) {
  TrackerState state;
  run(state, RegisterCallstackCommand{FP_B, stack_of({9})});  // takes id 0
  run(state, RegisterCallstackCommand{FP_A, stack_of({1, 2})});
  run(state, RegisterCallstackCommand{FP_A, stack_of({1, 2})});  // the child announces it too
  EXPECT_EQ(state.fingerprints.size(), 2u);
  EXPECT_EQ(state.tracker.interner.size(), 2u);
  EXPECT_EQ(state.fingerprints.get_callstack_id(FP_A), std::optional<uint32_t>(1));

  run(state, AddAllocationCommand{PARENT, FP_A, 0x1000, 100});
  run(state, AddAllocationCommand{CHILD, FP_A, 0x1000, 50});
  EXPECT_EQ(state.tracker.get_current_allocated_bytes(), 150u);
  EXPECT_EQ(state.tracker.current_memory_usage[1], 150u);
  EXPECT_EQ(state.tracker.current_memory_usage[0], 0u);
}

TEST(FingerprintToCallstackId, ReplacingWithADifferentIdIsAnInternalFault) {
  FingerprintToCallstackId map;
  EXPECT_EQ(map.get_callstack_id(FP_A), std::nullopt);
  map.register_(FP_A, 3);
  map.register_(FP_A, 3);  // the same call stack again: fine
  EXPECT_EQ(map.get_callstack_id(FP_A), std::optional<uint32_t>(3));
#ifdef KESTROVIN_DEBUG
  try {
    map.register_(FP_A, 4);
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    EXPECT_THAT(p.message(), ::testing::StartsWith("assertion failed: "));
  }
#else
  map.register_(FP_A, 4);
  EXPECT_EQ(map.get_callstack_id(FP_A), std::optional<uint32_t>(4));
#endif
}

TEST(TrackerState, EntryPointIsRecognisedByItsExactNameOnly) {
  struct Case {
    std::string filename;
    std::string function;
    bool entry_point;
  } cases[] = {
      {"/usr/lib/python3.12/site-packages/kestrovin/__main__.py", "__magic_kestrovin_profile", true},
      {"somewhere/else.py", "__magic_kestrovin_profile", true},
      {"", "__magic_kestrovin_profile", true},
      {"__main__.py", "__magic_kestrovin_profile_", false},
      {"__main__.py", "_magic_kestrovin_profile", false},
      {"__main__.py", " __magic_kestrovin_profile", false},
      {"__main__.py", "__MAGIC_KESTROVIN_PROFILE", false},
      {"__magic_kestrovin_profile", "main", false},
  };
  TrackerState state;
  uint64_t next_id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename + " / " + c.function);
    FunctionId id{next_id++};
    run(state, RegisterFunctionCommand{id, c.filename, c.function, python::Linetable{}});
    EXPECT_EQ(state.cleanup.entrypoint_functions.contains(id), c.entry_point);
  }
}

TEST(TrackerState, RegisteringAFunctionAgainKeepsTheLaterData) {
  kestrovin::testing::ensure_python();  // reading the store back asks the interpreter for display names
  TrackerState state;
  run(state, RegisterFunctionCommand{FunctionId{5}, "old.py", "old", python::Linetable{{1}, 10}});
  run(state, RegisterFunctionCommand{FunctionId{5}, "new.py", "new", python::Linetable{{2, 3}, 20}});

  EXPECT_EQ(state.cleanup.linetables.at(FunctionId{5}), (python::Linetable{{2, 3}, 20}));
  auto reader = state.tracker.functions.cheap_clone().to_reader();
  auto [function, filename, display] = reader.get_function_and_filename_and_display_filename(FunctionId{5});
  EXPECT_EQ(function, "new");
  EXPECT_EQ(filename, "new.py");
  EXPECT_EQ(display, "new.py");
}

TEST(TrackerState, MemoryQueryReportsAnUpToDatePeak) {
  TrackerState state;
  EXPECT_EQ(query(state), (AllocatedMemory{0, 0}));

  run(state, RegisterCallstackCommand{FP_A, stack_of({1})});
  run(state, AddAllocationCommand{PARENT, FP_A, 0x1000, 3000});
  // No removal has happened yet, so only the query's own peak check can raise the peak.
  EXPECT_EQ(query(state), (AllocatedMemory{3000, 3000}));

  run(state, RemoveAllocationCommand{PARENT, 0x1000});
  run(state, AddAllocationCommand{PARENT, FP_A, 0x2000, 1000});
  EXPECT_EQ(query(state), (AllocatedMemory{3000, 1000}));
}

TEST(TrackerState, NoopChangesNothing) {
  TrackerState state;
  run(state, RegisterCallstackCommand{FP_A, stack_of({1})});
  run(state, AddAllocationCommand{PARENT, FP_A, 0x1000, 3000});
  const std::vector<uint8_t> bytes = {7, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  codec::Reader reader(bytes);
  auto noop = TrackingCommandEnum::decode(reader);
  ASSERT_TRUE(noop.has_value());
  run(state, std::move(*noop));
  EXPECT_EQ(state.tracker.get_current_allocated_bytes(), 3000u);
  EXPECT_EQ(state.fingerprints.size(), 1u);
}

TEST(TrackerState, DumpRepliesToItsWaiter) {
  TrackerState state;
  auto [tx, rx] = util::reply_channel<DumpReply>();
  // The job's report is written from this state, before the reply.
  bool written = false, replied_first = false;
  run(state, DumpCommand{JobReport([&](TrackerState& given) {
                           written = &given == &state;
                           replied_first = rx.try_recv().has_value();
                         }),
                         std::move(tx)});
  EXPECT_TRUE(written);
  EXPECT_FALSE(replied_first);
  EXPECT_TRUE(rx.try_recv().has_value());
  // The command, and its sender with it, is gone after the run.
  EXPECT_TRUE(reply_channel_closed(rx));
}

TEST(TrackerState, RepliesToWaitersThatGaveUpAreLogged) {
  ensure_logger();
  struct Case {
    const char* name;
    TrackingCommandEnum (*make)();
    const char* line;
  } cases[] = {
      {"dump",
       []() -> TrackingCommandEnum {
         auto [tx, rx] = util::reply_channel<DumpReply>();
         return DumpCommand{JobReport{}, std::move(tx)};
       },
       "kestrovin: Notification of dumping to disk failed: sending on a closed channel"},
      {"memory query",
       []() -> TrackingCommandEnum {
         auto [tx, rx] = util::reply_channel<AllocatedMemory>();
         return GetCurrentAllocatedMemoryCommand{std::move(tx)};
       },
       "kestrovin: Notification of allocation size failed: sending on a closed channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackerState state;
    run(state, RegisterCallstackCommand{FP_A, stack_of({1})});
    ::testing::internal::CaptureStderr();
    run(state, c.make());  // the waiter's end is already gone
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::HasSubstr(c.line));
    EXPECT_THAT(err, ::testing::HasSubstr("kestrovin::memory::api"));
    // The state thread carries on with the next command.
    run(state, AddAllocationCommand{PARENT, FP_A, 0x1000, 10});
    EXPECT_EQ(state.tracker.get_current_allocated_bytes(), 10u);
  }
}

#ifdef KESTROVIN_DEBUG
TEST(TrackerState, FailpointsStopTheCommandBeforeItActs) {
  // Failpoints read their variable once per process, so each case runs in a forked child.
  struct Case {
    const char* failpoint;
    bool function_command;
  } cases[] = {{"register_function_command", true}, {"dump_command", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failpoint);
    pid_t pid = ::fork();
    if (pid == 0) {
      setenv("KESTROVIN_FAILPOINT_PREINIT", c.failpoint, 1);
      TrackerState state;
      auto [tx, rx] = util::reply_channel<DumpReply>();
      try {
        if (c.function_command)
          run(state, RegisterFunctionCommand{FunctionId{1}, "f.py", "__magic_kestrovin_profile", python::Linetable{}});
        else
          run(state, DumpCommand{JobReport{}, std::move(tx)});
      } catch (const Panic& p) {
        bool untouched = state.cleanup.entrypoint_functions.empty() && state.cleanup.linetables.empty() &&
                         (c.function_command || reply_channel_closed(rx));
        _exit(p.message() == std::string("Failpoint injected: ") + c.failpoint && untouched ? 42 : 1);
      }
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42);
  }
}
#endif
