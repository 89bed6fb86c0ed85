#include "native_thread/native_thread.h"

#include <dlfcn.h>

#include <cxxabi.h>

#include <cstring>
#include <memory>

#include <unistd.h>

#include <mutex>

#include "core/panics.h"
#include "core/real_functions.h"
#include "core/safe_lazy.h"
#include "core/thread_state.h"
#include "util/hash.h"

namespace kestrovin::native_thread {

namespace {

using PthreadCreate = PthreadCreateFunction;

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

PthreadCreate real_pthread_create() {
  PthreadCreate f = real_functions::pthread_create.load(std::memory_order_acquire);
  if (f == nullptr) {
    real_functions::resolve();
    f = real_functions::pthread_create.load(std::memory_order_acquire);
    if (f == nullptr) panic("Failed to load pthread_create()");
  }
  return f;
}

struct TidRegistry {
  std::mutex mutex;
  util::HashMap<pid_t, pthread_t> threads;
};

TidRegistry build_tid_registry() { return TidRegistry(); }

}  // namespace

KESTROVIN_DEFINE_REBUILDABLE_STATIC(TidRegistry, TID_REGISTRY, build_tid_registry, 60);
KESTROVIN_DEFINE_REBUILDABLE_STATIC(TidToDll, TID_TO_DLL, build_tid_to_dll, 50);

std::optional<std::string> get_dll_name(const void* address) {
  Dl_info info;
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') return std::nullopt;
  return std::string(info.dli_fname);
}

void startup_environment_check() { (void)real_pthread_create(); }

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
KESTROVIN_REGISTER_THREAD_LOCAL_REBUILD(THREAD_LOCAL_DLL, 20);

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

void prepare_thread_to_library_map() { (void)TID_TO_DLL.get(); }

void set_current_thread_library(std::optional<FunctionId> identity) noexcept {
  THREAD_LOCAL_DLL = identity ? ThreadLocalDll{true, identity->value} : ThreadLocalDll{false, 0};
}

// The system's pthread_create without panicking: a null result when it can't be resolved.
PthreadCreate real_pthread_create_or_null() noexcept {
  PthreadCreate f = real_functions::pthread_create.load(std::memory_order_acquire);
  if (f == nullptr) f = reinterpret_cast<PthreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
  return f;
}


void register_current_tid() {
  auto guard = memory::thread_state::prevent_tracking();
  TidRegistry& registry = *TID_REGISTRY;
  std::lock_guard lock(registry.mutex);
  registry.threads[gettid()] = pthread_self();
}

std::optional<pthread_t> pthread_for_tid(pid_t tid) {
  TidRegistry& registry = *TID_REGISTRY;
  std::lock_guard lock(registry.mutex);
  auto it = registry.threads.find(tid);
  if (it == registry.threads.end()) return std::nullopt;
  return it->second;
}

namespace {

struct OwnThreadStart {
  std::string name;
  std::function<void()> body;
};

void* own_thread_main(void* arg) {
  // Started by the system's thread start: nothing may unwind out of here. Any exception becomes a
  // panic (profiling is marked broken) and the thread ends.
  std::unique_ptr<OwnThreadStart> start(static_cast<OwnThreadStart*>(arg));
  try {
    memory::thread_state::NoTracking::forever(memory::thread_state::prevent_tracking());
    record_current_thread(std::nullopt);  // the sampler leaves the profiler's own threads out
    if (!start->name.empty()) pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
    start->body();
  } catch (const abi::__forced_unwind&) {
    throw;  // thread cancellation must finish unwinding
  } catch (...) {
    panics::panic_from_current_exception();
  }
  return nullptr;
}

}  // namespace

Result<pthread_t> spawn_own_thread(std::string name, std::function<void()> body, bool detached) {
  auto guard = memory::thread_state::prevent_tracking();
  auto start = std::make_unique<OwnThreadStart>(OwnThreadStart{std::move(name), std::move(body)});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = call_real_pthread_create(&thread, &attr, own_thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return make_error(std::string("failed to spawn thread: ") + std::strerror(rc));
  start.release();  // owned by the new thread now
  return thread;
}

}  // namespace kestrovin::native_thread
