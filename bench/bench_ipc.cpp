// The parent/child channel between real processes: a parent manager in this process, children
// forked from it that run the child side.
//
//   Forwarding   one child forwards 1,000,000 tracking commands (a registration, then pairs of
//                allocation and free) from its local queue; this process's stand-in for the
//                state thread runs each one against a tracker. Budget: at least 200,000 commands
//                per second (counter `commands_per_second`), measured from the child's first send
//                to the last command run here.
//   SampleRequest  8 connected children, each answering with a sample of its own process. Budget:
//                one request to all of them within 5 ms (the time per iteration); `answered` is
//                the share of children whose sample arrived in time.
//
//   scripts/build && build/bench_ipc [--benchmark_repetitions=5]

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/safe_lazy.h"
#include "core/thread_state.h"
#include "native_thread/descriptors.h"
#include "ipc/child/child.h"
#include "ipc/framing.h"
#include "ipc/parent/child_process_manager.h"
#include "ipc/socket.h"
#include "memory/tracker_state.h"

using namespace kestrovin;
using namespace kestrovin::memory::api;

namespace {

constexpr uint64_t COMMANDS = 1000000;
constexpr int CHILDREN = 8;

std::string make_ipc_directory() {
  char name[] = "/tmp/kestrovin-ipc-bench-XXXXXX";
  if (::mkdtemp(name) == nullptr) std::abort();
  // Forked children read it to close what they inherit of the parent's channel.
  ::setenv("__KESTROVIN_IPC_DIRECTORY", name, 1);
  return name;
}

void remove_ipc_directory(const std::string& directory) {
  ::unlink(ipc::socket_path(directory).c_str());
  ::rmdir(directory.c_str());
}

// In a forked child: the child side on a fresh queue, as start-up makes it.
struct BenchChild {
  util::Sender<TrackingCommandEnum> queue;
  std::atomic<bool>* finished;
};

BenchChild start_child_side(const std::string& directory) {
  {
    // What the fork handler does first: the parent's locks (a thread of the parent may have held
    // one at the fork) and registries are rebuilt, so the child's own threads can start.
    auto guard = memory::thread_state::prevent_tracking();
    fork::rebuild_all();
  }
  native_thread::close_recorded_descriptors();
  auto [sender, receiver] = util::unbounded<TrackingCommandEnum>();
  auto* finished = new std::atomic<bool>(false);
  if (!ipc::child::run_ipc_child(directory, std::move(receiver), *finished)) _exit(2);
  return BenchChild{std::move(sender), finished};
}

std::unique_ptr<ipc::parent::ChildProcessManager> started(
    Result<std::unique_ptr<ipc::parent::ChildProcessManager>> manager) {
  if (!manager) {
    std::fprintf(stderr, "%s\n", manager.error().display().c_str());
    std::abort();
  }
  return std::move(*manager);
}

void wait_until_finished(BenchChild& child) {
  while (!child.finished->load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void BM_ForwardedCommandsPerSecond(benchmark::State& state) {
  const std::string directory = make_ipc_directory();
  auto [to_state, state_channel] = util::unbounded<TrackingCommandEnum>();
  auto manager = started(ipc::parent::ChildProcessManager::run_ipc_parent(directory, std::move(to_state)));
  const python::CallstackFingerprint fingerprint{1, 2};

  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      BenchChild child = start_child_side(directory);
      const ProcessUid me{static_cast<uint32_t>(::getpid())};
      (void)child.queue.send(RegisterCallstackCommand{fingerprint, {}});
      for (uint64_t i = 1; i < COMMANDS; i += 2) {
        const uint64_t address = 0x10000 + (i % 4096) * 64;
        (void)child.queue.send(AddAllocationCommand{me, fingerprint, address, 1 << 20});
        (void)child.queue.send(RemoveAllocationCommand{me, address});
      }
      { auto closing = std::move(child.queue); }  // the exit handler's part: the queue ends
      wait_until_finished(child);
      _exit(0);
    }
    // The state thread's part: every command runs against the tracker.
    auto tracker = std::make_unique<TrackerState>();
    for (uint64_t received = 0; received < COMMANDS; ++received) {
      auto command = state_channel.recv();
      if (!command) {
        state.SkipWithError("the state thread's channel closed");
        break;
      }
      std::move(*command).run(*tracker);
    }
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    ::waitpid(pid, nullptr, 0);
    // The end of the child's connection comes last: the next child's commands come after it.
    while (true) {
      auto command = state_channel.recv();
      if (!command) {
        state.SkipWithError("the state thread's channel closed");
        break;
      }
      if (command->get_if<ProcessEndedCommand>()) break;
    }
  }
  state.counters["commands_per_second"] =
      benchmark::Counter(static_cast<double>(COMMANDS) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  manager.reset();
  remove_ipc_directory(directory);
}
BENCHMARK(BM_ForwardedCommandsPerSecond)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SampleRequestToEightChildren(benchmark::State& state) {
  const std::string directory = make_ipc_directory();
  auto [to_state, state_channel] = util::unbounded<TrackingCommandEnum>();
  auto manager = started(ipc::parent::ChildProcessManager::run_ipc_parent(directory, std::move(to_state)));

  // Each child connects, says so with one command, and answers requests until told to stop.
  int stop[2];
  if (::pipe(stop) != 0) std::abort();
  std::vector<pid_t> children;
  for (int i = 0; i < CHILDREN; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(stop[1]);
      BenchChild child = start_child_side(directory);
      (void)child.queue.send(TrackingCommandEnum::noop(Noop{static_cast<uint64_t>(i)}));
      char byte;
      (void)::read(stop[0], &byte, 1);
      _exit(0);
    }
    children.push_back(pid);
  }
  ::close(stop[0]);
  for (int i = 0; i < CHILDREN; ++i) (void)state_channel.recv();  // all connected

  uint64_t answers = 0;
  for (auto _ : state) answers += manager->run_command_in_children_blocking().size();
  state.counters["answered"] = static_cast<double>(answers) / static_cast<double>(state.iterations() * CHILDREN);

  ::close(stop[1]);
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  manager.reset();
  remove_ipc_directory(directory);
}
BENCHMARK(BM_SampleRequestToEightChildren)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
