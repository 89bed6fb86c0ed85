#include "native_thread.h"

#include <dlfcn.h>

#include <cxxabi.h>

#include <cstring>
#include <memory>

#include <unistd.h>

#include <mutex>

#include "fork/safe_lazy.h"
#include "memory/thread_state.h"
#include "panics.h"
#include "util/hash.h"

namespace kestrovin::native_thread {

namespace {

struct TidRegistry {
  std::mutex mutex;
  util::HashMap<pid_t, pthread_t> threads;
};

TidRegistry build_tid_registry() { return TidRegistry(); }

}  // namespace

KESTROVIN_DEFINE_REBUILDABLE_STATIC(TidRegistry, TID_REGISTRY, build_tid_registry)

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
