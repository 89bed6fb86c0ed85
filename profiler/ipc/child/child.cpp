#include "ipc/child/child.h"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/panics.h"
#include "ipc/socket.h"
#include "ipc/stream.h"
#include "ipc/worker.h"
#include "native_thread/descriptors.h"
#include "native_thread/native_thread.h"
#include "util/util.h"

namespace kestrovin::ipc::child {

namespace {

// A batch holds the commands the queue had ready, up to about this many bytes of frames.
constexpr size_t BATCH_BYTES = 64 * 1024;
// Batches handed to the forwarding loop and not yet written.
constexpr std::ptrdiff_t BATCHES_IN_FLIGHT = 2;

// Commands of the local queue, each already framed as an UpdateFromChild.
struct Batch {
  std::vector<uint8_t> frames;
  std::optional<Error> error;  // the command after the last frame could not be encoded
  bool end = false;            // the queue is closed and everything in it is in this batch or before
};

enum class Ending { QueueClosed, ConnectionClosed };

// The connection to the parent. Its sending half is shared by the forwarding loop and the
// answers; `sending` holds a token while one of them writes, so each message goes out whole.
struct Link {
  explicit Link(asio::io_context& io) : socket(io), sending(io, 1) {}
  Socket socket;
  asio::experimental::channel<void(asio::error_code, bool)> sending;
};

asio::awaitable<void> lock(Link& link) { (void)co_await link.sending.async_send(asio::error_code{}, true, use_tuple); }
void unlock(Link& link) { link.sending.try_receive([](asio::error_code, bool) {}); }

void panic_on_exception(const std::exception_ptr& error) noexcept {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (...) {
    panics::panic_from_current_exception();
  }
}

// The runtime of the child IPC thread and what its helper threads share with it. Made once per
// process and never destroyed (like everything else that outlives a fork here): the helper
// threads may post into it at any time, and a thread blocked on the local queue may never end.
struct ChildRuntime {
  asio::io_context io{1};
  asio::experimental::channel<void(asio::error_code, Batch)> batches{io, BATCHES_IN_FLIGHT + 1};
  std::counting_semaphore<BATCHES_IN_FLIGHT> free_batches{BATCHES_IN_FLIGHT};
  // Forwarding has ended: the reader drops the queue instead of handing over more.
  std::atomic<bool> stopped{false};
  // The command loop found the connection closed by the parent (IPC thread only).
  bool parent_gone = false;
  std::string socket_path;
  // Made by the IPC thread before start-up goes on (see run_ipc_child): the socket, not yet
  // connected, the connection's object, which brings the runtime's descriptors, and the helper
  // threads. Without them, why they could not be made.
  Result<int> socket = make_error("not made");
  std::shared_ptr<Link> link;
  std::optional<Error> setup_error;
  std::atomic<bool> made{false};
  std::optional<util::Receiver<TrackingCommandEnum>> queue;  // moved to the reader once it starts
  std::atomic<bool>* finished = nullptr;
  ChildHooks hooks;
  std::unique_ptr<BlockingWorker> samples;
  ChildRuntime* next = nullptr;
};

// Every runtime made in this process, reachable for as long as it lives.
constinit std::atomic<ChildRuntime*> RUNTIMES{nullptr};

void keep(ChildRuntime* runtime) {
  runtime->next = RUNTIMES.load(std::memory_order_relaxed);
  while (!RUNTIMES.compare_exchange_weak(runtime->next, runtime, std::memory_order_release)) {
  }
}

void add_to_batch(Batch& batch, TrackingCommandEnum command) {
  auto framed = append_frame(batch.frames, MessageFromChild(UpdateFromChild{std::move(command)}));
  if (!framed) batch.error = std::move(framed).error();
}

// The reader: waits on the local queue, frames what it finds and hands it to the forwarding loop.
// The queue keeps what the connection can't take yet, so the runtime holds at most two batches.
void read_queue(ChildRuntime& rt, util::Receiver<TrackingCommandEnum> queue) {
  while (true) {
    Batch batch;
    batch.frames.reserve(BATCH_BYTES + 4096);
    if (auto first = queue.recv()) {
      add_to_batch(batch, std::move(*first));
      while (!batch.error && batch.frames.size() < BATCH_BYTES) {
        auto more = queue.try_recv();
        if (!more) break;
        add_to_batch(batch, std::move(*more));
      }
    } else {
      batch.end = true;  // every sender is gone and the queue is drained
    }
    rt.free_batches.acquire();
    if (rt.stopped.load(std::memory_order_acquire)) return;
    const bool last = batch.end || batch.error.has_value();
    asio::post(rt.io, [&rt, batch = std::move(batch)]() mutable {
      (void)rt.batches.try_send(asio::error_code{}, std::move(batch));
    });
    if (last) return;
  }
}

// Where the channel shares the program's table, the program may have closed the socket (as
// daemonising code closes every descriptor) and taken its number again for a file of its own:
// that number is neither connected nor written to then.
Error closed_by_the_program(int fd) {
  return Error("the program closed this process's channel (descriptor " + std::to_string(fd) + ")");
}

std::optional<ChannelError> closed_by_the_program(Link& link) {
  const int fd = link.socket.native_handle();
  if (native_thread::still_holds(fd)) return std::nullopt;
  return ChannelError::other(closed_by_the_program(fd));
}

asio::awaitable<std::optional<ChannelError>> send_whole(Link& link, std::span<const uint8_t> bytes) {
  if (auto closed = closed_by_the_program(link)) co_return closed;
  co_return co_await send_bytes(link.socket, bytes);
}

asio::awaitable<void> send_response(std::shared_ptr<Link> link, uint64_t command_id,
                                    performance::ProcessPerformanceSample sample) {
  std::vector<uint8_t> frame;
  if (!append_frame(frame, MessageFromChild(Response{command_id, std::move(sample)}))) co_return;
  co_await lock(*link);
  (void)co_await send_whole(*link, frame);  // a failed answer is the forwarding loop's business
  unlock(*link);
}

// Starts the task that answers one request and returns at once: the sample is taken on the
// worker, the answer sent from the runtime. A sample that panics gets no answer; the parent's
// request times out.
void run(ChildRuntime& rt, const std::shared_ptr<Link>& link, const RunCommandInChild& request) {
  rt.samples->run([&rt, link, command_id = request.command_id] {
    std::optional<performance::ProcessPerformanceSample> sample;
    try {
      sample = rt.hooks.take_sample ? rt.hooks.take_sample() : GetCurrentProcessCallstacks{}.call();
    } catch (...) {
      panics::panic_from_current_exception();
      return;
    }
    asio::post(rt.io, [&rt, link, command_id, sample = std::move(*sample)]() mutable {
      asio::co_spawn(rt.io, send_response(link, command_id, std::move(sample)),
                     [](std::exception_ptr error) { panic_on_exception(error); });
    });
  });
}

// The command loop: requests run concurrently and their answers may leave in any order, each
// with its own command id. It ends at the first error; forwarding goes on.
asio::awaitable<void> handle_incoming_commands(ChildRuntime& rt, std::shared_ptr<Link> link) {
  FrameReader reader;
  while (true) {
    auto request = co_await receive_message<RunCommandInChild>(link->socket, reader);
    if (!request) {
      if (is_connection_closed(request.error())) {
        // The parent has gone: forwarding stops too, without waiting for a send to fail.
        rt.parent_gone = true;
        rt.batches.close();
      } else {
        print_error_line("=Kestrovin= Error reading IPC command from parent: " + request.error().display() + "\n");
      }
      co_return;
    }
    run(rt, link, *request);
  }
}

// Connects, starts the command loop and the reader, then forwards until the queue is closed and
// drained (a normal end), the parent has closed the connection, or an error.
asio::awaitable<Result<Ending>> connect(ChildRuntime& rt) {
  panics::failpoint("child_ipc");
  if (rt.setup_error) co_return std::unexpected(*rt.setup_error);
  if (!rt.socket) co_return std::unexpected(rt.socket.error());
  const int made = std::exchange(rt.socket, make_error("taken")).value();
  auto fd = native_thread::still_holds(made) ? connect_socket(made, rt.socket_path)
                                             : Result<int>(std::unexpected(closed_by_the_program(made)));
  if (!fd) {
    // Closed only while it is still the socket made for the channel.
    const bool ours = native_thread::still_holds(made);
    native_thread::forget_descriptor(made);
    if (ours) ::close(made);
    co_return std::unexpected(ours ? std::move(fd).error() : closed_by_the_program(made));
  }
  std::shared_ptr<Link> link = rt.link;
  asio::error_code ec;
  link->socket.assign(asio::local::stream_protocol(), *fd, ec);
  // As the parent's connections: a wait for readable bytes may end with none there (the reactor
  // wakes on an edge it saw before), and the read that follows must then say so rather than block
  // the runtime, and every answer with it, until the parent sends again.
  if (!ec) link->socket.non_blocking(true, ec);
  if (ec) {
    if (link->socket.is_open()) {
      close_socket(link->socket);
    } else if (native_thread::still_holds(*fd)) {
      native_thread::forget_descriptor(*fd);
      ::close(*fd);
    }
    co_return std::unexpected(channel_error(ec).error());
  }

  asio::co_spawn(rt.io, handle_incoming_commands(rt, link), [](std::exception_ptr error) { panic_on_exception(error); });

  while (true) {
    auto [received, batch] = co_await rt.batches.async_receive(use_tuple);
    if (received) {
      if (rt.parent_gone) co_return Ending::ConnectionClosed;
      co_return std::unexpected(Error(received.message()));
    }
    std::optional<ChannelError> failed;
    if (!batch.frames.empty()) {
      co_await lock(*link);
      failed = co_await send_whole(*link, batch.frames);
      unlock(*link);
    }
    rt.free_batches.release();
    if (failed) {
      if (is_connection_closed(*failed)) co_return Ending::ConnectionClosed;
      co_return std::unexpected(std::move(*failed).error().context("Error sending from IPC child to parent"));
    }
    if (batch.error) co_return std::unexpected(std::move(*batch.error).context("Error sending from IPC child to parent"));
    if (batch.end) co_return Ending::QueueClosed;
  }
}

// Starting a thread fails while the process executes another program (the kernel refuses new
// threads then): the IPC thread is about to end with the process's old program, and must not
// say anything meanwhile. It also fails while the system is short of threads for a moment. So a
// start that fails is tried again, at growing pauses, for about a tenth of a second.
template <class Start>
auto start_with_retries(Start start) {
  auto started = start();
  for (int pause_ms = 1; !started && pause_ms <= 64; pause_ms *= 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    started = start();
  }
  return started;
}

// Makes, in the IPC thread's table, everything the channel needs, and starts the helper threads
// (which share that table): what fails is told as the connection's failure.
void set_up(ChildRuntime& rt) {
  try {
    native_thread::record_descriptors_made_by([&rt] { rt.link = std::make_shared<Link>(rt.io); });
    rt.socket = new_unconnected_socket(rt.socket_path);
    if (rt.socket) native_thread::record_descriptor(*rt.socket);
  } catch (const std::exception& error) {
    rt.setup_error = Error(std::string("Failed to build the IPC runtime: ") + error.what());
    return;
  }
  auto samples = start_with_retries([] { return BlockingWorker::start(""); });
  if (!samples) {
    rt.setup_error = std::move(samples).error();
    return;
  }
  rt.samples = std::move(*samples);
  // Kept here until a start succeeds: a start that fails drops its copy of the thread's body.
  auto queue = std::make_shared<util::Receiver<TrackingCommandEnum>>(std::move(*rt.queue));
  rt.queue.reset();
  auto reader = start_with_retries([&rt, &queue] {
    return native_thread::spawn_own_thread("", [&rt, queue] { read_queue(rt, std::move(*queue)); });
  });
  if (!reader) rt.setup_error = std::move(reader).error();
}

// The child IPC thread.
void run_thread(ChildRuntime& rt) {
  {
    // Start-up waits for this, however the set-up goes.
    auto announce = util::drop_guard([&rt]() noexcept {
      rt.made.store(true, std::memory_order_release);
      rt.made.notify_all();
    });
    set_up(rt);
  }
  panics::failpoint("child_ipc_startup");
  std::optional<Result<Ending>> outcome;
  asio::co_spawn(rt.io, connect(rt), [&](std::exception_ptr error, Result<Ending> ended) {
    panic_on_exception(error);
    if (!error) outcome = std::move(ended);
    rt.io.stop();  // the command loop and unanswered requests end with the runtime
  });
  rt.io.run();

  const bool queue_closed = outcome && outcome->has_value() && **outcome == Ending::QueueClosed;
  // Told before profiling is marked broken and before `finished`: an exiting process waits for
  // that flag (and not at all once profiling is broken), and the line must not be lost with it.
  if (outcome && !outcome->has_value())
    print_error_line("=Kestrovin= Error in subprocess IPC: " + outcome->error().display() + "\n");
  if (!queue_closed && rt.hooks.forwarding_lost) rt.hooks.forwarding_lost();
  rt.queue.reset();  // the reader never started: nothing reads it
  rt.finished->store(true, std::memory_order_release);
  rt.stopped.store(true, std::memory_order_release);
  rt.free_batches.release(BATCHES_IN_FLIGHT);  // a reader waiting for room sees `stopped`
  if (rt.link) close_socket(rt.link->socket);  // the parent sees this child gone
  if (rt.socket && native_thread::still_holds(*rt.socket)) {  // made, never connected
    native_thread::forget_descriptor(*rt.socket);
    ::close(*rt.socket);
  }
}

}  // namespace

Result<void> run_ipc_child(std::filesystem::path ipc_directory, util::Receiver<TrackingCommandEnum> queue,
                           std::atomic<bool>& finished, ChildHooks hooks) {
  auto* rt = new ChildRuntime();
  keep(rt);
  rt->socket_path = socket_path(ipc_directory.string());
  rt->queue = std::move(queue);
  rt->finished = &finished;
  rt->hooks = std::move(hooks);
  // The channel lives in a descriptor table of the IPC thread's own, which its helper threads
  // share: no descriptor of it ever takes a number in the program's table, so the program never
  // meets one there (it can't close it, a child it forks doesn't inherit it, and a number it found
  // free stays free for its dup2()). Whenever the thread makes them, then, start-up goes on
  // without waiting for the thread to be scheduled: a forked child that executes another program
  // at once (a preexec_fn's child) pays for a thread start, not for a wait on a busy machine. No
  // sample of this process meets the thread before it has recorded itself: the parent asks only
  // once it has connected. Where threads get no table of their own, the descriptors are made in
  // the program's table, and so before start-up goes on (in a forked child: inside fork, before
  // it returns), while no code of the program runs.
  const bool own_table = CHANNEL_TABLE != native_thread::Descriptors::Shared && native_thread::own_tables_work();
  auto started = native_thread::spawn_own_thread(
      "", [rt] { run_thread(*rt); }, /*detached=*/true, CHANNEL_TABLE,
      own_table ? native_thread::Started::Promptly : native_thread::Started::Recorded);
  if (!started) return std::unexpected(std::move(started).error());
  if (!own_table) rt->made.wait(false, std::memory_order_acquire);
  return {};
}

}  // namespace kestrovin::ipc::child
