#pragma once
// Per-thread tracking state and the no-tracking guard.
//
// Every allocation of the process asks this state whether to report it, so it lives in a
// plain-data initial-exec thread-local (no constructor, no destructor, no __tls_get_addr) and
// is never reached through anything that allocates, locks or throws on that path. A
// pthread key destructor marks the slot destroyed at thread exit.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace kestrovin::memory::thread_state {

inline constexpr uint64_t SAMPLING_BYTES = 1048576;

struct ThreadState {
  enum class Kind : uint8_t { NotTracking = 0, Tracking = 1, TemporarilyNotTracking = 2 };
  Kind kind = Kind::NotTracking;
  uint16_t additional_no_tracking_counter = 0;
  uint32_t unsampled_allocated_bytes = 0;

  static constexpr ThreadState new_() { return ThreadState{}; }
  static constexpr ThreadState tracking(uint32_t u) { return {Kind::Tracking, 0, u}; }
  static constexpr ThreadState temporarily_not_tracking(uint32_t u, uint16_t n) {
    return {Kind::TemporarilyNotTracking, n, u};
  }

  constexpr bool should_track() const { return kind == Kind::Tracking; }

  constexpr ThreadState enable_tracking() const {
    return kind == Kind::NotTracking ? tracking(0) : *this;
  }
  constexpr ThreadState increment_prevent_tracking_counter() const {
    switch (kind) {
      case Kind::Tracking:
        return temporarily_not_tracking(unsampled_allocated_bytes, 0);
      case Kind::TemporarilyNotTracking:
        return temporarily_not_tracking(
            unsampled_allocated_bytes,
            additional_no_tracking_counter == UINT16_MAX ? UINT16_MAX : additional_no_tracking_counter + 1);
      default:
        return *this;
    }
  }
  constexpr ThreadState decrement_prevent_tracking_counter() const {
    if (kind != Kind::TemporarilyNotTracking) return *this;
    if (additional_no_tracking_counter == 0) return tracking(unsampled_allocated_bytes);
    return temporarily_not_tracking(unsampled_allocated_bytes, additional_no_tracking_counter - 1);
  }
  // The sampling rule: sample once the thread's requested bytes reach 1 MiB, weighted by all of
  // them; `state` receives the new value.
  constexpr std::optional<uint64_t> should_sample_allocation(uint64_t size, ThreadState& state) const {
    state = *this;
    if (kind != Kind::Tracking) return std::nullopt;
    uint64_t t = size + unsampled_allocated_bytes;  // wraps, as intended
    if (t >= SAMPLING_BYTES) {
      state = tracking(0);
      return t;
    }
    state = tracking(static_cast<uint32_t>(t));
    return std::nullopt;
  }

  friend constexpr bool operator==(const ThreadState&, const ThreadState&) = default;
  std::string debug() const;
};

// Counter of should_track calls in flight on all threads; beyond 1000 the answer is false.
extern std::atomic<int32_t> CALLS_TO_CHECK_TRACKING;

// The guard that switches tracking off on the current thread while the profiler itself works.
class [[nodiscard]] NoTracking {
 public:
  NoTracking(NoTracking&& other) noexcept : active_(std::exchange(other.active_, false)) {}
  NoTracking(const NoTracking&) = delete;
  NoTracking& operator=(const NoTracking&) = delete;
  NoTracking& operator=(NoTracking&&) = delete;
  ~NoTracking();

  // Consumes the guard without releasing it: the thread stays out of tracking for good.
  static void forever(NoTracking guard) { guard.active_ = false; }

 private:
  friend NoTracking prevent_tracking();
  NoTracking() = default;
  bool active_ = true;
};

void enable_tracking_on_thread_start();
bool should_track() noexcept;
std::optional<uint64_t> should_sample_allocation(uint64_t size) noexcept;
NoTracking prevent_tracking();
void initialize_thread_local() noexcept;
void reinitialize_THREAD_STATE();

// The calling thread's state, or none when its slot is already destroyed (tests and tracing).
std::optional<ThreadState> current_state() noexcept;

}  // namespace kestrovin::memory::thread_state
