#include "ipc/parent/child_process_manager.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/panics.h"
#include "ipc/socket.h"
#include "ipc/stream.h"
#include "native_thread/native_thread.h"
#include "util/util.h"

namespace kestrovin::ipc::parent {

std::atomic<ChildProcessManager*> CHILD_PROCESS_MANAGER{nullptr};

namespace {

using Clock = std::chrono::steady_clock;
using Acceptor = asio::local::stream_protocol::acceptor;

// How long, beyond the reply limit, the sampler waits for a request that its runtime does not
// finish, which happens only when the IPC thread has stopped (after a panic, so profiling is
// broken and the sampler stops at its next tick). A request that runs finishes within the reply
// limit plus its sends.
constexpr std::chrono::milliseconds REQUEST_BOUND{1000};

// A failure that repeats at once while a connection waits in the backlog (out of descriptors,
// say) would otherwise spin.
constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{10};

// Everything below the co_spawn calls that throws is out of memory or a panic: profiling stops.
void panic_on_exception(const std::exception_ptr& error) noexcept {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (...) {
    panics::panic_from_current_exception();
  }
}

// One child's connection. The socket is used on the IPC thread only: the connection's task
// reads from it and sample requests (run on that thread too) write to it.
struct Connection {
  Connection(Socket socket, uint64_t serial) : socket(std::move(socket)), serial(serial) {}
  Socket socket;
  uint64_t serial;  // the key in the children map; never reused
  bool closed = false;  // its task has ended: never written to again
};

struct RequestState;

// The one-shot channel through which one child's answer reaches its request. On the IPC thread.
struct PendingReply {
  std::weak_ptr<RequestState> request;
  Clock::time_point deadline{};
  bool finished = false;
  std::optional<ProcessPerformanceSample> sample;
};

// One sample request while it waits: the replies still outstanding, and the timer it sleeps on,
// cancelled when the last reply arrives.
struct RequestState {
  explicit RequestState(const asio::any_io_executor& executor) : wake(executor) {}
  asio::steady_timer wake;
  size_t outstanding = 0;
};

void finish(PendingReply& reply) {
  reply.finished = true;
  if (auto request = reply.request.lock()) {
    if (--request->outstanding == 0) request->wake.cancel();
  }
}

void close_connection(Connection& connection) {
  connection.closed = true;
  asio::error_code ignored;
  connection.socket.close(ignored);
}

}  // namespace

struct ChildProcessManager::Impl {
  Impl(int listening_fd, util::Sender<TrackingCommandEnum> state_thread, std::chrono::milliseconds reply_limit)
      : listening_fd(listening_fd), state_thread(std::move(state_thread)), reply_limit(reply_limit) {}

  asio::awaitable<void> listen();
  asio::awaitable<void> handle_connection(Socket socket);
  asio::awaitable<Result<void>> serve_connection(Connection& connection);
  asio::awaitable<std::vector<ProcessPerformanceSample>> run_command_in_children();
  std::vector<std::pair<RunCommandInChild, std::shared_ptr<PendingReply>>> new_commands(size_t n);
  void deliver(uint64_t command_id, ProcessPerformanceSample sample);
  std::optional<ChannelError> send_request(Connection& connection, const RunCommandInChild& command);

  int listening_fd;
  util::Sender<TrackingCommandEnum> state_thread;
  std::chrono::milliseconds reply_limit;

  std::mutex children_mutex;
  std::map<uint64_t, std::shared_ptr<Connection>> children;
  std::mutex pending_mutex;
  std::unordered_map<uint64_t, std::shared_ptr<PendingReply>> pending;
  std::atomic<uint64_t> next_command_id{0};
  uint64_t next_serial = 0;  // IPC thread only

  std::optional<pthread_t> thread;
  // Destroyed explicitly, acceptor before runtime, in the manager's destructor.
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<Acceptor> acceptor;
};

asio::awaitable<void> ChildProcessManager::Impl::listen() {
  int flags = ::fcntl(listening_fd, F_GETFL);
  if (flags < 0 || ::fcntl(listening_fd, F_SETFL, flags | O_NONBLOCK) != 0)
    panic("Couldn't set IPC socket to non-blocking?!");
  acceptor = std::make_unique<Acceptor>(*io);
  asio::error_code ec;
  acceptor->assign(asio::local::stream_protocol(), listening_fd, ec);
  if (ec) panic("Failed to listen on Unix socket");

  asio::steady_timer pause(*io);
  while (true) {
    auto [waited] = co_await acceptor->async_wait(Acceptor::wait_read, use_tuple);
    if (waited == asio::error::operation_aborted) co_return;  // the manager is going away
    // accept4 rather than the runtime's accept: the connection is close-on-exec from its first
    // moment, so a program started meanwhile never inherits it.
    int fd = ::accept4(listening_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
      print_error_line("=Kestrovin= Error accepting unix socket for subprocess IPC: " +
                       ChannelError::from_errno(err).display() + "\n");
      pause.expires_after(ACCEPT_RETRY_PAUSE);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    Socket socket(*io);
    socket.assign(asio::local::stream_protocol(), fd, ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) {
      if (!socket.is_open()) ::close(fd);
      print_error_line("=Kestrovin= Error handling subprocess IPC in parent: Err(" + channel_error(ec).display() +
                       ")\n");
      continue;
    }
    asio::co_spawn(*io, handle_connection(std::move(socket)), [](std::exception_ptr error) { panic_on_exception(error); });
  }
}

asio::awaitable<void> ChildProcessManager::Impl::handle_connection(Socket socket) {
  auto connection = std::make_shared<Connection>(std::move(socket), next_serial++);
  {
    std::lock_guard lock(children_mutex);
    children.insert_or_assign(connection->serial, connection);
  }
  // However the task ends, the child leaves the map and this end of the connection is closed: a
  // request that holds the child meanwhile sees it closed and does not put it back.
  auto forget = util::drop_guard([this, connection] {
    close_connection(*connection);
    std::lock_guard lock(children_mutex);
    children.erase(connection->serial);
  });
  Result<void> ended = co_await serve_connection(*connection);
  if (!ended) print_error_line("=Kestrovin= Error handling subprocess IPC in parent: Err(" + ended.error().display() + ")\n");
}

asio::awaitable<Result<void>> ChildProcessManager::Impl::serve_connection(Connection& connection) {
  FrameReader reader;
  util::Sender<TrackingCommandEnum> state = state_thread;
  while (true) {
    auto message = co_await receive_message<MessageFromChild>(connection.socket, reader);
    if (!message) {
      if (is_connection_closed(message.error())) co_return Result<void>{};
      co_return std::unexpected(std::move(message).error().error());
    }
    if (auto* update = std::get_if<UpdateFromChild>(&message->variant())) {
      // The state thread's channel is unbounded: this never waits. A child's commands never
      // await a reply, so they wake the state thread no more than the parent's own do.
      if (!state.send_batched(std::move(update->command))) co_return make_error(std::string(util::SendError<int>::display()));
    } else {
      auto& response = std::get<Response>(message->variant());
      deliver(response.command_id, std::move(response.response));
    }
  }
}

void ChildProcessManager::Impl::deliver(uint64_t command_id, ProcessPerformanceSample sample) {
  std::shared_ptr<PendingReply> reply;
  {
    std::lock_guard lock(pending_mutex);
    auto found = pending.find(command_id);
    if (found == pending.end()) return;  // too late: a newer request has cleared it
    reply = std::move(found->second);
    pending.erase(found);
  }
  if (reply->finished || Clock::now() > reply->deadline) return;
  reply->sample = std::move(sample);
  finish(*reply);
}

std::vector<std::pair<RunCommandInChild, std::shared_ptr<PendingReply>>> ChildProcessManager::Impl::new_commands(
    size_t n) {
  std::vector<std::pair<RunCommandInChild, std::shared_ptr<PendingReply>>> commands;
  commands.reserve(n);
  std::lock_guard lock(pending_mutex);
  pending.clear();
  for (size_t i = 0; i < n; ++i) {
    const uint64_t id = next_command_id.fetch_add(1, std::memory_order_relaxed);
    auto reply = std::make_shared<PendingReply>();
    pending.emplace(id, reply);
    commands.emplace_back(RunCommandInChild::new_(id), std::move(reply));
  }
  return commands;
}

// Writes the request at once. A child whose socket can't take 17 bytes now has stopped reading
// (the socket holds thousands of requests it never read): it is dropped rather than let it hold
// up the request for every other child.
std::optional<ChannelError> ChildProcessManager::Impl::send_request(Connection& connection,
                                                                    const RunCommandInChild& command) {
  if (connection.closed) return ChannelError::from_errno(EPIPE);
  std::vector<uint8_t> frame;
  if (auto framed = append_frame(frame, command); !framed) return ChannelError::other(std::move(framed).error());
  size_t written = 0;
  asio::error_code ec;
  while (written < frame.size()) {
    size_t n = connection.socket.write_some(asio::buffer(frame.data() + written, frame.size() - written), ec);
    if (ec == asio::error::interrupted) continue;
    if (ec) break;
    if (n == 0) return ChannelError::could_not_send();
    written += n;
  }
  if (!ec) return std::nullopt;
  // Part of a frame is on the stream: nothing can follow it.
  if (written > 0) close_connection(connection);
  return channel_error(ec);
}

asio::awaitable<std::vector<ProcessPerformanceSample>> ChildProcessManager::Impl::run_command_in_children() {
  // The children asked now are held outside the map: connections can come and go meanwhile, and
  // one that comes is asked from the next request on.
  std::map<uint64_t, std::shared_ptr<Connection>> taken;
  {
    std::lock_guard lock(children_mutex);
    taken.swap(children);
  }
  auto commands = new_commands(taken.size());
  auto request = std::make_shared<RequestState>(io->get_executor());
  std::vector<bool> sent(taken.size(), false);

  size_t i = 0;
  for (auto& [serial, connection] : taken) {
    auto& [command, reply] = commands[i];
    // The limit starts before the send, so the sends count against it.
    reply->request = request;
    reply->deadline = Clock::now() + reply_limit;
    ++request->outstanding;
    if (auto failed = send_request(*connection, command)) {
      finish(*reply);
      if (!is_connection_closed(*failed))
        print_error_line("=Kestrovin= Unexpected error sending command to child process via IPC: " +
                         failed->display() + "\n");
    } else {
      sent[i] = true;
    }
    ++i;
  }

  while (request->outstanding > 0) {
    Clock::time_point earliest = Clock::time_point::max();
    for (auto& [command, reply] : commands)
      if (!reply->finished) earliest = std::min(earliest, reply->deadline);
    request->wake.expires_at(earliest);
    co_await request->wake.async_wait(use_tuple);  // cancelled when the last reply arrives
    const Clock::time_point now = Clock::now();
    for (auto& [command, reply] : commands)
      if (!reply->finished && reply->deadline <= now) finish(*reply);
  }

  std::vector<ProcessPerformanceSample> samples;
  for (auto& [command, reply] : commands)
    if (reply->sample) samples.push_back(std::move(*reply->sample));
  {
    std::lock_guard lock(children_mutex);
    i = 0;
    for (auto& [serial, connection] : taken) {
      if (sent[i] && !connection->closed) children.emplace(serial, connection);
      ++i;
    }
  }
  co_return samples;
}

ChildProcessManager::ChildProcessManager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<ChildProcessManager> ChildProcessManager::run_ipc_parent(const std::filesystem::path& ipc_directory,
                                                                         util::Sender<TrackingCommandEnum> state_thread,
                                                                         std::chrono::milliseconds reply_limit) {
  auto fd = bind_listening_socket(socket_path(ipc_directory.string()));
  if (!fd) panic("Failed to bind the IPC socket: " + fd.error().display());
  auto impl = std::make_unique<Impl>(*fd, std::move(state_thread), reply_limit);
  try {
    impl->io = std::make_unique<asio::io_context>(1);
  } catch (const std::exception& error) {
    panic(std::string("Failed to build the IPC runtime: ") + error.what());
  }
  Impl* raw = impl.get();
  asio::co_spawn(*raw->io, raw->listen(), [](std::exception_ptr error) { panic_on_exception(error); });
  auto thread = native_thread::spawn_own_thread("", [raw] { raw->io->run(); }, /*detached=*/false);
  if (!thread) panic("Failed to start the parent IPC thread: " + thread.error().display());
  raw->thread = *thread;
  return std::unique_ptr<ChildProcessManager>(new ChildProcessManager(std::move(impl)));
}

ChildProcessManager::~ChildProcessManager() {
  Impl& impl = *impl_;
  impl.io->stop();
  if (impl.thread) pthread_join(*impl.thread, nullptr);
  {
    std::lock_guard lock(impl.children_mutex);
    impl.children.clear();
  }
  {
    std::lock_guard lock(impl.pending_mutex);
    impl.pending.clear();
  }
  const bool listening_owned = impl.acceptor != nullptr;
  impl.acceptor.reset();
  impl.io.reset();  // ends the suspended tasks, closing their connections
  if (!listening_owned) ::close(impl.listening_fd);
}

std::vector<ProcessPerformanceSample> ChildProcessManager::run_command_in_children_blocking() noexcept {
  try {
    Impl& impl = *impl_;
    bool none;
    {
      std::lock_guard lock(impl.children_mutex);
      none = impl.children.empty();
    }
    if (none) {
      (void)impl.new_commands(0);  // still clears the replies of the previous request
      return {};
    }
    struct Outcome {
      std::mutex mutex;
      std::condition_variable done_signal;
      bool done = false;
      std::exception_ptr error;
      std::vector<ProcessPerformanceSample> samples;
    };
    auto outcome = std::make_shared<Outcome>();
    asio::co_spawn(*impl.io, impl.run_command_in_children(),
                   asio::bind_executor(*impl.io, [outcome](std::exception_ptr error,
                                                           std::vector<ProcessPerformanceSample> samples) {
                     {
                       std::lock_guard lock(outcome->mutex);
                       outcome->error = error;
                       outcome->samples = std::move(samples);
                       outcome->done = true;
                     }
                     outcome->done_signal.notify_all();
                   }));
    std::unique_lock lock(outcome->mutex);
    if (!outcome->done_signal.wait_for(lock, impl.reply_limit + REQUEST_BOUND, [&] { return outcome->done; })) return {};
    if (outcome->error) std::rethrow_exception(outcome->error);
    return std::move(outcome->samples);
  } catch (...) {
    panics::panic_from_current_exception();
    return {};
  }
}

size_t ChildProcessManager::connected_children() {
  std::lock_guard lock(impl_->children_mutex);
  return impl_->children.size();
}

void set_child_process_manager(std::unique_ptr<ChildProcessManager> manager) {
  KESTROVIN_ASSERT(CHILD_PROCESS_MANAGER.load(std::memory_order_acquire) == nullptr);
  ChildProcessManager* kept = manager.release();  // lives until the process ends
  CHILD_PROCESS_MANAGER.store(kept, std::memory_order_release);
  performance::set_child_sampler(kept);
}

}  // namespace kestrovin::ipc::parent
