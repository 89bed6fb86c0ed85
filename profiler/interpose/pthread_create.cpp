// The interposed pthread_create: every thread that another library creates starts through a
// small wrapper that records the library holding its start routine, decides whether the thread
// tracks memory, and then runs the real start routine.

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/panics.h"
#include "core/thread_state.h"
#include "interpose/libc_overrides.h"
#include "memory/api.h"
#include "native_thread/native_thread.h"
#include "python/register.h"

namespace kestrovin::native_thread {

namespace {

struct PthreadMainData {
  void* (*start_routine)(void*);
  void* start_argument;
  std::optional<FunctionId> function_id;
  bool never_track;
};

// The profiler's part of a wrapped thread's start: its tracking slot, whether it tracks, its
// library identity.
void start_wrapped_thread(const PthreadMainData& data) {
  using namespace memory::thread_state;
  initialize_thread_local();
  if (memory::api::UPDATE_STATE->is_tracking()) enable_tracking_on_thread_start();
  set_current_thread_library(data.function_id);
  record_current_thread(data.function_id);
  if (data.never_track) NoTracking::forever(prevent_tracking());
}

void* pthread_main_shim(void* arg) {
  auto* data = static_cast<PthreadMainData*>(arg);
  void* (*routine)(void*) = data->start_routine;
  void* argument = data->start_argument;
  // This thread belongs to the program: a failure in the profiler's part becomes a panic
  // (profiling is marked broken, tracking stops on this thread) and the program's routine runs
  // regardless. The routine itself runs outside any handler of ours, as it would unwrapped, and
  // may end the thread as it would unwrapped: pthread_exit (the interpreter ends its daemon
  // threads so at exit) or cancellation unwinds through this frame, which holds nothing by then
  // and is not noexcept.
  panics::catch_at_entry([&] { start_wrapped_thread(*data); }, [] {});
  delete data;
  return routine(argument);
}

int wrapped_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start_routine)(void*),
                           void* argument) {
  if (!libc_overrides::READY_TO_INTERPOSE.load(std::memory_order_relaxed) || panics::PROFILING_BROKEN.is_broken()) {
    return call_real_pthread_create(thread, attr, start_routine, argument);
  }
  auto guard = memory::thread_state::prevent_tracking();
  auto own = get_dll_name(reinterpret_cast<const void*>(&pthread_main_shim));
  auto theirs = get_dll_name(reinterpret_cast<const void*>(start_routine));
  bool never_track = theirs && (theirs->find("libopenblas") != std::string::npos ||
                                theirs->find("libscipy_openblas") != std::string::npos);
  std::optional<FunctionId> identity;
  if (own != theirs) {
    identity = python::calculate_and_register_function_id(guard, theirs.value_or("Unknown"), "non-python-thread", 0,
                                                          python::Linetable{});
  }
  prepare_thread_to_library_map();
  auto* data = new PthreadMainData{start_routine, argument, identity, never_track};
  int rc = call_real_pthread_create(thread, attr, pthread_main_shim, data);
  if (rc != 0) delete data;  // never handed to a thread
  return rc;
}

}  // namespace

int interposed_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start_routine)(void*),
                              void* argument) noexcept {
  return panics::catch_at_entry([&] { return wrapped_pthread_create(thread, attr, start_routine, argument); },
                                [&] {
                                  // Identification failed (profiling is marked broken now): start
                                  // the thread unwrapped.
                                  auto real = real_pthread_create_or_null();
                                  return real != nullptr ? real(thread, attr, start_routine, argument) : EAGAIN;
                                });
}

}  // namespace kestrovin::native_thread
