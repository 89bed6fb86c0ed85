#include "native_thread/native_thread.h"

#include <dlfcn.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/panics.h"
#include "core/real_functions.h"
#include "core/safe_lazy.h"
#include "core/thread_state.h"
#include "util/hash.h"
#include "util/util.h"

namespace kestrovin::native_thread {

namespace {

using PthreadCreate = PthreadCreateFunction;

// A thread's library identity, with the thread's tid: the map is keyed by pthread_t, which glibc
// hands to a new thread once the old one has gone, so forgetting an ended thread must not take a
// newer thread's entry with it.
struct LibraryEntry {
  std::optional<FunctionId> identity;
  pid_t tid;
};

struct TidToDll {
  std::mutex mutex;
  util::HashMap<uint64_t, LibraryEntry> map;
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

// Below this many entries a registration never looks for ended threads.
constexpr size_t LOOK_FOR_ENDED_AT_LEAST = 128;

struct TidRegistry {
  std::mutex mutex;
  util::HashMap<pid_t, pthread_t> threads;
  // A registration that brings the registry to this many entries first looks for ended threads:
  // twice what the last look left, so the looks cost a constant share of the registrations.
  size_t look_at = LOOK_FOR_ENDED_AT_LEAST;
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
  out.map_.reserve(t.map.size());
  for (const auto& [thread, entry] : t.map) out.map_.emplace(thread, entry.identity);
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
    // Before the tid: a sample that finds the tid finds the library too.
    std::lock_guard lock(t.mutex);
    t.map.insert_or_assign(performance::current_thread_id(), LibraryEntry{identity, gettid()});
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


std::optional<pid_t> parse_tid(const char* name) {
  pid_t tid = 0;
  const char* end = name + std::strlen(name);
  auto [ptr, ec] = std::from_chars(name, end, tid);
  if (ec != std::errc() || ptr != end || tid <= 0) return std::nullopt;
  return tid;
}

namespace {

// Whether the kernel has no thread `tid` in this process any more.
bool thread_is_gone(pid_t pid, pid_t tid) { return syscall(SYS_tgkill, pid, tid, 0) != 0 && errno == ESRCH; }

// Under the registry's mutex, after a listing of /proc/self/task that showed the tids `listed`
// (sorted): an entry whose tid it did not show belongs to a thread that has ended, once the kernel
// confirms it (the thread may have started after the listing, and a listing taken while threads
// end can stop short). Forgets it, and the thread's library entry unless a newer thread has taken
// its pthread_t.
void forget_unlisted(TidRegistry& registry, const std::vector<pid_t>& listed) {
  const pid_t pid = getpid();
  std::vector<std::pair<pid_t, pthread_t>> ended;
  for (auto it = registry.threads.begin(); it != registry.threads.end();) {
    if (!std::binary_search(listed.begin(), listed.end(), it->first) && thread_is_gone(pid, it->first)) {
      ended.emplace_back(it->first, it->second);
      it = registry.threads.erase(it);
    } else {
      ++it;
    }
  }
  if (ended.empty() || !TID_TO_DLL.cell().is_built()) return;
  TidToDll& libraries = *TID_TO_DLL;
  std::lock_guard lock(libraries.mutex);
  for (const auto& [tid, thread] : ended) {
    auto it = libraries.map.find(static_cast<uint64_t>(thread));
    if (it != libraries.map.end() && it->second.tid == tid) libraries.map.erase(it);
  }
}

// A registration found the registry grown: looks for ended threads now, so that a program that
// starts and ends threads without ever being sampled keeps the tables small too. It asks the
// kernel about each entry rather than list /proc/self/task: the registering thread may be one of
// the program's, and a listing would take a descriptor in the program's table while the
// program's other threads run.
void look_for_ended_threads(TidRegistry& registry) {
  std::lock_guard lock(registry.mutex);
  // However the look ends (no memory), the next one is due when the registry has grown as much
  // again.
  auto settle = util::drop_guard([&registry]() noexcept {
    registry.look_at = std::max(LOOK_FOR_ENDED_AT_LEAST, 2 * registry.threads.size());
  });
  forget_unlisted(registry, {});
}

}  // namespace

void register_current_tid() {
  auto guard = memory::thread_state::prevent_tracking();
  TidRegistry& registry = *TID_REGISTRY;
  bool look = false;
  {
    std::lock_guard lock(registry.mutex);
    registry.threads.insert_or_assign(gettid(), pthread_self());
    if (registry.threads.size() >= registry.look_at) {
      registry.look_at = SIZE_MAX;  // one look at a time
      look = true;
    }
  }
  if (look) look_for_ended_threads(registry);
}

std::vector<std::optional<pthread_t>> TidListing::resolve() {
  auto guard = memory::thread_state::prevent_tracking();
  std::vector<std::optional<pthread_t>> threads;
  threads.reserve(tids_.size());
  std::vector<pid_t> sorted = tids_;
  std::sort(sorted.begin(), sorted.end());
  TidRegistry& registry = *TID_REGISTRY;
  std::lock_guard lock(registry.mutex);
  size_t found = 0;
  for (pid_t tid : tids_) {
    auto it = registry.threads.find(tid);
    if (it == registry.threads.end()) {
      threads.emplace_back();
    } else {
      ++found;
      threads.emplace_back(it->second);
    }
  }
  // Every entry listed: none has ended.
  if (found != registry.threads.size()) forget_unlisted(registry, sorted);
  if (registry.look_at != SIZE_MAX)
    registry.look_at = std::max(LOOK_FOR_ENDED_AT_LEAST, 2 * registry.threads.size());
  return threads;
}

TableSizes table_sizes() {
  TableSizes sizes;
  {
    TidRegistry& registry = *TID_REGISTRY;
    std::lock_guard lock(registry.mutex);
    sizes.tids = registry.threads.size();
  }
  TidToDll& libraries = *TID_TO_DLL;
  std::lock_guard lock(libraries.mutex);
  sizes.libraries = libraries.map.size();
  return sizes;
}

namespace {

// A futex word on the creator's stack: 1 once the new thread is recorded. The new thread touches
// it only to set it and wake the creator; the wake is a system call on its address, harmless
// after the creator has returned.
struct Recorded {
  std::atomic<uint32_t> word{0};

  void set() noexcept {
    word.store(1, std::memory_order_release);
    syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  void wait() noexcept {
    while (word.load(std::memory_order_acquire) == 0)
      syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  }
};

struct OwnThreadStart {
  std::string name;
  std::function<void()> body;
  Recorded* recorded;
  Descriptors descriptors;
  bool creators_table_is_own;
};

KESTROVIN_LETS_THREAD_END_NOINLINE void* own_thread_main(void* arg) {
  // Started by the system's thread start: nothing may unwind out of here but the end of the
  // thread. Any exception becomes a panic (profiling is marked broken) and the thread ends.
  std::unique_ptr<OwnThreadStart> start(static_cast<OwnThreadStart*>(arg));
  Recorded* recorded = start->recorded;  // null when the creator does not wait
  // The creator waits for this, however the recording goes.
  auto release_creator = util::drop_guard([&recorded]() noexcept {
    if (recorded != nullptr) std::exchange(recorded, nullptr)->set();
  });
  // Before anything else: no descriptor of the thread's ever takes a number in the program's table.
  if (start->descriptors == Descriptors::Shared) shares_creators_descriptor_table(start->creators_table_is_own);
  else (void)take_own_descriptor_table(start->descriptors);
  try {
    memory::thread_state::NoTracking::forever(memory::thread_state::prevent_tracking());
    record_current_thread(std::nullopt);  // the sampler leaves the profiler's own threads out
    if (recorded != nullptr) std::exchange(recorded, nullptr)->set();
    if (!start->name.empty()) pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
    start->body();
  } catch (const abi::__forced_unwind&) {
    // The thread is being ended (cancellation, or pthread_exit: the interpreter ends a thread
    // that takes its lock once it finalises): the unwind must run to the thread's start.
    throw;
  } catch (...) {
    panics::panic_from_current_exception();
  }
  return nullptr;
}

}  // namespace

Result<pthread_t> spawn_own_thread(std::string name, std::function<void()> body, bool detached,
                                   Descriptors descriptors, Started started) {
  auto guard = memory::thread_state::prevent_tracking();
  // Only samples need the creator to wait until the thread is recorded, and a broken profiler
  // takes none: the thread that puts the interpreter's evaluator back after a panic starts without
  // holding up the panicking thread.
  Recorded recorded;
  const bool wait = started == Started::Recorded && !panics::PROFILING_BROKEN.is_broken();
  auto start = std::make_unique<OwnThreadStart>(
      OwnThreadStart{std::move(name), std::move(body), wait ? &recorded : nullptr, descriptors,
                     has_own_descriptor_table()});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = call_real_pthread_create(&thread, &attr, own_thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return make_error(std::string("failed to spawn thread: ") + std::strerror(rc));
  start.release();  // owned by the new thread now
  if (wait) recorded.wait();
  return thread;
}

}  // namespace kestrovin::native_thread
