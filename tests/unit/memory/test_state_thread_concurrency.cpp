// The memory state thread behind its handle while several program threads send at once, as the
// allocator hooks do: every command arrives, each thread's in its own order, and a memory query
// made in the middle of it all gets an answer. Also run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "core/configuration.h"
#include "core/panics.h"
#include "core/thread_state.h"
#include "memory/api.h"

using namespace kestrovin;
using namespace kestrovin::memory::api;
using memory::memorytracking::CallSiteId;
using memory::memorytracking::LineNumberInfo;

namespace {

constexpr int SENDERS = 6;
constexpr uint64_t BLOCKS_PER_SENDER = 300;
constexpr uint64_t BLOCK_WEIGHT = 1000;
constexpr uint64_t PAGE = 4096;
const ProcessUid PID{4242};

// Each sender owns one call stack and one stretch of addresses.
CallstackFingerprint fingerprint_of(int sender) {
  return CallstackFingerprint{static_cast<uint64_t>(sender) + 1, static_cast<uint64_t>(sender) + 101};
}
uint64_t block_address(int sender, uint64_t i) { return (static_cast<uint64_t>(sender) + 1) << 32 | i << 4; }
uint64_t mapping_address(int sender) { return (static_cast<uint64_t>(sender) + 1) << 40; }

// Adds every block, removes every other one again, and maps three pages of which it unmaps the
// middle one; a removal always follows its own add on the same thread.
void send_work(SendToStateThread& handle, int sender) {
  auto guard = memory::thread_state::prevent_tracking();
  handle.register_callstack(guard, fingerprint_of(sender).hash1, fingerprint_of(sender).hash2,
                            Callstack::from_vec({CallSiteId{FunctionId{static_cast<uint64_t>(sender)},
                                                            LineNumberInfo::line_number(1)}}));
  for (uint64_t i = 0; i < BLOCKS_PER_SENDER; ++i) {
    ASSERT_TRUE(handle.try_send(guard, AddAllocationCommand{PID, fingerprint_of(sender), block_address(sender, i),
                                                            BLOCK_WEIGHT}));
    if (i % 2 == 1) {
      ASSERT_TRUE(handle.try_send(guard, RemoveAllocationCommand{PID, block_address(sender, i)}));
    }
  }
  ASSERT_TRUE(handle.try_send(guard, AddMmapCommand{PID, fingerprint_of(sender), mapping_address(sender), 3 * PAGE}));
  ASSERT_TRUE(handle.try_send(guard, RemoveMmapCommand{PID, mapping_address(sender) + PAGE, PAGE}));
}

void remove_ipc_directory(const configuration::Configuration& config) {
  if (const auto* parent = std::get_if<configuration::ParentProcess>(&config.mode)) {
    std::error_code ec;
    std::filesystem::remove(parent->ipc_temp_directory, ec);
  }
}

}  // namespace

TEST(StateThread, ConcurrentSendersAreAllCounted) {
  unsetenv("__KESTROVIN_IPC_DIRECTORY");
  unsetenv("KESTROVIN_OUTPUT_PATH");
  // The process's own configuration, which the state thread reads too: loaded here, before any
  // thread starts, since loading writes the environment.
  const configuration::Configuration& config = *configuration::CONFIGURATION;
  panics::ProfilingBroken broken;
  SendToStateThread handle(broken);
  handle.start_thread(config);
  ASSERT_TRUE(handle.is_tracking());

  std::atomic<bool> senders_done{false};
  std::atomic<int> answered_queries{0};
  // Queries while the senders run: each waits for its own reply among everyone's commands.
  std::thread querier([&] {
    auto guard = memory::thread_state::prevent_tracking();
    do {
      auto memory = handle.get_current_allocated_memory(guard);
      ASSERT_TRUE(memory.has_value());
      EXPECT_GE(memory->peak_allocated_bytes, memory->current_allocated_bytes);
      answered_queries.fetch_add(1);
    } while (!senders_done.load());
  });
  std::vector<std::thread> senders;
  for (int s = 0; s < SENDERS; ++s) senders.emplace_back([&handle, s] { send_work(handle, s); });
  for (auto& t : senders) t.join();
  senders_done.store(true);
  querier.join();

  auto guard = memory::thread_state::prevent_tracking();
  auto memory = handle.get_current_allocated_memory(guard);
  ASSERT_TRUE(memory.has_value());
  const uint64_t kept = SENDERS * ((BLOCKS_PER_SENDER / 2) * BLOCK_WEIGHT + 2 * PAGE);
  EXPECT_EQ(memory->current_allocated_bytes, kept);
  EXPECT_GE(memory->peak_allocated_bytes, kept);
  EXPECT_LE(memory->peak_allocated_bytes, SENDERS * (BLOCKS_PER_SENDER * BLOCK_WEIGHT + 3 * PAGE));
  EXPECT_GE(answered_queries.load(), 1);
  EXPECT_FALSE(broken.is_broken());

  handle.shutdown();  // the state thread ends once its channel is gone
  EXPECT_FALSE(handle.is_tracking());
  remove_ipc_directory(config);
}
