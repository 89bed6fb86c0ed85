// The handle to the memory state thread: its three states, what happens to sends and reply
// waits in each, a failed send, a state thread that is gone, and shutdown. Most tests use the
// handle's child-process form, whose queue the test reads and answers itself.

#include <gtest/gtest.h>
#include <dirent.h>

#include <atomic>
#include <string>
#include <thread>
#include <variant>

#include "core/configuration.h"
#include "core/panics.h"
#include "core/thread_state.h"
#include "forked.h"
#include "memory/api.h"
#include "util/log.h"

using namespace kestrovin;
using namespace kestrovin::memory::api;
namespace ts = memory::thread_state;

namespace {

using Queue = util::Receiver<TrackingCommandEnum>;

// The process's configuration in its child-process form, and the child's local queue: the
// handle takes the queue's sending end, whose receiving end the test holds.
ChildQueue& child_configuration() {
  ::setenv("__KESTROVIN_IPC_DIRECTORY", "/nonexistent/kestrovin-test", 1);
  if (!configuration::CONFIGURATION->is_child()) std::abort();
  return *CHILD_QUEUE;
}

void expect_clean(const kestrovin::testing::ChildOutcome& outcome) {
  EXPECT_EQ(outcome.status, 0) << outcome.stderr_text;
  EXPECT_EQ(outcome.failures, "") << outcome.stderr_text;
}

size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

size_t thread_count() {
  size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    ::closedir(dir);
  }
  return n;
}

// Answers the first memory query that arrives on `queue` with {peak, current} = {2, 1}.
std::thread answer_memory_query(Queue queue) {
  return std::thread([queue = std::move(queue)]() mutable {
    auto guard = ts::prevent_tracking();
    while (auto command = queue.recv()) {
      if (auto* query = std::get_if<GetCurrentAllocatedMemoryCommand>(&command->variant())) {
        (void)query->sender.send(AllocatedMemory{2, 1});
        return;
      }
    }
  });
}

}  // namespace

// What each state does with sends, queries and sender requests.
TEST(StateThreadHandle, ThreeStates) {
  enum class How { NotStarted, Started, Aborted, ShutDown };
  struct Case {
    const char* name;
    How how;
    bool tracking, broken;
  } cases[] = {
      {"not started", How::NotStarted, false, false},
      {"started", How::Started, true, false},
      {"stopped by abort_profiling", How::Aborted, false, true},
      {"stopped by shutdown", How::ShutDown, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_clean(kestrovin::testing::in_child([&] {
      std::string failures;
      (void)log::install_logger();
      auto& child = child_configuration();
      Queue queue = child.receiver;
      auto& handle = *UPDATE_STATE;
      if (c.how != How::NotStarted) handle.start_thread(*configuration::CONFIGURATION);
      if (c.how == How::Aborted) handle.abort_profiling();
      if (c.how == How::ShutDown) {
        child.finished.store(true);  // the forwarder is done: shutdown does not wait
        handle.shutdown();
      }
      auto guard = ts::prevent_tracking();
      if (handle.is_tracking() != c.tracking) failures += "is_tracking\n";
      if (panics::PROFILING_BROKEN.is_broken() != c.broken) failures += "broken flag\n";

      handle.reset(guard);
      handle.remove_allocation(guard, 0x1000);
      auto first = queue.try_recv();
      auto second = queue.try_recv();
      if (c.tracking) {
        if (!first || !first->get_if<ResetCommand>() || !second || !second->get_if<RemoveAllocationCommand>())
          failures += "sends did not arrive in order\n";
      } else if (first) {
        failures += "a send was not dropped: " + first->debug() + "\n";
      }

      const bool sender_works = handle.get_sender().send(ResetCommand{}).has_value();
      if (sender_works != c.tracking) failures += "get_sender\n";
      (void)queue.try_recv();

      // The query is answered only while started; otherwise its command is dropped, the reply
      // channel closes and the wait ends at once.
      std::thread answering;
      if (c.tracking) answering = answer_memory_query(queue);
      auto memory = handle.get_current_allocated_memory(guard);
      if (answering.joinable()) answering.join();
      if (c.tracking ? !(memory == AllocatedMemory{2, 1}) : memory.has_value()) failures += "memory query\n";
      if (c.how == How::Aborted) handle.dump(guard, JobReport{});  // returns without waiting
      return failures;
    }));
  }
}

// A parent starts one state thread, however often start_thread is called; a child whose queue
// sender was already taken says so and stays not started.
TEST(StateThreadHandle, StartThread) {
  expect_clean(kestrovin::testing::in_child([] {
    std::string failures;
    auto& child = child_configuration();
    if (child.finished.load()) failures += "the child's queue starts finished\n";
    auto guard = ts::prevent_tracking();
    configuration::Configuration parent{configuration::ParentProcess{}};
    SendToStateThread handle(panics::PROFILING_BROKEN);
    // A sanitizer runtime may start its own helper thread at the first thread creation of the
    // process: let that happen before counting.
    std::thread([] {}).join();
    const size_t before = thread_count();
    handle.start_thread(parent);
    handle.start_thread(parent);
    if (thread_count() != before + 1) failures += "not exactly one state thread\n";
    // The real state thread answers from an empty tracker.
    if (!(handle.get_current_allocated_memory(guard) == AllocatedMemory{0, 0})) failures += "state thread query\n";

    SendToStateThread first(panics::PROFILING_BROKEN), second(panics::PROFILING_BROKEN);
    first.start_thread(*configuration::CONFIGURATION);
    ::testing::internal::CaptureStderr();
    second.start_thread(*configuration::CONFIGURATION);
    const std::string said = ::testing::internal::GetCapturedStderr();
    if (said != "=Kestrovin= No IPC sender; this is a bug in memory profiling startup, email support@kestrovin.dev\n")
      failures += "message: " + said + "\n";
    if (!first.is_tracking() || second.is_tracking()) failures += "states after the second start\n";
    first.start_thread(*configuration::CONFIGURATION);  // started already: nothing happens
    first.reset(guard);
    if (!Queue(child.receiver).try_recv()) failures += "the first handle lost its queue\n";
    return failures;
  }));
}

// The state thread (here: the child's queue) gone: the first failing send logs once and stops
// profiling; later sends are dropped without a word; the sending thread never tracks again.
TEST(StateThreadHandle, FailedSendLogsOnceAndStops) {
  auto outcome = kestrovin::testing::in_child([] {
    std::string failures;
    (void)log::install_logger();
    auto& child = child_configuration();
    auto& handle = *UPDATE_STATE;
    handle.start_thread(*configuration::CONFIGURATION);
    child.receiver = util::unbounded<TrackingCommandEnum>().second;  // the only reader goes away
    ts::enable_tracking_on_thread_start();
    {
      auto guard = ts::prevent_tracking();
      handle.remove_allocation(guard, 0x1000);
      handle.remove_mmap(guard, 0x1000, 4096);
      handle.reset(guard);
    }
    if (!panics::PROFILING_BROKEN.is_broken() || handle.is_tracking()) failures += "not stopped\n";
    if (ts::should_track()) failures += "the thread still tracks\n";
    return failures;
  });
  expect_clean(outcome);
  EXPECT_EQ(count(outcome.stderr_text,
                  "kestrovin::memory::api] Sending to kestrovin state thread failed \"SendError(..)\", stopping tracking."),
            1u)
      << outcome.stderr_text;
}

// Reply waits: a reply that comes, one that never comes (the time limit), a reply channel that
// closes, and a state thread that goes away during the wait. The last two must end the wait at
// once: with an unbounded limit, a wait that missed them would never return.
TEST(StateThreadHandle, ReplyWaits) {
  enum class Reply { Comes, Never, ChannelCloses, StateThreadGone };
  struct Case {
    const char* name;
    Reply reply;
    uint64_t limit_ms;
    bool answered, broken;
  } cases[] = {
      {"reply comes", Reply::Comes, UINT64_MAX, true, false},
      {"time limit", Reply::Never, 30, false, false},
      {"reply channel closes", Reply::ChannelCloses, UINT64_MAX, false, false},
      {"state thread gone", Reply::StateThreadGone, UINT64_MAX, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_clean(kestrovin::testing::in_child([&] {
      std::string failures;
      auto& child = child_configuration();
      auto& handle = *UPDATE_STATE;
      handle.start_thread(*configuration::CONFIGURATION);
      auto [reply_sender, reply_receiver] = util::reply_channel<AllocatedMemory>();
      std::optional<util::ReplySender<AllocatedMemory>> held(std::move(reply_sender));
      std::thread other([&] {
        auto guard = ts::prevent_tracking();
        if (c.reply == Reply::Comes) (void)held->send(AllocatedMemory{5, 4});
        if (c.reply == Reply::ChannelCloses) held.reset();
        if (c.reply == Reply::StateThreadGone) child.receiver = util::unbounded<TrackingCommandEnum>().second;
      });
      auto got = handle.wait_for_recv(reply_receiver, c.limit_ms);
      other.join();
      if (got.has_value() != c.answered) failures += "reply\n";
      if (got && !(*got == AllocatedMemory{5, 4})) failures += "wrong reply\n";
      if (panics::PROFILING_BROKEN.is_broken() != c.broken || handle.is_tracking() == c.broken)
        failures += "state after the wait\n";
      return failures;
    }));
  }
}

// Shutdown in a child drops the queue's last sender, so the forwarder drains what is left and
// finishes, and waits for that; it does not mark profiling broken. Without a forwarder it gives
// up after its bounded wait.
TEST(StateThreadHandle, ShutdownInAChild) {
  for (bool forwarder : {true, false}) {
    SCOPED_TRACE(forwarder ? "with a forwarder" : "without a forwarder");
    expect_clean(kestrovin::testing::in_child([&] {
      std::string failures;
      auto& child = child_configuration();
      auto& handle = *UPDATE_STATE;
      handle.start_thread(*configuration::CONFIGURATION);
      {
        auto guard = ts::prevent_tracking();
        for (int i = 0; i < 3; ++i) handle.reset(guard);
      }
      std::atomic<int> forwarded{0};
      std::thread forwarding;
      if (forwarder) {
        forwarding = std::thread([&, queue = Queue(child.receiver)]() mutable {
          // Starting this thread announced its library too: count the resets only.
          while (auto command = queue.recv()) forwarded += command->get_if<ResetCommand>() != nullptr;
          child.finished.store(true, std::memory_order_release);
        });
      }
      child.receiver = util::unbounded<TrackingCommandEnum>().second;  // only the forwarder reads now
      handle.shutdown();
      if (forwarder && !child.finished.load()) {
        failures += "returned before the forwarder finished\n";
        forwarding.detach();  // it would wait for the handle's sender for ever
        return failures;
      }
      if (forwarding.joinable()) forwarding.join();
      if (forwarder && forwarded != 3) failures += "forwarded " + std::to_string(forwarded) + " resets\n";
      if (handle.is_tracking() || panics::PROFILING_BROKEN.is_broken()) failures += "state after shutdown\n";
      return failures;
    }));
  }
}
