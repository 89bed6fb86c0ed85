// The interposed pthread_create: every thread that another library creates starts through a
// small wrapper that records the library holding its start routine, decides whether the thread
// tracks memory, and then runs the real start routine.

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "libc_overrides.h"
#include "memory/api.h"
#include "memory/thread_state.h"
#include "native_thread.h"
#include "panics.h"
#include "python/register.h"
#include "python/thread_stack.h"

namespace kestrovin::native_thread {

namespace {

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct PthreadMainData {
  void* (*start_routine)(void*);
  void* start_argument;
  std::optional<FunctionId> function_id;
  bool never_track;
};

struct TidToDll {
  std::mutex mutex;
  util::HashMap<uint64_t, std::optional<FunctionId>> map;
};

TidToDll build_tid_to_dll() { return TidToDll(); }

// Plain-data per-thread identity: present + value.
struct ThreadLocalDll {
  bool present;
  uint64_t id;
};
constinit thread_local ThreadLocalDll THREAD_LOCAL_DLL{true, UINT64_MAX};

std::atomic<PthreadCreate> REAL_PTHREAD_CREATE{nullptr};

PthreadCreate real_pthread_create() {
  PthreadCreate f = REAL_PTHREAD_CREATE.load(std::memory_order_acquire);
  if (f == nullptr) {
    f = reinterpret_cast<PthreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
    if (f == nullptr) panic("Failed to load pthread_create()");
    REAL_PTHREAD_CREATE.store(f, std::memory_order_release);
  }
  return f;
}

}  // namespace

KESTROVIN_DEFINE_REBUILDABLE_STATIC(TidToDll, TID_TO_DLL, build_tid_to_dll)

int wrapped_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start_routine)(void*),
                           void* argument);

std::optional<std::string> get_dll_name(const void* address) {
  Dl_info info;
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') return std::nullopt;
  return std::string(info.dli_fname);
}

void startup_environment_check() { (void)real_pthread_create(); }

void startup_environment_check_noexcept() noexcept {
  REAL_PTHREAD_CREATE.store(reinterpret_cast<PthreadCreate>(dlsym(RTLD_NEXT, "pthread_create")),
                            std::memory_order_release);
}

int call_real_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start_routine)(void*),
                             void* argument) {
  return real_pthread_create()(thread, attr, start_routine, argument);
}

std::optional<FunctionId> get_current_thread_function_id() {
  if (!THREAD_LOCAL_DLL.present) return std::nullopt;
  return FunctionId{THREAD_LOCAL_DLL.id};
}

std::optional<memory::memorytracking::Callstack> get_current_thread_callstack() {
  auto id = get_current_thread_function_id();
  if (!id) return std::nullopt;
  return memory::memorytracking::Callstack::from_vec(
      {memory::memorytracking::CallSiteId{*id, memory::memorytracking::LineNumberInfo::line_number(0)}});
}

void reinitialize_THREAD_LOCAL_DLL() { THREAD_LOCAL_DLL = ThreadLocalDll{true, UINT64_MAX}; }

NativeThreadsIdentifier NativeThreadsIdentifier::new_() {
  NativeThreadsIdentifier out;
  TidToDll& t = *TID_TO_DLL;
  std::lock_guard lock(t.mutex);
  out.map_ = t.map;
  return out;
}

std::optional<FunctionId> NativeThreadsIdentifier::get_function_id(uint64_t thread_id) const {
  auto it = map_.find(thread_id);
  if (it == map_.end()) return UNIDENTIFIED;
  return it->second;
}

void record_current_thread(std::optional<FunctionId> identity) {
  auto guard = memory::thread_state::prevent_tracking();
  TidToDll& t = *TID_TO_DLL;
  {
    std::lock_guard lock(t.mutex);
    t.map[performance::current_thread_id()] = identity;
  }
  register_current_tid();
}

namespace {

// The profiler's part of a wrapped thread's start: its tracking slot, whether it tracks, its
// library identity.
void start_wrapped_thread(const PthreadMainData& data) {
  using namespace memory::thread_state;
  initialize_thread_local();
  if (memory::api::UPDATE_STATE->is_tracking()) enable_tracking_on_thread_start();
  THREAD_LOCAL_DLL = data.function_id ? ThreadLocalDll{true, data.function_id->value} : ThreadLocalDll{false, 0};
  record_current_thread(data.function_id);
  if (data.never_track) NoTracking::forever(prevent_tracking());
}

// The system's pthread_create without panicking: a null result when it can't be resolved.
PthreadCreate real_pthread_create_or_null() noexcept {
  PthreadCreate f = REAL_PTHREAD_CREATE.load(std::memory_order_acquire);
  if (f == nullptr) f = reinterpret_cast<PthreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
  return f;
}

}  // namespace

void* pthread_main_shim(void* arg) {
  auto* data = static_cast<PthreadMainData*>(arg);
  void* (*routine)(void*) = data->start_routine;
  void* argument = data->start_argument;
  // This thread belongs to the program: a failure in the profiler's part becomes a panic
  // (profiling is marked broken, tracking stops on this thread) and the program's routine runs
  // regardless. The routine itself runs outside any handler of ours, as it would unwrapped.
  panics::catch_at_entry([&] { start_wrapped_thread(*data); }, [] {});
  delete data;
  return routine(argument);
}

int interposed_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start_routine)(void*),
                              void* argument) noexcept {
  return panics::catch_at_entry([&] { return wrapped_pthread_create(thread, attr, start_routine, argument); },
                                [&] {
                                  // Identification failed (profiling is marked broken now): start
                                  // the thread unwrapped.
                                  PthreadCreate real = real_pthread_create_or_null();
                                  return real != nullptr ? real(thread, attr, start_routine, argument) : EAGAIN;
                                });
}

int wrapped_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start_routine)(void*),
                           void* argument) {
  if (!libc_overrides::READY_TO_INTERPOSE.load(std::memory_order_relaxed) || panics::PROFILING_BROKEN.is_broken()) {
    return real_pthread_create()(thread, attr, start_routine, argument);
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
  (void)TID_TO_DLL.get();
  auto* data = new PthreadMainData{start_routine, argument, identity, never_track};
  int rc = real_pthread_create()(thread, attr, pthread_main_shim, data);
  if (rc != 0) delete data;  // never handed to a thread
  return rc;
}

}  // namespace kestrovin::native_thread
