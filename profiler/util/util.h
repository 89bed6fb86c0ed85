#pragma once
// Small helpers shared by the subsystems.

#include <optional>
#include <utility>

#include "util/hash.h"

namespace kestrovin::util {

// Runs `f` and returns its result. Marks code that must never panic (the allocation path);
// it adds no check of its own.
template <class F>
inline decltype(auto) assert_panic_free(F&& f) noexcept {
  return std::forward<F>(f)();
}

// Runs `f` out of line, marked as rarely taken, so the rare path stays out of hot code.
template <class F>
[[gnu::noinline, gnu::cold]] decltype(auto) cold(F&& f) {
  return std::forward<F>(f)();
}

// Holds a callable and runs it exactly once when dropped, also while unwinding.
template <class F>
class DropGuard {
 public:
  explicit DropGuard(F f) : f_(std::move(f)) {}
  DropGuard(DropGuard&& other) noexcept : f_(std::exchange(other.f_, std::nullopt)) {}
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;
  DropGuard& operator=(DropGuard&&) = delete;
  ~DropGuard() {
    if (f_) {
      auto f = std::move(*f_);
      f_.reset();
      f();
    }
  }

 private:
  std::optional<F> f_;
};

template <class F>
DropGuard<F> drop_guard(F f) {
  return DropGuard<F>(std::move(f));
}

}  // namespace kestrovin::util
