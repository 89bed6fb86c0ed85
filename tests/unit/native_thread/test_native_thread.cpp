#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/configuration.h"
#include "core/panics.h"
#include "core/thread_state.h"
#include "memory/api.h"
#include "native_thread/native_thread.h"
#include "python/function_id.h"
#include "python/thread_stack.h"

#include "byte_and_child_helpers.h"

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
  int status = child_exit_status([] {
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
    // (Their map lookup is not checked: pthread_t values of ended threads are reused, and the
    // map keeps old entries.)
    panics::PROFILING_BROKEN.set_broken();
    Seen broken;
    if (plain.run(record, &broken) != 0) return 12;
    if (broken.identity != FunctionId::unknown()) return 13;
    return 0;
  });
  EXPECT_EQ(status, 0);
}
