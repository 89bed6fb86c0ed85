#pragma once
// Rebuildable process-wide statics. A forked child starts with a copy of the parent's values,
// some of which hold locks or channel ends of threads that do not exist there; such values sit
// in a lazily built cell whose storage the child overwrites with a fresh, un-built cell. The
// old value is abandoned, never destroyed: its destructor could touch mutexes locked by threads
// that are gone.

#include <pthread.h>

#include <atomic>
#include <new>

namespace kestrovin::fork {

// A value built on first use by its building function. Never destroys its value, so it is safe
// to keep in static storage that background threads may still read during process exit.
template <class T>
class LazyCell {
 public:
  using Builder = T (*)();
  constexpr explicit LazyCell(Builder builder) : builder_(builder) {}
  LazyCell(const LazyCell&) = delete;
  LazyCell& operator=(const LazyCell&) = delete;

  // A builder that throws leaves the cell un-built (the next `get` builds again) and unlocked.
  T& get() {
    if (built_.load(std::memory_order_acquire)) [[likely]]
      return *value();
    pthread_mutex_lock(&mutex_);
    struct Unlock {
      pthread_mutex_t* mutex;
      ~Unlock() { pthread_mutex_unlock(mutex); }
    } unlock{&mutex_};
    if (!built_.load(std::memory_order_relaxed)) {
      new (storage_) T(builder_());
      built_.store(true, std::memory_order_release);
    }
    return *value();
  }
  bool is_built() const { return built_.load(std::memory_order_acquire); }

 private:
  T* value() { return std::launder(reinterpret_cast<T*>(storage_)); }

  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<bool> built_{false};
  Builder builder_;
  alignas(T) unsigned char storage_[sizeof(T)] = {};
};

// The public face of a rebuildable static: a reference to its private storage cell.
template <class T>
class SafeLazyWrapper {
 public:
  constexpr explicit SafeLazyWrapper(LazyCell<T>& storage) : storage_(&storage) {}
  LazyCell<T>& cell() const { return *storage_; }
  T& get() const { return storage_->get(); }
  T& operator*() const { return get(); }
  T* operator->() const { return &get(); }

 private:
  LazyCell<T>* storage_;
};

// Overwrites a cell's bytes with a fresh un-built cell; the old value is never destroyed. Only
// for a process with one thread (the fork child handler).
template <class T>
void rebuild_cell(LazyCell<T>& storage, typename LazyCell<T>::Builder builder) {
  new (&storage) LazyCell<T>(builder);
}

// ---- the rebuild table --------------------------------------------------------------------

// One row of the table from which the fork child handler rebuilds every rebuildable static and
// resets (or carries over) the surviving thread's rebuildable thread-locals, in ascending rank.
// Each row is registered beside the value it rebuilds, by the macros below, while the library
// loads; rows are linked in place, so registering allocates nothing. The ranks in use, and so
// the whole order, are spelled out by the fork test (tests/unit/fork/test_fork.cpp): the
// surviving thread's library identity first (20), then the statics (30 to 120), among them,
// after the registries it enters again, the surviving thread's Python stack mirror (85).
class RebuildRegistration {
 public:
  RebuildRegistration(int rank, const char* name, void (*rebuild)()) noexcept;
  RebuildRegistration(const RebuildRegistration&) = delete;
  RebuildRegistration& operator=(const RebuildRegistration&) = delete;

  int rank() const { return rank_; }
  const char* name() const { return name_; }
  void rebuild() const { rebuild_(); }
  const RebuildRegistration* next() const { return next_; }

 private:
  int rank_;
  const char* name_;
  void (*rebuild_)();
  // Set when a row of a higher rank is registered after this one.
  mutable const RebuildRegistration* next_ = nullptr;
};

// The first row of the table (lowest rank; rows of equal rank in registration order).
const RebuildRegistration* rebuild_table();

// Runs every row, in order. Only in a process with one thread (the fork child handler).
void rebuild_all();

}  // namespace kestrovin::fork

// Declares NAME (a SafeLazyWrapper<Type>) with `_initialize_NAME` and `reinitialize_NAME_static`
// beside it, in the current namespace. The definition goes in one .cpp file through
// KESTROVIN_DEFINE_REBUILDABLE_STATIC.
#define KESTROVIN_DECLARE_REBUILDABLE_STATIC(Type, NAME)           \
  extern ::kestrovin::fork::SafeLazyWrapper<Type> NAME;            \
  ::kestrovin::fork::LazyCell<Type>::Builder _initialize_##NAME(); \
  void reinitialize_##NAME##_static()

// Defines NAME, built by `build_function`, and enters its rebuild in the table at `rank`.
#define KESTROVIN_DEFINE_REBUILDABLE_STATIC(Type, NAME, build_function, rank)                     \
  ::kestrovin::fork::LazyCell<Type>::Builder _initialize_##NAME() { return &build_function; }   \
  constinit ::kestrovin::fork::LazyCell<Type> _real_##NAME{&build_function};                    \
  constinit ::kestrovin::fork::SafeLazyWrapper<Type> NAME{_real_##NAME};                        \
  void reinitialize_##NAME##_static() { ::kestrovin::fork::rebuild_cell(_real_##NAME, _initialize_##NAME()); } \
  [[maybe_unused]] const ::kestrovin::fork::RebuildRegistration _rebuild_##NAME{rank, #NAME, &reinitialize_##NAME##_static}

// Enters `reinitialize_NAME`, the reset of a rebuildable thread-local for the calling thread,
// in the table at `rank`. Beside the function's definition.
#define KESTROVIN_REGISTER_THREAD_LOCAL_REBUILD(NAME, rank) \
  [[maybe_unused]] const ::kestrovin::fork::RebuildRegistration _rebuild_##NAME{rank, #NAME, &reinitialize_##NAME}
