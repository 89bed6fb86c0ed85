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

}  // namespace kestrovin::fork

// Declares NAME (a SafeLazyWrapper<Type>) with `_initialize_NAME` and `reinitialize_NAME_static`
// beside it, in the current namespace. The definition goes in one .cpp file through
// KESTROVIN_DEFINE_REBUILDABLE_STATIC.
#define KESTROVIN_DECLARE_REBUILDABLE_STATIC(Type, NAME)           \
  extern ::kestrovin::fork::SafeLazyWrapper<Type> NAME;            \
  ::kestrovin::fork::LazyCell<Type>::Builder _initialize_##NAME(); \
  void reinitialize_##NAME##_static()

#define KESTROVIN_DEFINE_REBUILDABLE_STATIC(Type, NAME, build_function)                       \
  ::kestrovin::fork::LazyCell<Type>::Builder _initialize_##NAME() { return &build_function; } \
  constinit ::kestrovin::fork::LazyCell<Type> _real_##NAME{&build_function};                  \
  constinit ::kestrovin::fork::SafeLazyWrapper<Type> NAME{_real_##NAME};                      \
  void reinitialize_##NAME##_static() { ::kestrovin::fork::rebuild_cell(_real_##NAME, _initialize_##NAME()); }
