#pragma once
// Channels between the profiler's threads.
//
// `unbounded<T>()`: a FIFO queue with any number of senders and receivers. A send never waits
// for a receiver and never throws (it runs inside the allocator hooks, under a no-tracking
// guard: it may allocate, it takes one mutex, nothing more); it fails, handing the value back,
// once every receiver is gone. Receivers see the end of the channel once every sender is gone
// and the queue has been drained. Copying a sender or receiver clones it onto the same queue.
//
// `reply_channel<T>()`: room for one message, one sender, one receiver. Dropping the sender
// without sending wakes a waiting receiver at once with `Disconnected`.

#include <chrono>
#include <condition_variable>
#include <cstddef>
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
  std::condition_variable readable;
  std::deque<T> queue;
  size_t senders = 0;
  size_t receivers = 0;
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
  // (or, in the rare case, when the queue cannot grow); never blocks beyond the mutex.
  SendResult<T> send(T value) noexcept {
    if (!core_) return std::unexpected(SendError<T>{std::move(value)});
    try {
      {
        std::lock_guard lock(core_->mutex);
        if (core_->receivers == 0) return std::unexpected(SendError<T>{std::move(value)});
        // push_back leaves `value` untouched when it cannot allocate.
        core_->queue.push_back(std::move(value));
      }
      core_->readable.notify_one();
      return {};
    } catch (...) {
      return std::unexpected(SendError<T>{std::move(value)});
    }
  }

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
    if (last) core_->readable.notify_all();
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
    core_->readable.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
    if (core_->queue.empty()) return std::unexpected(RecvError{});
    return pop(lock);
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
    bool ready = core_->readable.wait_until(lock, deadline,
                                            [&] { return !core_->queue.empty() || core_->senders == 0; });
    if (!ready) return std::unexpected(RecvTimeoutError::Timeout);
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
    return value;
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
