#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/configuration.h"
#include "core/panics.h"
#include "core/thread_state.h"
#include "memory/api.h"
#include "native_thread/native_thread.h"
#include "performance/linux.h"
#include "pyapi/pyapi.h"
#include "python/eval_hook.h"
#include "python/function_id.h"
#include "python/thread_stack.h"

#include "byte_and_child_helpers.h"
#include "python_env.h"

using namespace kestrovin;
using memory::memorytracking::FunctionId;

using kestrovin::testing::child_exit_status;

namespace {

using RunThread = int (*)(void (*)(void*), void*);

struct Seen {
  std::optional<FunctionId> identity;
  std::optional<memory::thread_state::ThreadState> state;
  std::optional<FunctionId> in_map;
  std::optional<memory::memorytracking::Callstack> callstack;
};

void record(void* raw) {
  auto* seen = static_cast<Seen*>(raw);
  seen->identity = native_thread::get_current_thread_function_id();
  seen->state = memory::thread_state::current_state();
  seen->in_map = native_thread::NativeThreadsIdentifier::new_().get_function_id(performance::current_thread_id());
  seen->callstack = native_thread::get_current_thread_callstack();
}

struct Fixture {
  std::string path;
  RunThread run;
};

Fixture load(const char* name) {
  std::string path = std::string(KESTROVIN_FIXTURE_DIR) + "/" + name;
  void* handle = dlopen(path.c_str(), RTLD_NOW);
  EXPECT_NE(handle, nullptr) << dlerror();
  return Fixture{path, reinterpret_cast<RunThread>(dlsym(handle, "fixture_run_thread"))};
}

FunctionId library_identity(const std::string& path) {
  return python::calculate_function_id(path, "non-python-thread", 0);
}

}  // namespace

// Threads are identified by the library holding their start routine; before the state thread
// runs they never track, afterwards they do unless their library is an OpenBLAS build.
TEST(NativeThreads, IdentityAndTracking) {
  // The child's configuration makes an IPC directory that no exit hook removes: it goes into a
  // directory of this test's, removed afterwards, rather than staying behind in /tmp.
  char scratch[] = "/tmp/kestrovin-test-XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
  int status = child_exit_status([&scratch] {
    setenv("TMPDIR", scratch, 1);
    using memory::thread_state::ThreadState;
    unsetenv("__KESTROVIN_IPC_DIRECTORY");
    unsetenv("KESTROVIN_OUTPUT_PATH");
    Fixture plain = load("libnativethreads_fixture.so");
    Fixture blas = load("libopenblas_fixture.so");

    Seen before;
    if (plain.run(record, &before) != 0) return 1;
    if (before.identity != library_identity(plain.path)) return 2;
    if (before.in_map != library_identity(plain.path)) return 3;
    if (before.state != ThreadState::new_()) return 4;  // started before the state thread: never tracks
    if (!before.callstack || before.callstack->calls.size() != 1 ||
        before.callstack->calls[0].function != library_identity(plain.path) ||
        before.callstack->calls[0].line_number != memory::memorytracking::LineNumberInfo::line_number(0))
      return 5;

    memory::api::UPDATE_STATE->start_thread(*configuration::CONFIGURATION);
    Seen after, openblas;
    if (plain.run(record, &after) != 0 || blas.run(record, &openblas) != 0) return 6;
    if (after.state != ThreadState::tracking(0)) return 7;
    if (openblas.identity != library_identity(blas.path)) return 8;
    if (openblas.state != ThreadState::temporarily_not_tracking(0, 0)) return 9;  // pinned off

    // A thread started from this very binary (the profiler's own image) has no identity.
    Seen own;
    pthread_t thread;
    pthread_create(
        &thread, nullptr,
        [](void* raw) -> void* {
          record(raw);
          return nullptr;
        },
        &own);
    pthread_join(thread, nullptr);
    if (own.identity.has_value() || own.callstack.has_value() || own.in_map.has_value()) return 10;

    // The main thread keeps the all-ones identity.
    auto main_stack = native_thread::get_current_thread_callstack();
    if (!main_stack || main_stack->calls[0].function != FunctionId::unknown()) return 11;

    // Once profiling is broken, new threads start unwrapped and keep the unidentified identity.
    // (Their map lookup is not checked: pthread_t values of ended threads are reused, and an
    // ended thread's entry stays until the next look at the kernel's threads.)
    panics::PROFILING_BROKEN.set_broken();
    Seen broken;
    if (plain.run(record, &broken) != 0) return 12;
    if (broken.identity != FunctionId::unknown()) return 13;
    return 0;
  });
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  EXPECT_EQ(status, 0);
}

namespace {

// The tids /proc/self/task lists now, added to `listing`.
void list_threads(native_thread::TidListing& listing) {
  DIR* tasks = opendir("/proc/self/task");
  ASSERT_NE(tasks, nullptr);
  while (dirent* entry = readdir(tasks)) {
    if (auto tid = native_thread::parse_tid(entry->d_name)) listing.add(*tid);
  }
  closedir(tasks);
}

// What the tid registry answers for `tid` after a look at the kernel's threads.
std::optional<pthread_t> registered_as(pid_t tid) {
  native_thread::TidListing look;
  list_threads(look);
  (void)look.resolve();
  // A listing that shows the tid keeps it, whether or not the thread is still there.
  native_thread::TidListing query;
  list_threads(query);
  query.add(tid);
  return query.resolve().back();
}

// The same once the thread `tid` has gone from the kernel too (a joined thread can linger there
// for a moment); bounded.
std::optional<pthread_t> registered_as_once_gone(pid_t tid) {
  for (int attempt = 0; attempt < 2000 && syscall(SYS_tgkill, getpid(), tid, 0) == 0; ++attempt) usleep(1000);
  return registered_as(tid);
}

// A thread started past the profiler's thread-start wrapper (as a thread that existed before
// start-up is), which registers like a thread that runs Python frames, then runs `body`.
template <class F>
void run_unwrapped(F body) {
  pthread_t thread;
  ASSERT_EQ(native_thread::call_real_pthread_create(
                &thread, nullptr,
                [](void* raw) -> void* {
                  (*static_cast<F*>(raw))();
                  return nullptr;
                },
                &body),
            0);
  pthread_join(thread, nullptr);
}

struct Ids {
  pthread_t thread{};
  pid_t tid = 0;
};

void remember_ids(void* raw) {
  auto* ids = static_cast<Ids*>(raw);
  ids->thread = pthread_self();
  ids->tid = gettid();
}

}  // namespace

// Thousands of short threads of every kind that registers (started through the wrapper by a
// native library, started past it and registered as Python-frame threads are, and Python's own
// threads with the frame hook on) leave tables about as large as the threads alive at once, with
// no sampler running to look at the kernel's threads.
TEST(TidTables, StayBoundedUnderThreadChurn) {
  int status = child_exit_status([] {
    Fixture plain = load("libnativethreads_fixture.so");
    for (int i = 0; i < 20000; ++i) {
      if (plain.run([](void*) {}, nullptr) != 0) return 1;
    }
    const auto after_native = native_thread::table_sizes();
    for (int i = 0; i < 20000; ++i) run_unwrapped([] { native_thread::register_current_tid(); });
    const auto after_registered = native_thread::table_sizes();

    kestrovin::testing::ensure_python();
    {
      pyapi::Gil gil;
      python::startup_environment_check();
      python::install_custom_eval_function();
      if (!pyapi::run_snippet("import threading\n"
                              "def work():\n    return sum(range(10))\n"
                              "for _ in range(20000):\n"
                              "    t = threading.Thread(target=work)\n    t.start()\n    t.join()\n",
                              nullptr)) {
        fprintf(stderr, "%s\n", pyapi::take_error_text().c_str());
        return 2;
      }
    }
    const auto after_python = native_thread::table_sizes();
    for (const auto& sizes : {after_native, after_registered, after_python}) {
      fprintf(stderr, "tids %zu, libraries %zu\n", sizes.tids, sizes.libraries);
      if (sizes.tids > 300 || sizes.libraries > 300) return 3;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// An ended thread's entries go at the next look at the kernel's threads (here the run-state query
// of a sample): a later thread that is given its pthread_t, or its tid, is then never taken for
// it. A live thread that a listing does not show (one taken before it started, or one cut short
// while threads end) keeps its entries.
TEST(TidTables, EndedThreadsAreForgottenAndNeverTakenForLaterOnes) {
  int status = child_exit_status([] {
    native_thread::register_current_tid();  // as start-up does
    Fixture plain = load("libnativethreads_fixture.so");
    const FunctionId library = library_identity(plain.path);
    Ids ended;
    if (plain.run(remember_ids, &ended) != 0) return 1;
    // Until the next look, the ended thread keeps its entries.
    if (native_thread::NativeThreadsIdentifier::new_().get_function_id(ended.thread) != library) return 2;
    if (registered_as_once_gone(ended.tid) != std::nullopt) return 3;  // that was a look

    // A thread started past the wrapper that never registers; glibc gives it the ended thread's
    // pthread_t (its cached stack) if it can.
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false, done = false;
    Ids later;
    std::thread waiter([&] {
      run_unwrapped([&] {
        std::unique_lock lock(mutex);
        remember_ids(&later);
        started = true;
        cv.notify_all();
        cv.wait(lock, [&] { return done; });
      });
    });
    {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return started; });
    }
    auto statuses = performance::linux::get_thread_statuses();
    const auto libraries = native_thread::NativeThreadsIdentifier::new_();
    {
      std::lock_guard lock(mutex);
      done = true;
      cv.notify_all();
    }
    waiter.join();
    if (!statuses) return 4;
    if (statuses->threads.contains(static_cast<uint64_t>(later.thread))) return 5;
    if (statuses->unregistered.size() != 1) return 6;
    // Whether or not it got the ended thread's pthread_t, it is not of that library.
    if (libraries.get_function_id(later.thread) != native_thread::UNIDENTIFIED) return 7;

    // A thread that registers after the listing of a look, which could not show it, is kept.
    native_thread::TidListing look;
    list_threads(look);
    Ids newer;
    std::mutex newer_mutex;
    std::condition_variable newer_cv;
    bool registered = false, release = false;
    std::thread holder([&] {
      run_unwrapped([&] {
        native_thread::register_current_tid();
        std::unique_lock lock(newer_mutex);
        remember_ids(&newer);
        registered = true;
        newer_cv.notify_all();
        newer_cv.wait(lock, [&] { return release; });
      });
    });
    {
      std::unique_lock lock(newer_mutex);
      newer_cv.wait(lock, [&] { return registered; });
    }
    (void)look.resolve();
    auto kept = registered_as(newer.tid);
    {
      std::lock_guard lock(newer_mutex);
      release = true;
      newer_cv.notify_all();
    }
    holder.join();
    if (!kept || !pthread_equal(*kept, newer.thread)) return 8;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// The profiler's own threads are recorded before spawn_own_thread returns, so a sample taken right
// after never counts one as a thread of an unknown library.
TEST(TidTables, OwnThreadsAreRecordedWhenSpawned) {
  int status = child_exit_status([] {
    native_thread::register_current_tid();  // as start-up does
    for (int i = 0; i < 200; ++i) {
      std::atomic<bool> release{false};
      auto thread = native_thread::spawn_own_thread("own", [&] {
        while (!release.load()) usleep(100);
      }, false);
      if (!thread) return 1;
      auto statuses = performance::linux::get_thread_statuses();
      const auto identity = native_thread::NativeThreadsIdentifier::new_().get_function_id(*thread);
      release = true;
      pthread_join(*thread, nullptr);
      // (A listing taken while the previous thread ends may stop short of this one: only what it
      // shows is checked.)
      if (!statuses || !statuses->unregistered.empty()) return 2;
      if (identity.has_value()) return 4;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// A thread started with a descriptor table of its own holds none of the program's descriptors:
// what it opens takes no number in the program's table (every descriptor of the program keeps its
// file), and a pipe the program closes is closed for real (its reader sees the end while the
// thread runs). With standard error it keeps a copy of the program's descriptor 2 and has
// /dev/null at 0 and 1; with null standard streams it has /dev/null at 0, 1 and 2 and keeps no
// copy of the program's standard error. It blocks every signal, so that the program's handlers run
// where the program's descriptors are.
TEST(OwnDescriptorTables, HoldNoneOfTheProgramsDescriptors) {
  // Which file each of the program's low descriptors names.
  const auto program_files = [] {
    std::map<int, std::pair<dev_t, ino_t>> files;
    for (int fd = 0; fd < 64; ++fd) {
      struct stat seen{};
      if (::fstat(fd, &seen) == 0) files[fd] = {seen.st_dev, seen.st_ino};
    }
    return files;
  };
  struct stat null_device{};
  ASSERT_EQ(::stat("/dev/null", &null_device), 0);
  struct stat program_stderr{};
  ASSERT_EQ(::fstat(STDERR_FILENO, &program_stderr), 0);
  for (const auto kind : {native_thread::Descriptors::Own, native_thread::Descriptors::OwnWithStderr,
                          native_thread::Descriptors::OwnWithNullStdio}) {
    SCOPED_TRACE(kind == native_thread::Descriptors::Own             ? "own"
                 : kind == native_thread::Descriptors::OwnWithStderr ? "own, with standard error"
                                                                     : "own, with null standard streams");
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const auto before = program_files();

    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false, write_end_closed = false;
    int seen_read_end = 0;
    bool stderr_kept = false, standard_null = false, stderr_null = false, signals_blocked = false;
    auto thread = native_thread::spawn_own_thread("", [&] {
      seen_read_end = ::fcntl(ends[0], F_GETFD) < 0 ? errno : 0;
      struct stat seen{};
      stderr_kept = ::fstat(STDERR_FILENO, &seen) == 0 && seen.st_dev == program_stderr.st_dev &&
                    seen.st_ino == program_stderr.st_ino;
      standard_null = true;
      for (int fd : {STDIN_FILENO, STDOUT_FILENO})
        standard_null = standard_null && ::fstat(fd, &seen) == 0 && S_ISCHR(seen.st_mode) &&
                        seen.st_rdev == null_device.st_rdev;
      stderr_null = ::fstat(STDERR_FILENO, &seen) == 0 && S_ISCHR(seen.st_mode) && seen.st_rdev == null_device.st_rdev;
      sigset_t mask;
      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      signals_blocked = sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGCHLD) == 1;
      std::vector<int> files;
      for (int i = 0; i < 8; ++i) files.push_back(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
      std::unique_lock lock(mutex);
      opened = true;
      changed.notify_all();
      changed.wait(lock, [&] { return write_end_closed; });
      for (int fd : files) ::close(fd);
    }, /*detached=*/false, kind);
    ASSERT_TRUE(thread.has_value());
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return opened; });
    }
    EXPECT_EQ(program_files(), before);
    ::close(ends[1]);
    // The end, at once: the thread holds no copy (the wait is only a bound).
    pollfd end{ends[0], POLLIN, 0};
    EXPECT_EQ(::poll(&end, 1, 30000), 1);
    char byte;
    if (end.revents != 0) {
      EXPECT_EQ(::read(ends[0], &byte, 1), 0);
    }
    {
      std::lock_guard lock(mutex);
      write_end_closed = true;
      changed.notify_all();
    }
    pthread_join(*thread, nullptr);
    ::close(ends[0]);

    EXPECT_EQ(seen_read_end, EBADF);
    EXPECT_TRUE(signals_blocked);
    if (kind == native_thread::Descriptors::OwnWithStderr) {
      EXPECT_TRUE(stderr_kept);
      EXPECT_TRUE(standard_null);
    }
    if (kind == native_thread::Descriptors::OwnWithNullStdio) {
      EXPECT_TRUE(standard_null);
      EXPECT_TRUE(stderr_null);
      const bool program_stderr_is_null =
          S_ISCHR(program_stderr.st_mode) && program_stderr.st_rdev == null_device.st_rdev;
      if (!program_stderr_is_null) {
        EXPECT_FALSE(stderr_kept);
      }
    }
  }
}

TEST(OwnDescriptorTables, AThreadKnowsWhetherItWorksInTheProgramsTable) {
  // The debug build's check that such a thread never takes the interpreter lock relies on this.
  EXPECT_FALSE(native_thread::has_own_descriptor_table());
  for (const auto kind : {native_thread::Descriptors::Shared, native_thread::Descriptors::Own,
                          native_thread::Descriptors::OwnWithStderr}) {
    bool own = false;
    bool shared_child = false;  // a thread it starts in the shared table works in its table
    auto thread = native_thread::spawn_own_thread("", [&] {
      own = native_thread::has_own_descriptor_table();
      auto child = native_thread::spawn_own_thread(
          "", [&] { shared_child = native_thread::has_own_descriptor_table(); }, /*detached=*/false,
          native_thread::Descriptors::Shared);
      if (child) pthread_join(*child, nullptr);
    }, /*detached=*/false, kind);
    ASSERT_TRUE(thread.has_value());
    pthread_join(*thread, nullptr);
    EXPECT_EQ(own, kind != native_thread::Descriptors::Shared);
    EXPECT_EQ(shared_child, own);
  }
  EXPECT_FALSE(native_thread::has_own_descriptor_table());
}
