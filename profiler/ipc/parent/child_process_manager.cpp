#include "ipc/parent/child_process_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/panics.h"
#include "ipc/socket.h"
#include "ipc/stream.h"
#include "ipc/worker.h"
#include "native_thread/descriptors.h"
#include "native_thread/native_thread.h"
#include "util/util.h"

namespace kestrovin::ipc::parent {

std::atomic<ChildProcessManager*> CHILD_PROCESS_MANAGER{nullptr};

namespace {

using memory::memorytracking::ProcessUid;
using Clock = std::chrono::steady_clock;
using Acceptor = asio::local::stream_protocol::acceptor;

// How long, beyond the reply limit, the sampler waits for a request that its runtime does not
// finish, which happens only when the IPC thread has stopped (after a panic, so profiling is
// broken and the sampler stops at its next tick). A request that runs finishes within the reply
// limit plus its sends.
constexpr std::chrono::milliseconds REQUEST_BOUND{1000};

// An accept that fails (out of descriptors, say) leaves the connection in the backlog, so the
// socket stays readable and the next accept fails at once too: the loop pauses, longer each
// time, instead of spinning.
constexpr std::chrono::milliseconds ACCEPT_BACKOFF_FIRST{100};
constexpr std::chrono::milliseconds ACCEPT_BACKOFF_MOST{1000};

// Every connection reads into one buffer of this size: all of them run on the IPC thread and
// use up what one read brought before the next read of any of them.
constexpr size_t READ_SIZE = 64 * 1024;

// The configured limit, kept to a quarter of the soft limit of open files (read at every accept:
// the program may change it).
size_t connection_limit(size_t configured) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return configured;
  return std::max<size_t>(1, std::min<size_t>(configured, files.rlim_cur / 4));
}

// The process that made the connection, from the socket's peer credentials.
std::optional<ProcessUid> peer_process(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0)
    return std::nullopt;
  return ProcessUid{static_cast<uint32_t>(credentials.pid)};
}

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
  Connection(Socket socket, uint64_t serial, ProcessUid process)
      : socket(std::move(socket)), serial(serial), process(process) {}
  Socket socket;
  uint64_t serial;     // the key in the children map; never reused
  ProcessUid process;  // the one process it may speak for
  bool closed = false;  // its task has ended: never written to again
};

struct RequestState;

// The one-shot channel through which one child's answer reaches its request. On the IPC thread.
struct PendingReply {
  std::weak_ptr<RequestState> request;
  // The serial of the connection the request was sent on: only an answer read from that one is
  // taken (ids are sequential, so another client could guess them). Set before the send; until
  // then no connection's.
  uint64_t connection = std::numeric_limits<uint64_t>::max();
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
  close_socket(connection.socket);
}

}  // namespace

struct ChildProcessManager::Impl {
  Impl(std::string path, util::Sender<TrackingCommandEnum> state_thread, std::chrono::milliseconds reply_limit,
       ChannelLimits limits)
      : path(std::move(path)),
        state_thread(std::move(state_thread)),
        reply_limit(reply_limit),
        limits(limits),
        budget(limits.buffered_bytes),
        own_process{static_cast<uint32_t>(::getpid())} {}

  void run_thread();
  Result<void> set_up();
  void tear_down() noexcept;
  void announce_set_up(Result<void> made);
  Result<void> wait_for_set_up();
  bool post(std::function<void()> job);
  asio::awaitable<void> listen();
  bool connection_waiting() const;
  void admit(int fd);
  asio::awaitable<void> handle_connection(Socket socket, ProcessUid process);
  asio::awaitable<Result<void>> serve_connection(Connection& connection);
  void connection_ended(ProcessUid process) noexcept;
  asio::awaitable<std::vector<ProcessPerformanceSample>> run_command_in_children();
  std::vector<std::pair<RunCommandInChild, std::shared_ptr<PendingReply>>> new_commands(size_t n);
  std::optional<std::string> deliver(const Connection& connection, uint64_t command_id,
                                     ProcessPerformanceSample sample);
  std::optional<ChannelError> send_request(Connection& connection, const RunCommandInChild& command);

  std::string path;
  int listening_fd = -1;
  util::Sender<TrackingCommandEnum> state_thread;
  std::chrono::milliseconds reply_limit;
  ChannelLimits limits;
  BufferBudget budget;
  std::vector<uint8_t> scratch;  // what every connection reads into (IPC thread only)
  ProcessUid own_process;

  std::mutex children_mutex;
  std::map<uint64_t, std::shared_ptr<Connection>> children;
  std::mutex pending_mutex;
  std::unordered_map<uint64_t, std::shared_ptr<PendingReply>> pending;
  std::atomic<uint64_t> next_command_id{0};
  uint64_t next_serial = 0;  // IPC thread only
  std::atomic<size_t> open_connections{0};
  // Open connections per process (IPC thread only): a process that executes a new program
  // connects again, and may do so before its old connection's end has been read.
  std::unordered_map<uint32_t, size_t> open_per_process;
  bool at_limit = false;  // connections wait for a place, and that has been said (IPC thread only)

  std::optional<pthread_t> thread;
  // The IPC thread's set-up, told to the thread that started it.
  std::mutex setup_mutex;
  std::condition_variable setup_done;
  std::optional<Result<void>> setup;
  // Hands work to the runtime for threads that work in another descriptor table (the sampler, the
  // manager's destructor): a post, or a stop, wakes the runtime by writing its wake-up descriptor,
  // and reaching its event queue, by their numbers, which are the runtime's only in the IPC
  // thread's table, and so in this thread's, which shares it. Absent once the runtime has stopped.
  std::mutex poster_mutex;
  std::unique_ptr<BlockingWorker> poster;
  // Everything below is made, used and destroyed on the IPC thread, in its descriptor table; the
  // acceptor and timers go before the runtime.
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<Acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> pause;
  std::unique_ptr<asio::steady_timer> slot_freed;  // cancelled when a connection ends
};

asio::awaitable<void> ChildProcessManager::Impl::listen() {
  std::chrono::milliseconds backoff{0};
  while (true) {
    auto [waited] = co_await acceptor->async_wait(Acceptor::wait_read, use_tuple);
    if (waited == asio::error::operation_aborted) co_return;  // the manager is going away
    // Every connection waiting, until none is left, a place is missing, or accepting fails.
    while (true) {
      // As many connections open as allowed: the next one waits in the socket's backlog, not
      // among this process's descriptors, until one of them closes, and its child's commands
      // wait with it. Closing it at once instead would stop that child's profiling, maybe while
      // the child is still starting.
      const size_t limit = connection_limit(limits.max_connections);
      if (open_connections.load(std::memory_order_relaxed) >= limit) {
        if (!connection_waiting()) {
          at_limit = false;  // nobody waits: a next time at the limit is told again
          break;
        }
        if (!at_limit)
          print_error_line("=Kestrovin= Subprocess IPC connections: " + std::to_string(limit) +
                           " are open, the most allowed; children that connect meanwhile wait until one closes\n");
        at_limit = true;
        // Woken when a connection ends; the limit is read again at least once a second.
        slot_freed->expires_after(std::chrono::seconds(1));
        auto [slept] = co_await slot_freed->async_wait(use_tuple);
        if (slept && slept != asio::error::operation_aborted) co_return;
        continue;
      }
      // accept4 rather than the runtime's accept: the connection is close-on-exec from its first
      // moment, so a program started meanwhile never inherits it.
      int fd = ::accept4(listening_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int err = errno;
        if (err == EINTR || err == ECONNABORTED) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
          at_limit = false;  // nobody waits any more: a next time at the limit is told again
          break;
        }
        // Said once while it lasts, not at every retry.
        if (backoff.count() == 0)
          print_error_line("=Kestrovin= Error accepting unix socket for subprocess IPC: " +
                           ChannelError::from_errno(err).display() + "\n");
        backoff = backoff.count() == 0 ? ACCEPT_BACKOFF_FIRST : std::min(2 * backoff, ACCEPT_BACKOFF_MOST);
        pause->expires_after(backoff);
        co_await pause->async_wait(use_tuple);
        break;
      }
      backoff = std::chrono::milliseconds{0};
      admit(fd);
    }
  }
}

bool ChildProcessManager::Impl::connection_waiting() const {
  pollfd listening{listening_fd, POLLIN, 0};
  return ::poll(&listening, 1, 0) == 1;
}

// Starts the task of a new connection.
void ChildProcessManager::Impl::admit(int fd) {
  const std::optional<ProcessUid> process = peer_process(fd);
  if (!process) {
    ::close(fd);  // just made by this thread, and never recorded
    print_error_line("=Kestrovin= Error handling subprocess IPC in parent: Err(the process at the other end of a "
                     "connection could not be identified)\n");
    return;
  }
  native_thread::record_descriptor(fd);
  asio::error_code ec;
  Socket socket(*io);
  socket.assign(asio::local::stream_protocol(), fd, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) {
    if (socket.is_open()) {
      close_socket(socket);
    } else {
      native_thread::forget_descriptor(fd);
      ::close(fd);
    }
    print_error_line("=Kestrovin= Error handling subprocess IPC in parent: Err(" + channel_error(ec).display() +
                     ")\n");
    return;
  }
  open_connections.fetch_add(1, std::memory_order_relaxed);
  ++open_per_process[process->value];
  asio::co_spawn(*io, handle_connection(std::move(socket), *process),
                 [](std::exception_ptr error) { panic_on_exception(error); });
}

asio::awaitable<void> ChildProcessManager::Impl::handle_connection(Socket socket, ProcessUid process) {
  auto connection = std::make_shared<Connection>(std::move(socket), next_serial++, process);
  {
    std::lock_guard lock(children_mutex);
    children.insert_or_assign(connection->serial, connection);
  }
  // However the task ends, the child leaves the map and this end of the connection is closed: a
  // request that holds the child meanwhile sees it closed and does not put it back.
  auto forget = util::drop_guard([this, connection] {
    close_connection(*connection);
    {
      std::lock_guard lock(children_mutex);
      children.erase(connection->serial);
    }
    connection_ended(connection->process);
  });
  Result<void> ended = co_await serve_connection(*connection);
  if (!ended) print_error_line("=Kestrovin= Error handling subprocess IPC in parent: Err(" + ended.error().display() + ")\n");
}

// The last connection of a process has ended: everything it sent went into the state thread's
// channel before this, from this same thread, so the state thread forgets that process's memory
// only after running all of it. A process's own memory is its own state thread's business, even
// if it connected to itself.
void ChildProcessManager::Impl::connection_ended(ProcessUid process) noexcept {
  const size_t open_before = open_connections.fetch_sub(1, std::memory_order_relaxed);
  // A connection waiting for a place may have it now.
  try {
    if (slot_freed) slot_freed->cancel();
  } catch (...) {
    // The accept loop looks again within a second anyway.
  }
  auto open = open_per_process.find(process.value);
  if (open == open_per_process.end() || --open->second > 0) return;
  open_per_process.erase(open);
  if (process == own_process) return;
  // At the limit with connections waiting in the backlog, this process's memory leaves the totals
  // before theirs has been read: what the tree held at the same moment was never all counted.
  const size_t limit = connection_limit(limits.max_connections);
  const bool others_waiting = open_before >= limit && connection_waiting();
  (void)state_thread.send_batched(
      memory::api::ProcessEndedCommand{process, others_waiting, others_waiting && limit < limits.max_connections});
}

asio::awaitable<Result<void>> ChildProcessManager::Impl::serve_connection(Connection& connection) {
  FrameReader reader(&budget);
  util::Sender<TrackingCommandEnum> state = state_thread;
  while (true) {
    auto read = co_await read_available(connection.socket, scratch);
    if (!read) {
      if (is_connection_closed(read.error())) co_return Result<void>{};
      co_return std::unexpected(std::move(read).error().error());
    }
    // Everything the read brought is used up before the next read of any connection.
    reader.feed(std::span<const uint8_t>(scratch.data(), *read));
    while (true) {
      auto frame = reader.next();
      if (!frame) co_return std::unexpected(std::move(frame).error().error());
      if (!*frame) break;
      auto message = decode_payload<MessageFromChild>(**frame);
      if (!message) co_return std::unexpected(std::move(message).error());
      if (auto* update = std::get_if<UpdateFromChild>(&message->variant())) {
        if (auto refused = refused_from_child(update->command, connection.process)) co_return make_error(*refused);
        // The state thread's channel is unbounded: this never waits. A child's commands never
        // await a reply, so they wake the state thread no more than the parent's own do.
        if (!state.send_batched(std::move(update->command)))
          co_return make_error(std::string(util::SendError<int>::display()));
      } else {
        auto& response = std::get<Response>(message->variant());
        // A sample, too, is of the connection's own process only.
        if (response.response.pid.value != connection.process.value)
          co_return make_error("child process " + std::to_string(connection.process.value) +
                               " sent a sample of process " + std::to_string(response.response.pid.value) +
                               "; its connection is closed");
        if (auto refused = deliver(connection, response.command_id, std::move(response.response)))
          co_return make_error(*refused);
      }
    }
  }
}

// Hands the answer to the request it names when that request was sent on this connection; an
// answer to another connection's request is a refusal (the reason), and leaves that request
// waiting for its own child's answer.
std::optional<std::string> ChildProcessManager::Impl::deliver(const Connection& connection, uint64_t command_id,
                                                              ProcessPerformanceSample sample) {
  std::shared_ptr<PendingReply> reply;
  {
    std::lock_guard lock(pending_mutex);
    auto found = pending.find(command_id);
    if (found == pending.end()) return std::nullopt;  // too late: a newer request has cleared it
    if (found->second->connection != connection.serial)
      return "child process " + std::to_string(connection.process.value) + " answered request " +
             std::to_string(command_id) + ", which was sent to another connection; its connection is closed";
    reply = std::move(found->second);
    pending.erase(found);
  }
  if (reply->finished || Clock::now() > reply->deadline) return std::nullopt;
  reply->sample = std::move(sample);
  finish(*reply);
  return std::nullopt;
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
    reply->connection = serial;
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

Result<std::unique_ptr<ChildProcessManager>> ChildProcessManager::run_ipc_parent(
    const std::filesystem::path& ipc_directory, util::Sender<TrackingCommandEnum> state_thread,
    std::chrono::milliseconds reply_limit, ChannelLimits limits) {
  auto impl = std::make_unique<Impl>(socket_path(ipc_directory.string()), std::move(state_thread), reply_limit, limits);
  Impl* raw = impl.get();
  // The channel lives in a descriptor table of the IPC thread's own: none of its descriptors (the
  // listening socket, the connections, the runtime's event queue, wake-up event and timer) ever
  // takes a number in the program's table, where the program would meet it (its first files get
  // other numbers, it could close it, a child it forks would inherit it).
  auto thread = native_thread::spawn_own_thread("", [raw] { raw->run_thread(); }, /*detached=*/false,
                                                CHANNEL_TABLE);
  if (!thread) return make_error("Failed to start the parent IPC thread: " + thread.error().display());
  raw->thread = *thread;
  // Everything is made before this returns: a failure is told here, and the program then opens
  // its files in a table that no longer changes for the channel.
  if (auto made = raw->wait_for_set_up(); !made) {
    pthread_join(*thread, nullptr);
    return std::unexpected(std::move(made).error());
  }
  return std::unique_ptr<ChildProcessManager>(new ChildProcessManager(std::move(impl)));
}

// The parent IPC thread: makes the channel in its table, runs it until the manager stops it, and
// takes it down again there.
void ChildProcessManager::Impl::run_thread() {
  Result<void> made = set_up();
  const bool running = made.has_value();
  announce_set_up(std::move(made));
  if (running) io->run();
  tear_down();
}

Result<void> ChildProcessManager::Impl::set_up() {
  auto fd = bind_listening_socket(path);
  if (!fd) return std::unexpected(std::move(fd).error());
  native_thread::record_descriptor(*fd);
  listening_fd = *fd;
  // From here on a failure removes the socket's file (the descriptor goes in tear_down): a child
  // then finds no parent and says so, instead of waiting on a socket nobody serves.
  auto failed = [&](std::string message) -> Result<void> {
    ::unlink(path.c_str());
    return make_error(std::move(message));
  };
  const int flags = ::fcntl(*fd, F_GETFL);
  if (flags < 0 || ::fcntl(*fd, F_SETFL, flags | O_NONBLOCK) != 0) return failed("Couldn't set IPC socket to non-blocking?!");
  try {
    // The runtime's descriptors (event queue, wake-up event, timer) come with the first object
    // that waits on it, the acceptor.
    native_thread::record_descriptors_made_by([this] {
      io = std::make_unique<asio::io_context>(1);
      acceptor = std::make_unique<Acceptor>(*io);
    });
    asio::error_code ec;
    acceptor->assign(asio::local::stream_protocol(), *fd, ec);
    if (ec) return failed("Failed to listen on Unix socket: " + channel_error(ec).display());
    pause = std::make_unique<asio::steady_timer>(*io);
    slot_freed = std::make_unique<asio::steady_timer>(*io);
    scratch.resize(READ_SIZE);
  } catch (const std::exception& error) {
    return failed(std::string("Failed to build the IPC runtime: ") + error.what());
  }
  auto started = BlockingWorker::start("");  // started here: it shares this thread's table
  if (!started) return failed("Failed to start the parent IPC thread: " + started.error().display());
  {
    std::lock_guard lock(poster_mutex);
    poster = std::move(*started);
  }
  asio::co_spawn(*io, listen(), [](std::exception_ptr error) { panic_on_exception(error); });
  return {};
}

void ChildProcessManager::Impl::announce_set_up(Result<void> made) {
  {
    std::lock_guard lock(setup_mutex);
    setup = std::move(made);
  }
  setup_done.notify_all();
}

Result<void> ChildProcessManager::Impl::wait_for_set_up() {
  std::unique_lock lock(setup_mutex);
  setup_done.wait(lock, [this] { return setup.has_value(); });
  return *setup;
}

bool ChildProcessManager::Impl::post(std::function<void()> job) {
  std::lock_guard lock(poster_mutex);
  return poster != nullptr && poster->run(std::move(job));
}

void ChildProcessManager::Impl::tear_down() noexcept {
  try {
    std::unique_ptr<BlockingWorker> stopping;
    {
      std::lock_guard lock(poster_mutex);
      stopping = std::move(poster);
    }
    // Whatever the poster was handed runs before the runtime goes.
    if (stopping) {
      std::atomic<bool> drained{false};
      if (stopping->run([&drained] {
            drained.store(true, std::memory_order_release);
            drained.notify_all();
          }))
        drained.wait(false, std::memory_order_acquire);
    }
    stopping.reset();
    {
      std::lock_guard lock(children_mutex);
      children.clear();
    }
    {
      std::lock_guard lock(pending_mutex);
      pending.clear();
    }
    slot_freed.reset();
    pause.reset();
    if (acceptor != nullptr && acceptor->is_open()) {
      close_socket(*acceptor);
    } else if (listening_fd >= 0 && native_thread::still_holds(listening_fd)) {
      native_thread::forget_descriptor(listening_fd);
      ::close(listening_fd);
    }
    acceptor.reset();
    io.reset();  // ends the suspended tasks, closing their connections
  } catch (...) {
    panics::panic_from_current_exception();
  }
}

ChildProcessManager::~ChildProcessManager() {
  Impl& impl = *impl_;
  (void)impl.post([&impl] { impl.io->stop(); });
  if (impl.thread) pthread_join(*impl.thread, nullptr);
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
    // Started from the poster, in the runtime's table (this thread works in the program's).
    const bool posted = impl.post([&impl, outcome] {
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
    });
    if (!posted) return {};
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

size_t ChildProcessManager::open_connections() { return impl_->open_connections.load(std::memory_order_relaxed); }

size_t ChildProcessManager::buffered_bytes() { return impl_->budget.in_use(); }

std::optional<std::string> refused_from_child(const TrackingCommandEnum& command, ProcessUid peer) {
  const std::string child = "child process " + std::to_string(peer.value);
  // A child runs no job, so it never resets; the rest can't come from a child at all.
  if (command.get_if<memory::api::ResetCommand>() || command.get_if<memory::api::ProcessEndedCommand>() ||
      command.awaits_reply())
    return child + " sent " + std::string(command.variant_name()) + ", which no child sends; its connection is closed";
  if (auto about = command.process(); about && *about != peer)
    return child + " sent " + std::string(command.variant_name()) + " about process " + std::to_string(about->value) +
           "; its connection is closed";
  return std::nullopt;
}

void set_child_process_manager(std::unique_ptr<ChildProcessManager> manager) {
  KESTROVIN_ASSERT(CHILD_PROCESS_MANAGER.load(std::memory_order_acquire) == nullptr);
  ChildProcessManager* kept = manager.release();  // lives until the process ends
  CHILD_PROCESS_MANAGER.store(kept, std::memory_order_release);
  performance::set_child_sampler(kept);
}

}  // namespace kestrovin::ipc::parent
