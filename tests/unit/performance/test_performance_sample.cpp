#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interpose/libc_overrides.h"
#include "native_thread/native_thread.h"
#include "perf_support.h"
#include "performance/linux.h"
#include "performance/sample.h"
#include "python/function_id.h"
#include "python/thread_stack.h"

#include "byte_and_child_helpers.h"

using namespace kestrovin;
using namespace kestrovin::performance;
using kestrovin::testing::stack_of;

using kestrovin::testing::hex;
using kestrovin::testing::child_exit_status;

namespace {

Result<ProcessPerformanceSample> decode(const std::vector<uint8_t>& bytes) {
  codec::Reader reader(bytes);
  return ProcessPerformanceSample::decode(reader);
}

class NotFound final : public SystemInformation {
 public:
  bool refresh_process(uint64_t) override { return false; }
};

}  // namespace

TEST(ThreadStatus, NamesLabelsAndColours) {
  struct Case {
    ThreadStatus status;
    const char* display;
    const char* label;
    const char* variant;
    svg::Rgb color;
    const char* css;
  };
  const Case cases[] = {
      {ThreadStatus::Running, "CPU", "➤ CPU ➤", "Running", {178, 178, 255}, "#b2b2ff"},
      {ThreadStatus::Waiting, "Waiting", "⧗ Waiting ⧗", "Waiting", {255, 178, 100}, "#ffb264"},
      {ThreadStatus::Uninterruptible, "Uninterruptible wait", "⧗ Uninterruptible wait ⧗", "Uninterruptible",
       {255, 178, 100}, "#ffb264"},
      {ThreadStatus::Other, "Other", "? Other ?", "Other", {255, 178, 100}, "#ffb264"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(display_name(c.status), c.display);
    EXPECT_EQ(get_extended_name(c.status), c.label);
    EXPECT_EQ(variant_name(c.status), c.variant);
    EXPECT_EQ(get_color(c.status), c.color);
    EXPECT_EQ(get_css_color(c.status), c.css);
  }
}

TEST(RunStates, KernelStateLettersAndStatLines) {
  const std::pair<char, ThreadStatus> letters[] = {
      {'R', ThreadStatus::Running}, {'S', ThreadStatus::Waiting}, {'D', ThreadStatus::Uninterruptible},
      {'T', ThreadStatus::Other},   {'Z', ThreadStatus::Other},   {'I', ThreadStatus::Other},
  };
  for (auto [letter, status] : letters) EXPECT_EQ(linux::run_state_to_threadstatus(letter), status) << letter;

  const std::pair<const char*, std::optional<char>> lines[] = {
      {"4242 (python3.12) S 1 4242 4242 0 -1 4194560", 'S'},
      // Command names may hold blanks and parentheses; the state follows the last ")".
      {"17 (a) b) R 1 2", 'R'},
      {"17 (x ) S (y) D 0", 'D'},
      {"17 (x)", std::nullopt},
      {"17 (x) ", std::nullopt},
      {"17 x S", std::nullopt},
      {"", std::nullopt},
  };
  for (auto [line, state] : lines) EXPECT_EQ(linux::parse_stat_run_state(line), state) << line;
}

// Byte for byte: u64 pid, u64 count of Python threads (u64 id, call stack, u32 status), u64
// count of libraries (id, four f32 counts).
TEST(ProcessPerformanceSample, BinaryFormAndRoundTrip) {
  ProcessPerformanceSample empty;
  empty.pid = ProcessUid{0x0102030405060708};
  EXPECT_EQ(codec::to_bytes(empty), hex("0807060504030201 0000000000000000 0000000000000000"));
  EXPECT_EQ(codec::to_bytes(empty).size(), 24u);

  ProcessPerformanceSample one;
  one.pid = ProcessUid{7};
  one.python_thread_callstacks.push_back({0x10, stack_of({{5, 3}}), ThreadStatus::Waiting});
  one.native_threads[FunctionId{9}] = StatusCounts{{1.0f, 2.0f, 0.0f, 0.5f}};
  const auto bytes = codec::to_bytes(one);
  EXPECT_EQ(bytes, hex("0700000000000000"
                       "0100000000000000"
                       "1000000000000000"
                       "0100000000000000" "0500000000000000" "00000000" "03000000"
                       "01000000"
                       "0100000000000000"
                       "0900000000000000" "0000803f" "00000040" "00000000" "0000003f"));
  auto back = decode(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, one);
}

// Untrusted bytes from a child: clear errors, and no count makes the decoder reserve more than
// the remaining input could hold.
TEST(ProcessPerformanceSample, DecodingErrors) {
  ProcessPerformanceSample one;
  one.pid = ProcessUid{7};
  one.python_thread_callstacks.push_back({0x10, stack_of({{5, 3}}), ThreadStatus::Other});
  one.native_threads[FunctionId{9}] = StatusCounts{{1.0f, 0.0f, 0.0f, 0.0f}};
  const auto whole = codec::to_bytes(one);

  std::vector<uint8_t> bad_status = whole;
  bad_status[8 + 8 + 8 + 8 + 16] = 4;  // the status of the one Python thread
  auto decoded = decode(bad_status);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().display(), "invalid value: integer `4`, expected variant index 0 <= i < 4");

  struct Case {
    size_t length;
    const char* message;
  };
  const Case truncated[] = {
      {0, "invalid length 0, expected struct ProcessPerformanceSample with 3 elements"},
      {7, "invalid length 0, expected struct ProcessPerformanceSample with 3 elements"},
      {12, "invalid length 1, expected struct ProcessPerformanceSample with 3 elements"},
      {40, "invalid length 1, expected struct ProcessPerformanceSample with 3 elements"},
      {whole.size() - 1, "invalid length 2, expected struct ProcessPerformanceSample with 3 elements"},
  };
  for (const Case& c : truncated) {
    auto result = decode(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(c.length)));
    ASSERT_FALSE(result.has_value()) << c.length;
    EXPECT_EQ(result.error().display(), c.message) << c.length;
  }
  for (size_t n = 0; n < whole.size(); ++n) {
    EXPECT_FALSE(decode(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(n))).has_value());
  }

  // Counts of 2^62 entries in a few bytes: an error, not an allocation.
  for (size_t at : {size_t{8}, size_t{16}}) {
    std::vector<uint8_t> huge = hex("0700000000000000 0000000000000000 0000000000000000");
    huge[at + 7] = 0x40;
    auto result = decode(huge);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().display().find("expected struct ProcessPerformanceSample with 3 elements"),
              std::string::npos);
  }
}

// The live sample of this process: its Python thread with its run state, native threads counted
// per library and state, a thread the thread-to-library map does not hold and a kernel thread the
// profiler never saw start both under the reserved identity, and neither the profiler's own
// threads nor the main thread, whose Python stack has unwound (as a forked child's has once
// sys.exit is under way), at all. Runs in a forked child, whose main thread is the one thread
// the fork left, so that no other test's threads are around.
TEST(ProcessPerformanceSample, CurrentProcessCountsThreadsByLibraryAndState) {
  // Native threads are identified by the interposed pthread_create, which the AddressSanitizer
  // build leaves out.
  if (!libc_overrides::READY_TO_INTERPOSE.load()) GTEST_SKIP() << "pthread_create is not interposed in this build";
  int status = child_exit_status([]() -> int {
    auto fixture = kestrovin::testing::HeldThreadsFixture::load();
    if (!fixture.start || !fixture.release) return 1;
    // One running and one waiting thread of the fixture library.
    if (fixture.start(1, 1) != 0 || fixture.start(1, 0) != 0) return 2;

    std::mutex mutex;
    std::condition_variable cv;
    bool registered = false, done = false;
    ThreadId python_thread = 0;
    // A thread with a (here: empty) mirrored Python stack, blocked while sampled.
    std::thread py([&] {
      python::ALL_THREAD_FRAMES->register_current_thread(python::THREAD_STACK.shared());
      std::unique_lock lock(mutex);
      python_thread = current_thread_id();
      registered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return done; });
      python::ALL_THREAD_FRAMES->unregister_current_thread();
    });
    // One of the profiler's own threads, blocked as well.
    auto own = native_thread::spawn_own_thread("own", [&] {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return done; });
    }, false);
    if (!own) return 3;
    // A thread started past the profiler (the system's pthread_create, as a glibc helper thread
    // is): it never registers.
    struct Unseen {
      std::mutex* mutex;
      std::condition_variable* cv;
      bool* done;
    } unseen{&mutex, &cv, &done};
    pthread_t unseen_thread;
    if (native_thread::call_real_pthread_create(
            &unseen_thread, nullptr,
            [](void* raw) -> void* {
              auto* u = static_cast<Unseen*>(raw);
              std::unique_lock lock(*u->mutex);
              u->cv->wait(lock, [&] { return *u->done; });
              return nullptr;
            },
            &unseen) != 0)
      return 5;
    {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return registered; });
    }
    // The main thread ran Python frames, which have all returned: it is known to the tid
    // registry, no longer to the Python threads' registry.
    python::ALL_THREAD_FRAMES->register_current_thread(python::THREAD_STACK.shared());
    python::ALL_THREAD_FRAMES->unregister_current_thread();

    // The samples are asked for by a thread started past the profiler that is known to the tid
    // registry only, while the main thread waits for it.
    struct Asker {
      ProcessPerformanceSample sample;
      ProcessPerformanceSample not_found;
      bool settled = false;
    } asker;
    pthread_t asker_thread;
    if (native_thread::call_real_pthread_create(
            &asker_thread, nullptr,
            [](void* raw) -> void* {
              auto* a = static_cast<Asker*>(raw);
              native_thread::register_current_tid();
              // The blocked threads signal before they reach their waits, and the kernel tells no
              // one when they get there: poll until it shows all five waiting (the main thread
              // too), so the samples below see settled states. The asking thread is never among
              // them: it asks, so it is reported running.
              const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
              while (std::chrono::steady_clock::now() < deadline && !a->settled) {
                auto states = linux::get_thread_statuses();
                size_t waiting = 0;
                if (states) {
                  for (const auto& [thread, state] : states->threads) waiting += state == ThreadStatus::Waiting;
                  for (ThreadStatus state : states->unregistered) waiting += state == ThreadStatus::Waiting;
                }
                a->settled = waiting == 5;
                if (!a->settled) usleep(1000);
              }
              SystemInformation system;
              a->sample = ProcessPerformanceSample::current_process(system);
              NotFound hidden;
              a->not_found = ProcessPerformanceSample::current_process(hidden);
              return nullptr;
            },
            &asker) != 0)
      return 6;
    pthread_join(asker_thread, nullptr);
    if (!asker.settled) return 4;
    const ProcessPerformanceSample& sample = asker.sample;
    const ProcessPerformanceSample& not_found = asker.not_found;
    {
      std::lock_guard lock(mutex);
      done = true;
      cv.notify_all();
    }
    py.join();
    pthread_join(*own, nullptr);
    pthread_join(unseen_thread, nullptr);
    fixture.release();

    if (sample.pid.value != static_cast<uint64_t>(getpid())) return 10;
    if (sample.python_thread_callstacks.size() != 1) return 11;
    const auto& t = sample.python_thread_callstacks[0];
    if (t.thread != python_thread || !t.callstack.calls.empty() || t.status != ThreadStatus::Waiting) return 12;
    const FunctionId library = python::calculate_function_id(fixture.path, "non-python-thread", 0);
    util::HashMap<FunctionId, StatusCounts> expected;
    expected[library] = StatusCounts{{1, 1, 0, 0}};
    // The asking thread, running (however long it waited for the kernel's figures, it is shown as
    // it was when it asked), and the one started past the profiler, waiting; not the main thread.
    expected[native_thread::UNIDENTIFIED] = StatusCounts{{1, 1, 0, 0}};
    if (sample.native_threads != expected) {
      for (const auto& [id, counts] : sample.native_threads)
        fprintf(stderr, "%llx: %g %g %g %g\n", static_cast<unsigned long long>(id.as_u64()), counts.counts[0],
                counts.counts[1], counts.counts[2], counts.counts[3]);
      return 13;
    }
    // Not visible: Python threads all `Other`, no native counts.
    if (not_found.python_thread_callstacks.size() != 1 ||
        not_found.python_thread_callstacks[0].status != ThreadStatus::Other || !not_found.native_threads.empty())
      return 14;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// Every thread listed by the kernel and known to the tid registry gets a state: a thread that
// spins is running, and so is the asking thread, although it sleeps while the look is taken.
TEST(RunStates, ThisProcessesThreads) {
  native_thread::register_current_tid();
  std::atomic<bool> stop{false};
  std::atomic<ThreadId> spinner_id{0};
  std::thread spinner([&] {
    native_thread::register_current_tid();
    spinner_id = current_thread_id();
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  while (spinner_id.load() == 0) std::this_thread::yield();
  auto statuses = linux::get_thread_statuses();
  stop = true;
  spinner.join();
  ASSERT_TRUE(statuses.has_value()) << statuses.error().display();
  auto asking = statuses->threads.find(current_thread_id());
  ASSERT_NE(asking, statuses->threads.end());
  EXPECT_EQ(asking->second, ThreadStatus::Running);
  auto spinning = statuses->threads.find(spinner_id.load());
  ASSERT_NE(spinning, statuses->threads.end());
  EXPECT_EQ(spinning->second, ThreadStatus::Running);
}
