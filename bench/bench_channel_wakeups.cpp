// The command channel into the memory state thread: commands per second and wake-ups per
// command, with the state thread's old way of reading (one command per wait, every send waking
// it) beside the batched one (prompt sends only for what a caller waits on, batches gathered for
// the state thread's gather time).
//
//   build/bench_channel_wakeups --benchmark_counters_tabular=true
//
// Arguments: producer threads, and the pause each producer makes between two commands (ns of
// busy work: 0 = as fast as possible; 20,000 ≈ a program freeing a large block every 20 µs).
// Counters, per command: `wakeups` (wake-ups that sends made), `ctxsw` (voluntary context
// switches of the consumer thread, i.e. how often it went to sleep; counts either way of
// reading). `commands/s` is the consumer's throughput over the whole run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

#include "core/thread_state.h"
#include "memory/api.h"
#include "memory/tracker_state.h"
#include "util/channel.h"

using namespace kestrovin;
using memory::api::TrackingCommandEnum;

namespace {

constexpr int COMMANDS_PER_PRODUCER = 20000;

void busy_for(std::chrono::nanoseconds pause) {
  if (pause.count() == 0) return;
  auto until = std::chrono::steady_clock::now() + pause;
  while (std::chrono::steady_clock::now() < until) {
  }
}

long voluntary_switches_of_this_thread() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

// One run: `producers` threads send removals (the commonest command) with `pause` between two;
// the consumer runs every command against a tracker state, as the state thread does.
template <bool BATCHED>
void run_channel(benchmark::State& state) {
  auto guard = memory::thread_state::prevent_tracking();
  const int producers = static_cast<int>(state.range(0));
  const std::chrono::nanoseconds pause(state.range(1));
  const uint64_t commands = static_cast<uint64_t>(producers) * COMMANDS_PER_PRODUCER;
  double seconds = 0;
  uint64_t wakeups = 0;
  long switches = 0;

  for (auto _ : state) {
    auto [tx, rx] = util::unbounded<TrackingCommandEnum>();
    std::atomic<long> consumer_switches{0};
    std::thread consumer([&switches_out = consumer_switches, rx = rx.clone()]() mutable {
      auto consumer_guard = memory::thread_state::prevent_tracking();
      auto tracker = std::make_unique<memory::api::TrackerState>();
      const long before = voluntary_switches_of_this_thread();
      if constexpr (BATCHED) {
        std::deque<TrackingCommandEnum> batch;
        while (rx.recv_batch(batch, memory::api::STATE_THREAD_GATHER_TIME, memory::api::STATE_THREAD_BATCH_LIMIT)) {
          for (; !batch.empty(); batch.pop_front()) std::move(batch.front()).run(*tracker);
        }
      } else {
        while (auto command = rx.recv()) std::move(*command).run(*tracker);
      }
      switches_out = voluntary_switches_of_this_thread() - before;
    });

    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([p, pause, tx = tx.clone()]() mutable {
        auto producer_guard = memory::thread_state::prevent_tracking();
        for (uint64_t i = 0; i < COMMANDS_PER_PRODUCER; ++i) {
          TrackingCommandEnum command =
              memory::api::RemoveAllocationCommand{{1}, (static_cast<uint64_t>(p) << 40) | (i << 4)};
          if constexpr (BATCHED) {
            (void)tx.send_batched(std::move(command));
          } else {
            (void)tx.send(std::move(command));
          }
          busy_for(pause);
        }
      });
    }
    for (auto& t : threads) t.join();
    wakeups += rx.wakeups();
    { auto gone = std::move(tx); }
    consumer.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    switches += consumer_switches.load();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["commands/s"] = static_cast<double>(commands) * runs / seconds;
  state.counters["wakeups"] = static_cast<double>(wakeups) / (static_cast<double>(commands) * runs);
  state.counters["ctxsw"] = static_cast<double>(switches) / (static_cast<double>(commands) * runs);
}

void BM_OneByOne(benchmark::State& state) { run_channel<false>(state); }
void BM_Batched(benchmark::State& state) { run_channel<true>(state); }

void arguments(benchmark::internal::Benchmark* b) {
  for (int producers : {1, 4})
    for (int pause : {0, 2000, 20000}) b->Args({producers, pause});
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
}

}  // namespace

BENCHMARK(BM_OneByOne)->Apply(arguments);
BENCHMARK(BM_Batched)->Apply(arguments);

BENCHMARK_MAIN();
