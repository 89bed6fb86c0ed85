// Both sides of the channel in one process: a parent manager on a socket in a temporary
// directory, children of the child side connected to it, each with its own local queue. What the
// parent forwards lands in a channel that the test reads in place of the state thread. Clients
// written here stand in for a rogue process on the socket.

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/child/child.h"
#include "ipc/framing.h"
#include "ipc/messages.h"
#include "ipc/parent/child_process_manager.h"
#include "ipc/socket.h"

using namespace kestrovin;
using namespace kestrovin::ipc;
using namespace std::chrono_literals;
using memory::api::AddAllocationCommand;
using memory::api::Noop;
using memory::api::RegisterCallstackCommand;
using memory::memorytracking::ProcessUid;
using parent::ChildProcessManager;
using performance::ProcessPerformanceSample;

namespace {

// Long enough that an answer given at once is never late on a loaded machine.
constexpr auto GENEROUS_REPLY_LIMIT = 1000ms;
// A bound on waiting for what must happen; never reached when things work.
constexpr auto HANDSHAKE_LIMIT = 30s;

template <class Condition>
bool wait_until(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + HANDSHAKE_LIMIT;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

ProcessPerformanceSample sample_of(uint64_t pid) {
  ProcessPerformanceSample sample;
  sample.pid = performance::ProcessUid{pid};
  return sample;
}

TrackingCommandEnum noop(uint64_t value) { return TrackingCommandEnum::noop(Noop{value}); }

// One child of the child side. Its flags must outlive its threads, which outlive the test.
struct TestChild {
  std::optional<util::Sender<TrackingCommandEnum>> queue;
  std::atomic<bool>* finished = new std::atomic<bool>(false);
  std::atomic<bool>* lost = new std::atomic<bool>(false);
  // Where standard error stood when forwarding was lost (meaningful while it is captured to a file).
  std::atomic<off_t>* stderr_offset_when_lost = new std::atomic<off_t>(-1);

  void send(TrackingCommandEnum command) { ASSERT_TRUE(queue->send(std::move(command)).has_value()); }
  // What the exit handler does: the queue's last sender goes, then the wait for the IPC thread.
  bool close_queue_and_wait() {
    queue.reset();
    return wait_until([&] { return finished->load(std::memory_order_acquire); });
  }
};

TestChild start_child(const std::string& directory, std::function<ProcessPerformanceSample()> take_sample) {
  TestChild child;
  auto [sender, receiver] = util::unbounded<TrackingCommandEnum>();
  child.queue.emplace(std::move(sender));
  child::ChildHooks hooks;
  hooks.take_sample = std::move(take_sample);
  hooks.forwarding_lost = [lost = child.lost, offset = child.stderr_offset_when_lost] {
    offset->store(::lseek(STDERR_FILENO, 0, SEEK_CUR));
    lost->store(true);
  };
  EXPECT_TRUE(child::run_ipc_child(directory, std::move(receiver), *child.finished, std::move(hooks)).has_value());
  return child;
}

// A raw client on the socket.
struct RogueClient {
  int fd = -1;
  explicit RogueClient(const std::string& directory) {
    auto connected = connect_socket(socket_path(directory));
    EXPECT_TRUE(connected.has_value());
    if (connected) fd = *connected;
  }
  ~RogueClient() {
    if (fd >= 0) ::close(fd);
  }
  void write_bytes(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // True once the parent has closed its end.
  bool sees_end() {
    char byte;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(HANDSHAKE_LIMIT).count())) == 1 &&
           ::recv(fd, &byte, 1, 0) == 0;
  }
  void close_now() {
    ::close(fd);
    fd = -1;
  }
};

std::vector<uint8_t> frame_with_payload(const std::vector<uint8_t>& payload, uint32_t announced, uint32_t fds = 0) {
  std::vector<uint8_t> out;
  codec::Writer w(out);
  w.u32(announced);
  w.u32(fds);
  w.raw(payload.data(), payload.size());
  return out;
}

class IpcChannel : public ::testing::Test {
 protected:
  void SetUp() override { start_parent(GENEROUS_REPLY_LIMIT); }

  void start_parent(std::chrono::milliseconds reply_limit) {
    char name[] = "/tmp/kestrovin-ipc-test-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    directory_ = name;
    auto [sender, receiver] = util::unbounded<TrackingCommandEnum>();
    state_.emplace(std::move(receiver));
    manager_ = ChildProcessManager::run_ipc_parent(directory_, std::move(sender), reply_limit);
  }

  void TearDown() override {
    manager_.reset();
    ::unlink(socket_path(directory_).c_str());
    ::rmdir(directory_.c_str());
  }

  // The next command the parent forwarded to its state thread.
  std::optional<TrackingCommandEnum> next_command() {
    auto command = state_->recv_timeout(HANDSHAKE_LIMIT);
    if (!command) return std::nullopt;
    return std::move(*command);
  }

  // A child that answers with `pid`, connected once its first command has reached the parent.
  TestChild connected_child(uint64_t pid, std::function<ProcessPerformanceSample()> take_sample = {}) {
    if (!take_sample) take_sample = [pid] { return sample_of(pid); };
    TestChild child = start_child(directory_, std::move(take_sample));
    child.send(noop(pid));
    auto first = next_command();
    EXPECT_TRUE(first && first->get_if<Noop>() && first->get_if<Noop>()->value == pid);
    return child;
  }

  static std::vector<uint64_t> pids(const std::vector<ProcessPerformanceSample>& samples) {
    std::vector<uint64_t> out;
    for (const auto& s : samples) out.push_back(s.pid.value);
    return out;
  }

  std::string directory_;
  std::optional<util::Receiver<TrackingCommandEnum>> state_;
  std::unique_ptr<ChildProcessManager> manager_;
};

}  // namespace

TEST_F(IpcChannel, ForwardedCommandsArriveUnchangedInOrderAndTheExitDrainSendsThemAll) {
  TestChild child = connected_child(1);
  const RegisterCallstackCommand registration{{11, 12}, {}};
  child.send(registration);
  constexpr uint64_t COUNT = 10000;
  for (uint64_t i = 0; i < COUNT; ++i) child.send(AddAllocationCommand{ProcessUid{4242}, {11, 12}, 0x1000 + i, 1 << 20});
  // Right before exit: everything queued goes out before the IPC thread says it is done.
  ASSERT_TRUE(child.close_queue_and_wait());
  EXPECT_FALSE(child.lost->load());

  auto first = next_command();
  ASSERT_TRUE(first && first->get_if<RegisterCallstackCommand>());
  EXPECT_EQ(*first->get_if<RegisterCallstackCommand>(), registration);
  for (uint64_t i = 0; i < COUNT; ++i) {
    auto command = next_command();
    ASSERT_TRUE(command && command->get_if<AddAllocationCommand>()) << "command " << i;
    EXPECT_EQ(*command->get_if<AddAllocationCommand>(),
              (AddAllocationCommand{ProcessUid{4242}, {11, 12}, 0x1000 + i, 1 << 20}));
  }
  EXPECT_FALSE(state_->try_recv().has_value());
}

TEST_F(IpcChannel, SampleRequestsGoToEveryChildAndComeBackInTheChildrensOrder) {
  EXPECT_TRUE(manager_->run_command_in_children_blocking().empty());
  TestChild first = connected_child(101);
  TestChild second = connected_child(102);
  for (int request = 0; request < 3; ++request) {
    EXPECT_EQ(pids(manager_->run_command_in_children_blocking()), (std::vector<uint64_t>{101, 102}));
  }
  EXPECT_EQ(manager_->connected_children(), 2u);
}

TEST_F(IpcChannel, ALateAnswerIsLeftOutAndAChildThatConnectsDuringARequestIsAskedNextTime) {
  TestChild quick = connected_child(201);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> asked{0};
  TestChild slow = connected_child(202, [&, released] {
    if (asked++ == 0) released.wait();  // the first answer comes only when the test says so
    return sample_of(202);
  });

  auto during = std::async(std::launch::async, [&] { return manager_->run_command_in_children_blocking(); });
  ASSERT_TRUE(wait_until([&] { return asked.load() == 1; }));  // the request is out and waiting
  TestChild newcomer = connected_child(203);
  EXPECT_EQ(pids(during.get()), (std::vector<uint64_t>{201}));

  release.set_value();  // its answer to the old request arrives now and is dropped
  EXPECT_EQ(pids(manager_->run_command_in_children_blocking()), (std::vector<uint64_t>{201, 202, 203}));
}

TEST_F(IpcChannel, AnswersAndForwardedCommandsShareTheConnectionWithoutMixingTheirFrames) {
  TestChild child = connected_child(301);
  constexpr uint64_t COUNT = 50000;
  std::thread producer([&] {
    for (uint64_t i = 0; i < COUNT; ++i) child.send(AddAllocationCommand{ProcessUid{301}, {1, 2}, i, 1});
  });
  for (int request = 0; request < 40; ++request)
    EXPECT_EQ(pids(manager_->run_command_in_children_blocking()), (std::vector<uint64_t>{301}));
  producer.join();
  for (uint64_t i = 0; i < COUNT; ++i) {
    auto command = next_command();
    ASSERT_TRUE(command && command->get_if<AddAllocationCommand>()) << "command " << i;
    ASSERT_EQ(command->get_if<AddAllocationCommand>()->address, i);
  }
}

TEST_F(IpcChannel, BytesNoChildSendsEndOnlyThatConnection) {
  TestChild good = connected_child(401);
  const std::string prefix = "=Kestrovin= Error handling subprocess IPC in parent: Err(";
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string message;  // "" for a connection that ends silently
    bool client_closes;
  } cases[] = {
      {"oversized length", frame_with_payload({}, MAX_FRAME_PAYLOAD + 1),
       prefix + "frame announces a payload of 67108865 bytes, more than the limit of 67108864)\n", false},
      {"descriptors", frame_with_payload({0, 0, 0, 0, 6, 0, 0, 0, 1}, 9, 1),
       prefix + "frame announces 1 file descriptors; none are ever passed)\n", false},
      {"bad variant", frame_with_payload({5, 0, 0, 0, 1}, 5),
       prefix + "invalid value: integer `5`, expected variant index 0 <= i < 2)\n", false},
      {"truncated payload", frame_with_payload({0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 10),
       prefix + "io error: unexpected end of file)\n", false},
      {"closed mid-frame", frame_with_payload(std::vector<uint8_t>(10, 0), 100), "", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    {
      RogueClient rogue(directory_);
      rogue.write_bytes(c.bytes);
      if (c.client_closes)
        rogue.close_now();
      else
        EXPECT_TRUE(rogue.sees_end());
      EXPECT_TRUE(wait_until([&] { return manager_->connected_children() == 1; }));
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
  }

  for (int i = 0; i < 100; ++i) RogueClient opened_and_dropped(directory_);
  EXPECT_TRUE(wait_until([&] { return manager_->connected_children() == 1; }));

  // The good child noticed nothing.
  good.send(noop(7));
  auto command = next_command();
  ASSERT_TRUE(command && command->get_if<Noop>());
  EXPECT_EQ(command->get_if<Noop>()->value, 7u);
  EXPECT_EQ(pids(manager_->run_command_in_children_blocking()), (std::vector<uint64_t>{401}));
  EXPECT_FALSE(good.lost->load());
}

TEST_F(IpcChannel, AChildWhoseParentGoesStopsForwardingSilently) {
  TestChild child = connected_child(501);
  ::testing::internal::CaptureStderr();
  manager_.reset();  // the parent closes every connection
  EXPECT_TRUE(wait_until([&] { return child.finished->load(std::memory_order_acquire); }));
  EXPECT_TRUE(child.lost->load());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(IpcChannel, AChildThatFindsNoParentSaysSoOnceAndStops) {
  char name[] = "/tmp/kestrovin-ipc-test-XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  ::testing::internal::CaptureStderr();
  TestChild child = start_child(name, [] { return sample_of(1); });
  EXPECT_TRUE(wait_until([&] { return child.finished->load(std::memory_order_acquire); }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "=Kestrovin= Error in subprocess IPC: Failed to connect to " + socket_path(name) +
                ": No such file or directory (os error 2)\n");
  EXPECT_TRUE(child.lost->load());
  // The line was out before profiling stopped: an exiting process that sees profiling broken
  // waits no longer for the IPC thread, and must not lose it.
  EXPECT_GT(child.stderr_offset_when_lost->load(), 0);
  ::rmdir(name);
}
