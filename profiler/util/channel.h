#pragma once
// Channels between the profiler's threads.
//
// `unbounded<T>()`: a FIFO queue with any number of senders and receivers. A send never waits
// for a receiver and never throws (it runs inside the allocator hooks, under a no-tracking
// guard: it may allocate, it takes one mutex, nothing more); it fails, handing the value back,
// once every receiver is gone. Receivers see the end of the channel once every sender is gone
// and the queue has been drained. Copying a sender or receiver clones it onto the same queue.
//
// Waking a sleeping receiver costs a system call on both sides, so a send wakes one only when a
// receiver is asleep and needs the value: a receiver blocked in `recv`/`recv_timeout` always
// does; one gathering a batch (`recv_batch`) does only for a value sent with `send`, once
// `send_batched` values fill its batch, or when the last sender goes. Who sleeps is counted
// under the queue's mutex, the same one a send pushes under, so no wake-up is ever lost.
//
// `reply_channel<T>()`: room for one message, one sender, one receiver. Dropping the sender
// without sending wakes a waiting receiver at once with `Disconnected`.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kestrovin::util {

// A failed send: the value that could not be delivered, given back to the caller.
template <class T>
struct SendError {
  T value;

  static constexpr std::string_view display() { return "sending on a closed channel"; }
  static std::string debug() { return "SendError(..)"; }
};

enum class TryRecvError { Empty, Disconnected };
enum class RecvTimeoutError { Timeout, Disconnected };
struct RecvError {
  static constexpr std::string_view display() { return "receiving on an empty and disconnected channel"; }
};

inline std::string_view display(TryRecvError e) {
  return e == TryRecvError::Empty ? "receiving on an empty channel" : "receiving on an empty and disconnected channel";
}
inline std::string_view display(RecvTimeoutError e) {
  return e == RecvTimeoutError::Timeout ? "timed out waiting on channel" : "channel is empty and disconnected";
}

template <class T>
using SendResult = std::expected<void, SendError<T>>;

namespace detail {

template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable readable;   // receivers that any value wakes
  std::condition_variable gathering;  // receivers gathering a batch
  std::deque<T> queue;
  size_t senders = 0;
  size_t receivers = 0;
  // Sleepers, and the wake-ups already on their way to them: a send wakes only a sleeper that
  // no earlier send has woken yet, so a stream of sends that outruns a waking receiver costs
  // one wake-up, not one per send.
  size_t waiting = 0;    // asleep in `readable`
  size_t woken = 0;      // of them, woken but not yet running (at most `waiting`)
  size_t gatherers = 0;  // asleep in `gathering`
  bool gatherers_woken = false;
  size_t batch_limit = SIZE_MAX;  // of the gatherers: a queue this long ends their gathering
  bool prompt_queued = false;     // a value sent with `send` is queued: gathering ends at once
  uint64_t wakeups = 0;           // wake-ups sent, for benchmarks and tests

  // With the mutex held, after a push: which sleepers the new value must wake.
  struct Wake {
    bool reader = false;
    bool gatherers = false;
  };
  Wake wake_for_push(bool prompt) {
    Wake wake;
    if (waiting > woken) {
      wake.reader = true;
      ++woken;
    }
    if (gatherers > 0 && !gatherers_woken && (prompt || queue.size() >= batch_limit)) {
      wake.gatherers = true;
      gatherers_woken = true;
    }
    wakeups += static_cast<uint64_t>(wake.reader) + static_cast<uint64_t>(wake.gatherers);
    return wake;
  }
  void notify(Wake wake) {
    if (wake.reader) readable.notify_one();
    if (wake.gatherers) gathering.notify_all();
  }

  // With the mutex held: sleeps in `readable` once, until woken (spuriously or not) or, for the
  // second form, until `deadline`; that one answers false when the deadline has passed.
  void sleep_readable(std::unique_lock<std::mutex>& lock) {
    ++waiting;
    readable.wait(lock);
    awake();
  }
  bool sleep_readable_until(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline) {
    ++waiting;
    const bool in_time = readable.wait_until(lock, deadline) == std::cv_status::no_timeout;
    awake();
    return in_time;
  }
  void awake() {
    --waiting;
    // Whichever wake-up this was, one fewer is on its way (a count that is off by one only
    // costs an extra wake-up later, never a missing one).
    if (woken > 0) --woken;
  }
  void taken() {
    if (queue.empty()) prompt_queued = false;
  }
  bool readable_now() const { return !queue.empty() || senders == 0; }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
  static_assert(std::is_nothrow_move_constructible_v<T>, "a send must not throw while moving its value");

 public:
  Sender(const Sender& other) : core_(other.core_) { attach(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      swap(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      Sender taken(std::move(other));
      swap(taken);
    }
    return *this;
  }
  ~Sender() { detach(); }

  Sender clone() const { return Sender(*this); }

  // Appends `value` to the queue. Fails, giving the value back, when every receiver is gone
  // (or, in the rare case, when the queue cannot grow); never blocks beyond the mutex. A
  // receiver gathering a batch takes it at once, with everything queued before it: send this
  // way what someone waits on.
  SendResult<T> send(T value) noexcept { return push(std::move(value), true); }

  // As `send`, but a receiver gathering a batch lets the value wait until the batch is full or
  // its gathering time is over; a receiver in `recv`/`recv_timeout` takes it at once.
  SendResult<T> send_batched(T value) noexcept { return push(std::move(value), false); }

  // True when every receiving end is gone, so that every send fails.
  bool is_disconnected() const noexcept {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->receivers == 0;
  }

  void swap(Sender& other) noexcept { core_.swap(other.core_); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded();

  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }

  SendResult<T> push(T value, bool prompt) noexcept {
    if (!core_) return std::unexpected(SendError<T>{std::move(value)});
    try {
      typename detail::ChannelCore<T>::Wake wake;
      {
        std::lock_guard lock(core_->mutex);
        if (core_->receivers == 0) return std::unexpected(SendError<T>{std::move(value)});
        // push_back leaves `value` untouched when it cannot allocate.
        core_->queue.push_back(std::move(value));
        if (prompt) core_->prompt_queued = true;
        wake = core_->wake_for_push(prompt);
      }
      // Outside the mutex, so that the woken receiver does not block on it at once; the
      // sleepers were counted under it, so a receiver that went to sleep after the push saw
      // the value first.
      core_->notify(wake);
      return {};
    } catch (...) {
      return std::unexpected(SendError<T>{std::move(value)});
    }
  }

  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->senders++;
  }
  void detach() noexcept {
    if (!core_) return;
    bool last;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) {
      core_->readable.notify_all();
      core_->gathering.notify_all();
    }
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver& other) : core_(other.core_) { attach(); }
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(const Receiver& other) {
    if (this != &other) {
      Receiver copy(other);
      swap(copy);
    }
    return *this;
  }
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      Receiver taken(std::move(other));
      swap(taken);
    }
    return *this;
  }
  ~Receiver() { detach(); }

  Receiver clone() const { return Receiver(*this); }

  // Waits for the next value; an error once the queue is empty and every sender is gone.
  std::expected<T, RecvError> recv() {
    if (!core_) return std::unexpected(RecvError{});
    std::unique_lock lock(core_->mutex);
    wait_readable(lock);
    if (core_->queue.empty()) return std::unexpected(RecvError{});
    return pop(lock);
  }

  // Waits for values, then gathers more before taking them all at once: it takes the whole
  // queue as soon as it holds `limit` values or one sent with `send`, once every sender is gone,
  // or when `gather` has passed since values were first seen. False once the queue is empty and
  // every sender is gone. `out` is cleared first, then holds the values in channel order.
  template <class Rep, class Period>
  bool recv_batch(std::deque<T>& out, std::chrono::duration<Rep, Period> gather, size_t limit) {
    out.clear();
    if (!core_) return false;
    std::unique_lock lock(core_->mutex);
    std::optional<std::chrono::steady_clock::time_point> deadline;
    while (true) {
      wait_readable(lock);
      if (core_->queue.empty()) return false;
      if (!deadline) deadline = std::chrono::steady_clock::now() + gather;
      gather_until(lock, *deadline, limit);
      // Another receiver may have taken the values meanwhile; then wait for new ones.
      if (!core_->queue.empty()) break;
    }
    out.swap(core_->queue);
    core_->taken();
    return true;
  }

  // Wake-ups that sends have made on this channel so far, and the receivers asleep right now
  // (for benchmarks, and for tests that must know a receiver sleeps before they send).
  uint64_t wakeups() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->mutex);
    return core_->wakeups;
  }
  struct Sleepers {
    size_t waiting = 0;    // in recv, recv_timeout or a batch's first wait
    size_t gathering = 0;  // in recv_batch, gathering
  };
  Sleepers sleepers() const {
    if (!core_) return {};
    std::lock_guard lock(core_->mutex);
    return {core_->waiting, core_->gatherers};
  }

  std::expected<T, TryRecvError> try_recv() {
    if (!core_) return std::unexpected(TryRecvError::Disconnected);
    std::unique_lock lock(core_->mutex);
    if (core_->queue.empty())
      return std::unexpected(core_->senders == 0 ? TryRecvError::Disconnected : TryRecvError::Empty);
    return pop(lock);
  }

  template <class Rep, class Period>
  std::expected<T, RecvTimeoutError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    if (!core_) return std::unexpected(RecvTimeoutError::Disconnected);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(core_->mutex);
    while (!core_->readable_now()) {
      if (!core_->sleep_readable_until(lock, deadline) && !core_->readable_now())
        return std::unexpected(RecvTimeoutError::Timeout);
    }
    if (core_->queue.empty()) return std::unexpected(RecvTimeoutError::Disconnected);
    return pop(lock);
  }

  // True when every sending end is gone (values may still be queued).
  bool is_disconnected() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->senders == 0;
  }

  size_t len() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->mutex);
    return core_->queue.size();
  }

  void swap(Receiver& other) noexcept { core_.swap(other.core_); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded();

  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }

  T pop(std::unique_lock<std::mutex>&) {
    T value = std::move(core_->queue.front());
    core_->queue.pop_front();
    core_->taken();
    return value;
  }

  // Until a value is queued or every sender is gone.
  void wait_readable(std::unique_lock<std::mutex>& lock) {
    while (!core_->readable_now()) core_->sleep_readable(lock);
  }
  bool batch_ready(size_t limit) const {
    return core_->queue.size() >= limit || core_->prompt_queued || core_->senders == 0 || core_->queue.empty();
  }
  // Sleeps in `gathering` until the batch is ready or the deadline has passed.
  void gather_until(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline, size_t limit) {
    if (batch_ready(limit)) return;
    core_->batch_limit = limit;
    core_->gatherers++;
    while (!batch_ready(limit)) {
      if (core_->gathering.wait_until(lock, deadline) == std::cv_status::timeout) break;
      // Whoever woke the gatherers has been heard: a later reason needs a wake-up of its own.
      core_->gatherers_woken = false;
    }
    if (--core_->gatherers == 0) {
      core_->batch_limit = SIZE_MAX;
      core_->gatherers_woken = false;
    }
  }

  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->receivers++;
  }
  // The last receiver takes the queued values with it, so that what they own (reply senders
  // among them) is released and anyone waiting on it learns so.
  void detach() noexcept {
    if (!core_) return;
    std::deque<T> abandoned;
    {
      std::lock_guard lock(core_->mutex);
      if (--core_->receivers == 0) abandoned.swap(core_->queue);
    }
    core_.reset();
    // `abandoned` is destroyed here, outside the mutex.
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

// ---- reply channel ---------------------------------------------------------------------------

namespace detail {

template <class T>
struct ReplyCore {
  std::mutex mutex;
  std::condition_variable readable;
  std::optional<T> slot;
  bool sender_alive = true;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class ReplyReceiver;

// Move-only: dropping it closes the channel.
template <class T>
class ReplySender {
  static_assert(std::is_nothrow_move_constructible_v<T>, "a send must not throw while moving its value");

 public:
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { close(); }

  // Fails, giving the value back, when the receiver is gone or the one slot is taken.
  SendResult<T> send(T value) noexcept {
    if (!core_) return std::unexpected(SendError<T>{std::move(value)});
    try {
      {
        std::lock_guard lock(core_->mutex);
        if (!core_->receiver_alive || core_->slot.has_value()) return std::unexpected(SendError<T>{std::move(value)});
        core_->slot.emplace(std::move(value));
      }
      core_->readable.notify_all();
      return {};
    } catch (...) {
      return std::unexpected(SendError<T>{std::move(value)});
    }
  }

  std::string debug() const { return "Sender"; }

 private:
  template <class U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> reply_channel();
  explicit ReplySender(std::shared_ptr<detail::ReplyCore<T>> core) : core_(std::move(core)) {}

  void close() noexcept {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      core_->sender_alive = false;
    }
    core_->readable.notify_all();
    core_.reset();
  }

  std::shared_ptr<detail::ReplyCore<T>> core_;
};

template <class T>
class ReplyReceiver {
 public:
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;
  ~ReplyReceiver() { close(); }

  // The reply, `Timeout`, or `Disconnected` as soon as the sender is gone without replying.
  template <class Rep, class Period>
  std::expected<T, RecvTimeoutError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    if (!core_) return std::unexpected(RecvTimeoutError::Disconnected);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(core_->mutex);
    bool ready =
        core_->readable.wait_until(lock, deadline, [&] { return core_->slot.has_value() || !core_->sender_alive; });
    if (!ready) return std::unexpected(RecvTimeoutError::Timeout);
    return take(lock);
  }

  std::expected<T, TryRecvError> try_recv() {
    if (!core_) return std::unexpected(TryRecvError::Disconnected);
    std::unique_lock lock(core_->mutex);
    if (core_->slot.has_value()) return take_value();
    return std::unexpected(core_->sender_alive ? TryRecvError::Empty : TryRecvError::Disconnected);
  }

 private:
  template <class U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> reply_channel();
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyCore<T>> core) : core_(std::move(core)) {}

  std::expected<T, RecvTimeoutError> take(std::unique_lock<std::mutex>&) {
    if (!core_->slot.has_value()) return std::unexpected(RecvTimeoutError::Disconnected);
    return take_value();
  }
  T take_value() {
    T value = std::move(*core_->slot);
    core_->slot.reset();
    return value;
  }

  void close() noexcept {
    if (!core_) return;
    std::optional<T> abandoned;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      abandoned.swap(core_->slot);
    }
    core_.reset();
  }

  std::shared_ptr<detail::ReplyCore<T>> core_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel() {
  auto core = std::make_shared<detail::ReplyCore<T>>();
  return {ReplySender<T>(core), ReplyReceiver<T>(core)};
}

}  // namespace kestrovin::util
