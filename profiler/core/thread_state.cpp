/*
 * Keeps each thread's ThreadState in a thread-local slot that reach creates on first access and
 * that a pthread key destructor marks destroyed at thread exit. Once the slot is destroyed, the
 * noexcept functions answer false or none, while prevent_tracking, enable_tracking_on_thread_start
 * and reinitialize_THREAD_STATE panic. Every change is computed by a ThreadState method that
 * returns a new value, which is then written back whole.
 */
#include "core/thread_state.h"

#include <pthread.h>

#include "core/panics.h"

namespace kestrovin::memory::thread_state {

std::atomic<int32_t> CALLS_TO_CHECK_TRACKING{0};

namespace {

enum class SlotStatus : uint8_t { Uncreated = 0, Live = 1, Destroyed = 2 };

struct Slot {
  SlotStatus status;
  ThreadState state;
};

// Constant-initialised plain data: the compiler reaches it with one %fs-relative access.
constinit thread_local Slot SLOT{SlotStatus::Uncreated, ThreadState{}};

pthread_key_t THREAD_STATE_KEY;
pthread_once_t THREAD_STATE_KEY_ONCE = PTHREAD_ONCE_INIT;

// Runs at thread exit because reach sets the key's value non-null; after that, reach returns null
// instead of creating the slot again.
void destroy_slot(void*) { SLOT.status = SlotStatus::Destroyed; }

void create_key() { pthread_key_create(&THREAD_STATE_KEY, destroy_slot); }

// The slot of the calling thread, created on first access; null once destroyed.
inline ThreadState* reach() noexcept {
  Slot& slot = SLOT;
  if (slot.status == SlotStatus::Live) [[likely]]
    return &slot.state;
  if (slot.status == SlotStatus::Destroyed) return nullptr;
  // Live before the key is set: pthread_setspecific may itself allocate, and that allocation
  // must find the slot.
  slot.status = SlotStatus::Live;
  slot.state = ThreadState::new_();
  pthread_once(&THREAD_STATE_KEY_ONCE, create_key);
  // Any non-null value makes the destructor run; nothing here reads it back.
  pthread_setspecific(THREAD_STATE_KEY, reinterpret_cast<void*>(1));
  return &slot.state;
}

ThreadState* reach_or_panic() {
  ThreadState* s = reach();
  if (s == nullptr) panic("cannot access a Thread Local Storage value during or after destruction");
  return s;
}

}  // namespace

std::string ThreadState::debug() const {
  switch (kind) {
    case Kind::NotTracking:
      return "NotTracking";
    case Kind::Tracking:
      return "Tracking { unsampled_allocated_bytes: " + std::to_string(unsampled_allocated_bytes) + " }";
    case Kind::TemporarilyNotTracking:
      return "TemporarilyNotTracking { unsampled_allocated_bytes: " + std::to_string(unsampled_allocated_bytes) +
             ", additional_no_tracking_counter: " + std::to_string(additional_no_tracking_counter) + " }";
  }
  return "?";
}

NoTracking::~NoTracking() {
  // A guard that was moved from, or consumed by forever, lowers no counter.
  if (!active_) return;
  // A destructor cannot panic; a slot torn down under a live guard just stays as it is.
  if (ThreadState* s = reach()) *s = s->decrement_prevent_tracking_counter();
}

void enable_tracking_on_thread_start() {
  ThreadState* s = reach_or_panic();
#ifdef KESTROVIN_DEBUG
  if (!(*s == ThreadState::new_()))
    panic("assertion `left == right` failed\n  left: " + s->debug() + "\n right: " + ThreadState::new_().debug());
#endif
  *s = s->enable_tracking();
}

bool should_track() noexcept {
  int32_t before = CALLS_TO_CHECK_TRACKING.fetch_add(1, std::memory_order_relaxed);
  bool answer = false;
  // Here before counts the checks already running, so with 1001 of them in flight this one answers
  // false without reaching the slot.
  if (before <= 1000) {
    if (ThreadState* s = reach()) answer = s->should_track();
  }
  CALLS_TO_CHECK_TRACKING.fetch_sub(1, std::memory_order_relaxed);
  return answer;
}

std::optional<uint64_t> should_sample_allocation(uint64_t size) noexcept {
  ThreadState* s = reach();
  if (s == nullptr) return std::nullopt;
  ThreadState next;
  auto weight = s->should_sample_allocation(size, next);
  *s = next;
  return weight;
}

NoTracking prevent_tracking() {
  ThreadState* s = reach_or_panic();
  *s = s->increment_prevent_tracking_counter();
  return NoTracking();
}

void initialize_thread_local() noexcept { (void)reach(); }

void reinitialize_THREAD_STATE() { *reach_or_panic() = ThreadState::new_(); }

std::optional<ThreadState> current_state() noexcept {
  if (ThreadState* s = reach()) return *s;
  return std::nullopt;
}

}  // namespace kestrovin::memory::thread_state
