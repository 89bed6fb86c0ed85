// Both sides of the channel in one process: a parent manager on a socket in a temporary
// directory, children of the child side connected to it, each with its own local queue. What the
// parent forwards lands in a channel that the test reads in place of the state thread. Clients
// written here stand in for a rogue process on the socket. Every connection made in this process
// speaks for this process; the tests that need another process fork one.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/startup_stderr.h"
#include "ipc/child/child.h"
#include "ipc/framing.h"
#include "ipc/messages.h"
#include "ipc/parent/child_process_manager.h"
#include "ipc/socket.h"
#include "ipc/stream.h"
#include "native_thread/descriptors.h"

using namespace kestrovin;
using namespace kestrovin::ipc;
using namespace std::chrono_literals;
using memory::api::AddAllocationCommand;
using memory::api::AddMmapCommand;
using memory::api::Noop;
using memory::api::ProcessEndedCommand;
using memory::api::RegisterCallstackCommand;
using memory::api::RemoveAllocationCommand;
using memory::api::RemoveMmapCommand;
using memory::api::ResetCommand;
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

// Standard error goes to a file of the test's from now on. The channel's threads work in
// descriptor tables of their own, and write to the program's standard error only while it is the
// stream the process started with: here, that file.
void capture_stderr() {
  ::testing::internal::CaptureStderr();
  startup_stderr::record();
}

TrackingCommandEnum noop(uint64_t value) { return TrackingCommandEnum::noop(Noop{value}); }

// This process: what every connection made here may speak for.
ProcessUid own_process() { return ProcessUid{static_cast<uint32_t>(::getpid())}; }

// A sample of `pid` (this process unless told otherwise, since every test child is this process
// to the parent) whose one thread carries `label`, so that a test can tell its children apart.
ProcessPerformanceSample sample_of(uint64_t label, std::optional<uint64_t> pid = std::nullopt) {
  ProcessPerformanceSample sample;
  sample.pid = performance::ProcessUid{pid.value_or(own_process().value)};
  sample.python_thread_callstacks.push_back({label, {}, performance::ThreadStatus::Waiting});
  return sample;
}

std::vector<uint8_t> update_frame(TrackingCommandEnum command) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(append_frame(out, MessageFromChild(UpdateFromChild{std::move(command)})).has_value());
  return out;
}

std::vector<uint8_t> response_frame(uint64_t command_id, ProcessPerformanceSample sample) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(append_frame(out, MessageFromChild(Response{command_id, std::move(sample)})).has_value());
  return out;
}

// One child of the child side. Its flags must outlive its threads, which outlive the test.
struct TestChild {
  std::optional<util::Sender<TrackingCommandEnum>> queue;
  std::atomic<bool>* finished = new std::atomic<bool>(false);
  std::atomic<bool>* lost = new std::atomic<bool>(false);
  // How much standard error held when forwarding was lost (meaningful while it is captured to a
  // file).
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
    // The hook runs on the IPC thread, whose table is its own: the process's number 2 is found
    // through /proc.
    struct stat seen {};
    offset->store(::stat("/proc/self/fd/2", &seen) == 0 ? seen.st_size : -1);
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
  // As much as the parent takes before it closes the connection.
  void write_until_closed(const std::vector<uint8_t>& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }
  // True once the parent has closed its end (a reset, when it closed with bytes of ours unread).
  bool sees_end() {
    char byte;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(HANDSHAKE_LIMIT).count())) != 1) return false;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  void close_now() {
    ::close(fd);
    fd = -1;
  }
  // The id of the next sample request the parent sends on this connection (the frame's payload
  // starts with it).
  std::optional<uint64_t> read_request_id() {
    uint8_t header[8];
    if (!read_exactly(header, sizeof header)) return std::nullopt;
    uint32_t length = 0;
    std::memcpy(&length, header, sizeof length);
    std::vector<uint8_t> payload(length);
    if (length < 8 || !read_exactly(payload.data(), length)) return std::nullopt;
    uint64_t id = 0;
    std::memcpy(&id, payload.data(), sizeof id);
    return id;
  }
  bool read_exactly(uint8_t* out, size_t n) {
    for (size_t at = 0; at < n;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(HANDSHAKE_LIMIT).count())) != 1) return false;
      const ssize_t got = ::recv(fd, out + at, n - at, 0);
      if (got <= 0) return false;
      at += static_cast<size_t>(got);
    }
    return true;
  }
};

std::vector<uint8_t> concatenated(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The descriptors open in this process, found without opening one.
std::set<int> descriptor_numbers() {
  std::set<int> found;
  for (int fd = 0; fd < 65536; ++fd)
    if (::fcntl(fd, F_GETFD) >= 0) found.insert(fd);
  return found;
}

// Takes every descriptor below the soft limit but `left`; gives them back when destroyed.
struct DescriptorsTaken {
  explicit DescriptorsTaken(size_t left) {
    while (true) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held.push_back(fd);
    }
    for (size_t i = 0; i < left && !held.empty(); ++i) {
      ::close(held.back());
      held.pop_back();
    }
  }
  ~DescriptorsTaken() {
    for (int fd : held) ::close(fd);
  }
  std::vector<int> held;
};

// A soft limit of open files for the time of a test: `limit`, or just above what is open now.
struct FewDescriptors {
  explicit FewDescriptors(std::optional<rlim_t> limit = std::nullopt) {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    int highest = 0;
    for (int fd = 0; fd < 65536; ++fd)
      if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
    rlimit lower = saved;
    lower.rlim_cur = limit.value_or(static_cast<rlim_t>(highest + 16));
    ::setrlimit(RLIMIT_NOFILE, &lower);
  }
  ~FewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  rlimit saved{};
};

// A soft limit that leaves a table only its standard streams: the channel's own table, which
// holds more, gets no new descriptor at all.
constexpr rlim_t ONLY_STANDARD_STREAMS = 3;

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

  void start_parent(std::chrono::milliseconds reply_limit, parent::ChannelLimits limits = {}) {
    char name[] = "/tmp/kestrovin-ipc-test-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    directory_ = name;
    auto [sender, receiver] = util::unbounded<TrackingCommandEnum>();
    state_.emplace(std::move(receiver));
    auto manager = ChildProcessManager::run_ipc_parent(directory_, std::move(sender), reply_limit, limits);
    ASSERT_TRUE(manager.has_value()) << manager.error().display();
    manager_ = std::move(*manager);
  }

  // Another parent in place of the one SetUp made.
  void restart_parent(parent::ChannelLimits limits) {
    TearDown();
    start_parent(GENEROUS_REPLY_LIMIT, limits);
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

  // A child whose samples carry `label`, connected once its first command has reached the parent.
  TestChild connected_child(uint64_t label, std::function<ProcessPerformanceSample()> take_sample = {}) {
    if (!take_sample) take_sample = [label] { return sample_of(label); };
    TestChild child = start_child(directory_, std::move(take_sample));
    child.send(noop(label));
    auto first = next_command();
    EXPECT_TRUE(first && first->get_if<Noop>() && first->get_if<Noop>()->value == label);
    return child;
  }

  // The labels of the children that answered, in order.
  static std::vector<uint64_t> labels(const std::vector<ProcessPerformanceSample>& samples) {
    std::vector<uint64_t> out;
    for (const auto& s : samples) {
      EXPECT_EQ(s.pid.value, own_process().value);
      out.push_back(s.python_thread_callstacks.empty() ? 0 : s.python_thread_callstacks.front().thread);
    }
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
  for (uint64_t i = 0; i < COUNT; ++i) child.send(AddAllocationCommand{own_process(), {11, 12}, 0x1000 + i, 1 << 20});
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
              (AddAllocationCommand{own_process(), {11, 12}, 0x1000 + i, 1 << 20}));
  }
  EXPECT_FALSE(state_->try_recv().has_value());
}

TEST_F(IpcChannel, SampleRequestsGoToEveryChildAndComeBackInTheChildrensOrder) {
  EXPECT_TRUE(manager_->run_command_in_children_blocking().empty());
  TestChild first = connected_child(101);
  TestChild second = connected_child(102);
  for (int request = 0; request < 3; ++request) {
    EXPECT_EQ(labels(manager_->run_command_in_children_blocking()), (std::vector<uint64_t>{101, 102}));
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
  EXPECT_EQ(labels(during.get()), (std::vector<uint64_t>{201}));

  release.set_value();  // its answer to the old request arrives now and is dropped
  EXPECT_EQ(labels(manager_->run_command_in_children_blocking()), (std::vector<uint64_t>{201, 202, 203}));
}

TEST_F(IpcChannel, AnswersAndForwardedCommandsShareTheConnectionWithoutMixingTheirFrames) {
  // Each answer waits behind the commands queued before it; on a loaded machine that can take
  // longer than the usual limit, and a late answer is not what this test is about.
  TearDown();
  start_parent(std::chrono::seconds(30));
  TestChild child = connected_child(301);
  constexpr uint64_t COUNT = 50000;
  std::thread producer([&] {
    for (uint64_t i = 0; i < COUNT; ++i) child.send(AddAllocationCommand{own_process(), {1, 2}, i, 1});
  });
  for (int request = 0; request < 40; ++request)
    EXPECT_EQ(labels(manager_->run_command_in_children_blocking()), (std::vector<uint64_t>{301}));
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
    capture_stderr();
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
  EXPECT_EQ(labels(manager_->run_command_in_children_blocking()), (std::vector<uint64_t>{401}));
  EXPECT_FALSE(good.lost->load());
}

TEST_F(IpcChannel, AChildWhoseParentGoesStopsForwardingSilently) {
  TestChild child = connected_child(501);
  capture_stderr();
  manager_.reset();  // the parent closes every connection
  EXPECT_TRUE(wait_until([&] { return child.finished->load(std::memory_order_acquire); }));
  EXPECT_TRUE(child.lost->load());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(IpcChannel, AChildThatFindsNoParentSaysSoOnceAndStops) {
  char name[] = "/tmp/kestrovin-ipc-test-XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  capture_stderr();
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

// A client speaks for the process that connected, whatever its commands say: one about another
// process's memory, or a reset (which only a job in the parent makes), ends its connection with
// one line, and neither it nor what came after it reaches the state thread.
TEST_F(IpcChannel, AConnectionMaySpeakOnlyForItsOwnProcessAndNeverResets) {
  TestChild good = connected_child(601);
  const ProcessUid me = own_process();
  const ProcessUid other{me.value + 1};
  const std::string prefix =
      "=Kestrovin= Error handling subprocess IPC in parent: Err(child process " + std::to_string(me.value) + " sent ";
  const std::string about_other = " about process " + std::to_string(other.value) + "; its connection is closed)\n";
  struct Case {
    const char* name;
    TrackingCommandEnum command;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"reset", ResetCommand{}, prefix + "ResetCommand, which no child sends; its connection is closed)\n"});
  cases.push_back({"another process's block freed", RemoveAllocationCommand{other, 0x1000},
                   prefix + "RemoveAllocationCommand" + about_other});
  cases.push_back({"another process's mapping unmapped", RemoveMmapCommand{other, 0x1000, 4096},
                   prefix + "RemoveMmapCommand" + about_other});
  cases.push_back({"an allocation charged to another process", AddAllocationCommand{other, {1, 2}, 0x1000, 1 << 20},
                   prefix + "AddAllocationCommand" + about_other});
  cases.push_back({"a mapping charged to process 0", AddMmapCommand{ProcessUid{0}, {1, 2}, 0x1000, 4096},
                   prefix + "AddMmapCommand about process 0; its connection is closed)\n"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_stderr();
    {
      RogueClient rogue(directory_);
      // What it may send goes through; the refusal is of the one command and what follows it.
      rogue.write_bytes(concatenated({update_frame(AddAllocationCommand{me, {1, 2}, 0x2000, 64}),
                                      update_frame(std::move(c.command)), update_frame(noop(9))}));
      EXPECT_TRUE(rogue.sees_end());
      EXPECT_TRUE(wait_until([&] { return manager_->open_connections() == 1; }));
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
    auto allowed = next_command();
    ASSERT_TRUE(allowed && allowed->get_if<AddAllocationCommand>());
    EXPECT_EQ(allowed->get_if<AddAllocationCommand>()->pid, me);
    EXPECT_FALSE(state_->try_recv().has_value());
  }

  // Nor may it answer for another process: its samples would show as that process's threads.
  capture_stderr();
  {
    RogueClient rogue(directory_);
    rogue.write_bytes(concatenated({response_frame(1, sample_of(1, other.value)), update_frame(noop(9))}));
    EXPECT_TRUE(rogue.sees_end());
    EXPECT_TRUE(wait_until([&] { return manager_->open_connections() == 1; }));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "=Kestrovin= Error handling subprocess IPC in parent: Err(child process " + std::to_string(me.value) +
                " sent a sample of process " + std::to_string(other.value) + "; its connection is closed)\n");
  EXPECT_FALSE(state_->try_recv().has_value());

  good.send(AddAllocationCommand{me, {1, 2}, 0x3000, 64});
  auto command = next_command();
  ASSERT_TRUE(command && command->get_if<AddAllocationCommand>());
  EXPECT_FALSE(good.lost->load());
}

// A reply is taken for the request sent on the connection it comes from: one that carries the id
// of a request sent to another child (ids are sequential, so easily guessed) ends the connection
// it came on with one line, and the child that was asked still counts with its own sample.
TEST_F(IpcChannel, AReplyCountsOnlyForTheRequestSentOnItsOwnConnection) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TestChild asked = connected_child(701, [released] {
    released.wait();  // answers only once the forged reply is in
    return sample_of(701);
  });
  RogueClient rogue(directory_);
  ASSERT_TRUE(wait_until([&] { return manager_->connected_children() == 2; }));

  capture_stderr();
  auto during = std::async(std::launch::async, [&] { return manager_->run_command_in_children_blocking(); });
  auto own = rogue.read_request_id();
  ASSERT_TRUE(own.has_value());
  // The children are asked in the order they connected: the other child's request was the one before.
  rogue.write_bytes(concatenated({response_frame(*own, sample_of(99)), response_frame(*own - 1, sample_of(99))}));
  EXPECT_TRUE(rogue.sees_end());
  release.set_value();
  EXPECT_EQ(labels(during.get()), (std::vector<uint64_t>{701, 99}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "=Kestrovin= Error handling subprocess IPC in parent: Err(child process " +
                std::to_string(own_process().value) + " answered request " + std::to_string(*own - 1) +
                ", which was sent to another connection; its connection is closed)\n");

  // The child that was asked goes on being asked; the rogue is gone.
  EXPECT_EQ(labels(manager_->run_command_in_children_blocking()), (std::vector<uint64_t>{701}));
  EXPECT_EQ(manager_->connected_children(), 1u);
}

// When a child's connection ends, the state thread hears of it after everything that connection
// sent, and only once the process has no connection left (a process that executes a new program
// connects again, perhaps before its old connection's end has been read).
TEST_F(IpcChannel, AChildsEndReachesTheStateThreadAfterAllItSentAndOnlyWithItsLastConnection) {
  constexpr uint64_t COUNT = 5000;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const std::string path = socket_path(directory_);
  pid_t pid = ::fork();
  if (pid == 0) {
    const ProcessUid me{static_cast<uint32_t>(::getpid())};
    auto first = connect_socket(path);
    auto second = connect_socket(path);
    if (!first || !second) ::_exit(2);
    std::vector<uint8_t> bytes;
    for (uint64_t i = 0; i < COUNT; ++i)
      (void)append_frame(bytes, MessageFromChild(UpdateFromChild{AddAllocationCommand{me, {1, 2}, i, 64}}));
    std::vector<uint8_t> last_add, removal;
    (void)append_frame(last_add, MessageFromChild(UpdateFromChild{AddAllocationCommand{me, {1, 2}, COUNT, 64}}));
    (void)append_frame(removal, MessageFromChild(UpdateFromChild{RemoveAllocationCommand{me, COUNT}}));
    auto write_all = [](int fd, const std::vector<uint8_t>& b) {
      return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    };
    if (!write_all(*second, last_add) || !write_all(*first, bytes)) ::_exit(3);
    ::close(*first);
    char byte;
    if (::read(go[0], &byte, 1) != 1) ::_exit(4);
    if (!write_all(*second, removal)) ::_exit(5);
    ::close(*second);
    ::_exit(0);
  }
  ::close(go[0]);
  const ProcessUid child{static_cast<uint32_t>(pid)};

  // Both connections' additions; the first connection's end says nothing, since the second is open.
  for (uint64_t i = 0; i <= COUNT; ++i) {
    auto command = next_command();
    ASSERT_TRUE(command && command->get_if<AddAllocationCommand>()) << "command " << i;
    EXPECT_EQ(command->get_if<AddAllocationCommand>()->pid, child);
  }
  ASSERT_TRUE(wait_until([&] { return manager_->open_connections() == 1; }));
  EXPECT_FALSE(state_->try_recv().has_value());

  ASSERT_EQ(::write(go[1], "x", 1), 1);
  auto removal = next_command();
  ASSERT_TRUE(removal && removal->get_if<RemoveAllocationCommand>());
  auto ended = next_command();
  ASSERT_TRUE(ended && ended->get_if<ProcessEndedCommand>());
  EXPECT_EQ(*ended->get_if<ProcessEndedCommand>(), ProcessEndedCommand{child});
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(go[1]);
  ASSERT_TRUE(wait_until([&] { return manager_->open_connections() == 0; }));
  EXPECT_FALSE(state_->try_recv().has_value());
}

// Beyond the limit a connection is not taken: it waits in the socket's backlog (its child's
// commands with it) until a connection closes, said once for as long as the limit is reached;
// the children connected before are not disturbed.
TEST_F(IpcChannel, ConnectionsBeyondTheLimitWaitForAPlaceAndThatIsSaidOncePerStretch) {
  restart_parent({.max_connections = 4});
  TestChild good = connected_child(701);
  std::vector<std::unique_ptr<RogueClient>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RogueClient>(directory_));
  ASSERT_TRUE(wait_until([&] { return manager_->open_connections() == 4; }));

  const std::string line =
      "=Kestrovin= Subprocess IPC connections: 4 are open, the most allowed; children that connect meanwhile "
      "wait until one closes\n";
  capture_stderr();
  std::map<uint64_t, std::unique_ptr<RogueClient>> waiting;  // by the value each sends
  for (uint64_t i = 0; i < 5; ++i) {
    auto& client = waiting[100 + i] = std::make_unique<RogueClient>(directory_);
    client->write_bytes(update_frame(noop(100 + i)));
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(manager_->open_connections(), 4u);
  EXPECT_FALSE(state_->try_recv().has_value()) << "nothing of a waiting connection is read";

  // Places come free: the waiting ones are taken, the first three at once, the other two as
  // those three close; nothing they sent is lost.
  held.clear();
  std::multiset<uint64_t> values;
  for (int i = 0; i < 3; ++i) {
    auto command = next_command();
    ASSERT_TRUE(command && command->get_if<Noop>());
    values.insert(command->get_if<Noop>()->value);
  }
  EXPECT_EQ(manager_->open_connections(), 4u);
  for (uint64_t value : values) waiting.erase(value);
  for (int i = 0; i < 2; ++i) {
    auto command = next_command();
    ASSERT_TRUE(command && command->get_if<Noop>());
    values.insert(command->get_if<Noop>()->value);
  }
  EXPECT_EQ(values, (std::multiset<uint64_t>{100, 101, 102, 103, 104}));
  ASSERT_TRUE(wait_until([&] { return manager_->open_connections() == 3; }));

  // A new stretch at the limit is said again.
  waiting.clear();
  ASSERT_TRUE(wait_until([&] { return manager_->open_connections() == 1; }));
  for (int i = 0; i < 5; ++i) held.push_back(std::make_unique<RogueClient>(directory_));
  ASSERT_TRUE(wait_until([&] { return manager_->open_connections() == 4; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line + line);

  held.clear();  // they would not answer the sample request
  ASSERT_TRUE(wait_until([&] { return manager_->open_connections() == 1; }));
  good.send(noop(7));
  auto command = next_command();
  ASSERT_TRUE(command && command->get_if<Noop>());
  EXPECT_EQ(command->get_if<Noop>()->value, 7u);
  EXPECT_EQ(labels(manager_->run_command_in_children_blocking()), (std::vector<uint64_t>{701}));
}

namespace {

// Another process on the socket: it connects, sends one command and ends when a byte comes on
// `go` (status 0; another status says what failed).
pid_t fork_connected_child(const std::string& path, int go) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  auto connected = connect_socket(path);
  if (!connected) ::_exit(2);
  std::vector<uint8_t> bytes;
  (void)append_frame(bytes, MessageFromChild(UpdateFromChild{noop(1)}));
  if (::send(*connected, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) ::_exit(3);
  char byte;
  ::_exit(::read(go, &byte, 1) == 1 ? 0 : 4);
}

}  // namespace

// A child that ends while connections wait for a place leaves the totals before their processes'
// memory of that moment has been read: its end says so, so that the peak is told as a lower bound.
// At the limit with nobody waiting, or below it, an end is plain.
TEST_F(IpcChannel, AChildsEndSaysWhetherConnectionsWereWaitingAtTheLimit) {
  restart_parent({.max_connections = 2});
  const std::string path = socket_path(directory_);
  for (const bool waiting : {true, false}) {
    SCOPED_TRACE(waiting ? "others waiting" : "nobody waiting");
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t pid = fork_connected_child(path, go[0]);
    ::close(go[0]);
    auto first = next_command();
    ASSERT_TRUE(first && first->get_if<Noop>());
    RogueClient holder(directory_);
    ASSERT_TRUE(wait_until([&] { return manager_->open_connections() == 2; }));
    std::optional<RogueClient> waiter;
    if (waiting) waiter.emplace(directory_);  // connected: in the backlog, since no place is free

    capture_stderr();
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    auto ended = next_command();
    ASSERT_TRUE(ended && ended->get_if<ProcessEndedCommand>());
    EXPECT_EQ(ended->get_if<ProcessEndedCommand>()->pid, ProcessUid{static_cast<uint32_t>(pid)});
    EXPECT_EQ(ended->get_if<ProcessEndedCommand>()->others_waiting, waiting);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::close(go[1]);
    // The waiting one has the place now.
    EXPECT_TRUE(wait_until([&] { return manager_->open_connections() == (waiting ? 2u : 1u); }));
    (void)::testing::internal::GetCapturedStderr();
    waiter.reset();
  }
}

// The end also says which limit held the waiting ones back: a quarter of the soft limit of open
// files, below the channel's own most (a higher `ulimit -n` would have connected more at once),
// or that most itself.
TEST_F(IpcChannel, AChildsEndSaysWhichLimitHeldTheWaitingOnesBack) {
  // This process holds both ends of every connection: a limit of open files four times the places
  // leaves room for them beside the descriptors it has already.
  size_t open = 0;
  for (int fd = 0; fd < 4096; ++fd) open += ::fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
  const size_t places = open + 8;
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const rlim_t room = 4 * places;
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max < room) GTEST_SKIP() << "the hard limit of open files is too low";
  ASSERT_LT(places, parent::ChannelLimits{}.max_connections);
  struct Case {
    const char* name;
    size_t max_connections;
    rlim_t soft_limit;
    bool by_open_files;
  } cases[] = {
      {"the channel's most", places, std::max<rlim_t>(room, before.rlim_cur), false},
      {"a quarter of the limit of open files", parent::ChannelLimits{}.max_connections, room, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rlimit files = before;
    files.rlim_cur = c.soft_limit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    restart_parent({.max_connections = c.max_connections});
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t pid = fork_connected_child(socket_path(directory_), go[0]);
    ::close(go[0]);
    auto first = next_command();
    ASSERT_TRUE(first && first->get_if<Noop>());
    std::vector<std::unique_ptr<RogueClient>> holders;
    for (size_t i = 1; i < places; ++i) holders.push_back(std::make_unique<RogueClient>(directory_));
    ASSERT_TRUE(wait_until([&] { return manager_->open_connections() == places; }));
    ::testing::internal::CaptureStderr();
    RogueClient waiter(directory_);  // in the backlog: no place is free

    ASSERT_EQ(::write(go[1], "x", 1), 1);
    auto ended = next_command();
    ASSERT_TRUE(ended && ended->get_if<ProcessEndedCommand>());
    EXPECT_TRUE(ended->get_if<ProcessEndedCommand>()->others_waiting);
    EXPECT_EQ(ended->get_if<ProcessEndedCommand>()->held_back_by_open_files, c.by_open_files);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::close(go[1]);
    EXPECT_TRUE(wait_until([&] { return manager_->open_connections() == places; }));  // the waiter's now
    (void)::testing::internal::GetCapturedStderr();
    holders.clear();
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

// Idle connections hold no memory; unfinished messages of all connections together stay within
// the budget (the connection that would pass it is closed) and are given back when they go.
TEST_F(IpcChannel, UnfinishedMessagesOfAllConnectionsStayWithinTheBudget) {
  restart_parent({.buffered_bytes = 1 << 20});
  TestChild good = connected_child(801);
  std::vector<std::unique_ptr<RogueClient>> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<RogueClient>(directory_));
  ASSERT_TRUE(wait_until([&] { return manager_->open_connections() == 101; }));
  EXPECT_EQ(manager_->buffered_bytes(), 0u);

  // A little short of its announced length: however the reads cut it, its buffer is close to
  // 400 KiB (never more than the frame), so two fit in the budget and three don't.
  std::vector<uint8_t> unfinished = frame_with_payload(std::vector<uint8_t>(400 << 10, 0), (400 << 10) + 16);
  capture_stderr();
  {
    RogueClient first(directory_), second(directory_), third(directory_);
    first.write_bytes(unfinished);
    second.write_bytes(unfinished);
    ASSERT_TRUE(wait_until([&] { return manager_->buffered_bytes() >= 800u << 10; }));
    third.write_until_closed(unfinished);
    EXPECT_TRUE(third.sees_end());
    EXPECT_LE(manager_->buffered_bytes(), size_t{1} << 20);
    EXPECT_TRUE(wait_until([&] { return manager_->open_connections() == 103; }));
  }
  EXPECT_TRUE(wait_until([&] { return manager_->buffered_bytes() == 0; }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "=Kestrovin= Error handling subprocess IPC in parent: Err(the children's connections would hold more "
            "than 1 MiB of unfinished messages; this connection is closed)\n");

  good.send(noop(8));
  auto command = next_command();
  ASSERT_TRUE(command && command->get_if<Noop>());
  EXPECT_EQ(command->get_if<Noop>()->value, 8u);
}

// Out of descriptors, accepting fails until some are free again: said once, retried at a growing
// pause instead of at once, and the waiting child is accepted once descriptors are free. The
// channel's table is its own, so only a limit below what it holds leaves it none; the line gets
// out all the same.
TEST_F(IpcChannel, AcceptingWithoutDescriptorsBacksOffAndSaysSoOnce) {
#ifdef KESTROVIN_SANITIZER_NEEDS_DESCRIPTORS
  GTEST_SKIP() << "the sanitizer's own checks need descriptors";
#endif
  capture_stderr();
  int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path(directory_);
  std::memcpy(address.sun_path, path.data(), path.size());
  {
    FewDescriptors few(ONLY_STANDARD_STREAMS);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::this_thread::sleep_for(1500ms);  // at a 10 ms pause, well over a hundred tries
    EXPECT_EQ(manager_->open_connections(), 0u);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    auto cpu = [](const rusage& r) {
      return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
             std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
    };
    // A loop that retried at once would keep a CPU busy all along.
    EXPECT_LT(cpu(after) - cpu(before), (std::chrono::steady_clock::now() - start) / 4);
  }
  EXPECT_TRUE(wait_until([&] { return manager_->open_connections() == 1; }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "=Kestrovin= Error accepting unix socket for subprocess IPC: Too many open files (os error 24)\n");
  auto frame = update_frame(noop(5));
  ASSERT_EQ(::send(client, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  auto command = next_command();
  ASSERT_TRUE(command && command->get_if<Noop>());
  ::close(client);
}

// The parent's channel lives in a descriptor table of its IPC thread's own: it starts even when
// the program has taken every number it may, takes none of them, and leaves the program's table
// as it was while children connect and are asked for samples. Only a limit that leaves its own
// table no room fails it, with the reason, no socket left behind, and the program goes on.
TEST(IpcParentStart, TheChannelTakesNoNumberInTheProgramsTable) {
#ifdef KESTROVIN_SANITIZER_NEEDS_DESCRIPTORS
  GTEST_SKIP() << "the sanitizer's own checks need descriptors";
#endif
  if (CHANNEL_TABLE == native_thread::Descriptors::Shared) GTEST_SKIP() << "the channel works in the process's table here";
  char name[] = "/tmp/kestrovin-ipc-test-XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  const std::string path = socket_path(name);
  {
    SCOPED_TRACE("every number of the program's table taken");
    std::unique_ptr<ChildProcessManager> manager;
    auto [sender, receiver] = util::unbounded<TrackingCommandEnum>();
    {
      FewDescriptors few;
      DescriptorsTaken taken(0);
      const std::set<int> before = descriptor_numbers();
      auto made = ChildProcessManager::run_ipc_parent(name, std::move(sender), GENEROUS_REPLY_LIMIT);
      ASSERT_TRUE(made.has_value()) << made.error().display();
      manager = std::move(*made);
      EXPECT_EQ(descriptor_numbers(), before);
    }
    const std::set<int> before = descriptor_numbers();
    TestChild child = start_child(name, [] { return sample_of(9); });
    child.send(noop(9));
    auto first = receiver.recv_timeout(HANDSHAKE_LIMIT);
    ASSERT_TRUE(first && first->get_if<Noop>());
    auto samples = manager->run_command_in_children_blocking();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(descriptor_numbers(), before);
    manager.reset();
    EXPECT_TRUE(wait_until([&] { return child.finished->load(std::memory_order_acquire); }));
    ::unlink(path.c_str());
  }
  {
    SCOPED_TRACE("no room in the channel's own table");
    std::optional<Result<std::unique_ptr<ChildProcessManager>>> manager;
    {
      FewDescriptors few(ONLY_STANDARD_STREAMS);
      const std::set<int> before = descriptor_numbers();
      auto [sender, receiver] = util::unbounded<TrackingCommandEnum>();
      manager.emplace(ChildProcessManager::run_ipc_parent(name, std::move(sender)));
      EXPECT_EQ(descriptor_numbers(), before);
    }
    ASSERT_FALSE(manager->has_value());
    EXPECT_NE(manager->error().display().find("Too many open files"), std::string::npos) << manager->error().display();
    struct stat st{};
    EXPECT_NE(::stat(path.c_str(), &st), 0) << "no socket is left behind";
  }
  ::rmdir(name);
}

// Every descriptor of a child's channel (its socket, the runtime's event queue, wake-up event and
// timer) lives in a table of the IPC thread's own: neither at start-up nor while it connects,
// forwards and answers a sample request with a sample of this process does the child side take a
// number in the process's table, where the program may have found that number free a moment
// before and be about to dup2() onto it, or would meet it later. Children one after the other,
// each run until its parent closes the connection.
TEST(IpcChildStart, TheChannelTakesNoNumberInTheProgramsTable) {
  if (CHANNEL_TABLE == native_thread::Descriptors::Shared) GTEST_SKIP() << "the channel works in the process's table here";
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("child " + std::to_string(round));
    char name[] = "/tmp/kestrovin-ipc-test-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    auto listening = bind_listening_socket(socket_path(name));
    ASSERT_TRUE(listening.has_value()) << listening.error().display();

    const std::set<int> before = descriptor_numbers();
    auto [sender, receiver] = util::unbounded<TrackingCommandEnum>();
    auto* finished = new std::atomic<bool>(false);  // outlives the child's threads
    ASSERT_TRUE(child::run_ipc_child(name, std::move(receiver), *finished).has_value());
    const std::set<int> started = descriptor_numbers();
    EXPECT_EQ(started, before);

    pollfd waiting{*listening, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(HANDSHAKE_LIMIT).count())), 1);
    const int connection = ::accept4(*listening, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(connection, 0);
    ASSERT_TRUE(sender.send(noop(7)).has_value());
    std::vector<uint8_t> request;
    ASSERT_TRUE(append_frame(request, RunCommandInChild::new_(42)).has_value());
    ASSERT_EQ(::send(connection, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));

    // The forwarded command and the answer, in either order, each a whole frame.
    bool forwarded = false, answered = false;
    FrameReader reader;
    std::vector<uint8_t> buffer(64 * 1024);
    while (!(forwarded && answered)) {
      pollfd readable{connection, POLLIN, 0};
      ASSERT_EQ(::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(HANDSHAKE_LIMIT).count())), 1);
      const ssize_t n = ::recv(connection, buffer.data(), buffer.size(), 0);
      ASSERT_GT(n, 0);
      reader.feed(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
      while (true) {
        auto frame = reader.next();
        ASSERT_TRUE(frame.has_value());
        if (!*frame) break;
        auto message = decode_payload<MessageFromChild>(**frame);
        ASSERT_TRUE(message.has_value()) << message.error().display();
        if (std::holds_alternative<UpdateFromChild>(message->variant())) {
          forwarded = true;
        } else {
          const auto& response = std::get<Response>(message->variant());
          EXPECT_EQ(response.command_id, 42u);
          EXPECT_EQ(response.response.pid.value, own_process().value);
          answered = true;
        }
      }
    }
    std::set<int> expected = started;
    expected.insert(connection);
    EXPECT_EQ(descriptor_numbers(), expected);

    // The parent goes: the child sees the connection end and closes its socket, which the end of
    // this side's reading shows.
    ::shutdown(connection, SHUT_WR);
    char byte;
    pollfd ended{connection, POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(HANDSHAKE_LIMIT).count())), 1);
    EXPECT_EQ(::recv(connection, &byte, 1, 0), 0);
    EXPECT_TRUE(wait_until([&] { return finished->load(std::memory_order_acquire); }));
    ::close(connection);
    ::close(*listening);
    ::unlink(socket_path(name).c_str());
    ::rmdir(name);
  }
}

// A wait for the parent's requests can end with nothing to read (here: the one byte that woke it
// is out of band, which a plain read skips). The child's runtime then waits again, instead of
// blocking in the read until the parent next sends, with every forwarded command and every answer
// held up behind it.
TEST(IpcChildStart, AWakeWithNothingToReadHoldsNothingUp) {
  char name[] = "/tmp/kestrovin-ipc-test-XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  auto listening = bind_listening_socket(socket_path(name));
  ASSERT_TRUE(listening.has_value()) << listening.error().display();
  auto [sender, receiver] = util::unbounded<TrackingCommandEnum>();
  auto* finished = new std::atomic<bool>(false);  // outlives the child's threads
  ASSERT_TRUE(child::run_ipc_child(name, std::move(receiver), *finished).has_value());
  pollfd waiting{*listening, POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(HANDSHAKE_LIMIT).count())), 1);
  const int connection = ::accept4(*listening, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(connection, 0);

  FrameReader reader;
  std::vector<uint8_t> buffer(64 * 1024);
  // The next message from the child, or none when none came within the handshake limit.
  auto next_message = [&]() -> std::optional<MessageFromChild> {
    while (true) {
      auto frame = reader.next();
      if (!frame) return std::nullopt;
      if (*frame) {
        auto message = decode_payload<MessageFromChild>(**frame);
        (void)reader.keep_rest();
        if (!message) return std::nullopt;
        return std::move(*message);
      }
      pollfd readable{connection, POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(HANDSHAKE_LIMIT).count())) != 1)
        return std::nullopt;
      const ssize_t n = ::recv(connection, buffer.data(), buffer.size(), 0);
      if (n <= 0) return std::nullopt;
      reader.feed(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
    }
  };
  ASSERT_TRUE(sender.send(noop(1)).has_value());
  auto first = next_message();
  ASSERT_TRUE(first && std::holds_alternative<UpdateFromChild>(first->variant()));

  const char byte = 'x';
  if (::send(connection, &byte, 1, MSG_OOB | MSG_NOSIGNAL) != 1) {
    const int err = errno;
    ::close(connection);
    GTEST_SKIP() << "no out-of-band data on Unix sockets here: " << std::strerror(err);
  }
  // The child has taken the byte off the socket: its wait ended and its read found nothing.
  ASSERT_TRUE(wait_until([&] {
    int unread = -1;
    return ::ioctl(connection, SIOCOUTQ, &unread) == 0 && unread == 0;
  }));
  ASSERT_TRUE(sender.send(noop(2)).has_value());
  auto second = next_message();
  ASSERT_TRUE(second && std::holds_alternative<UpdateFromChild>(second->variant())) << "forwarding is held up";

  std::vector<uint8_t> request;
  ASSERT_TRUE(append_frame(request, RunCommandInChild::new_(42)).has_value());
  ASSERT_EQ(::send(connection, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  auto answer = next_message();
  ASSERT_TRUE(answer && std::holds_alternative<Response>(answer->variant()));
  EXPECT_EQ(std::get<Response>(answer->variant()).command_id, 42u);

  ::close(connection);
  EXPECT_TRUE(wait_until([&] { return finished->load(std::memory_order_acquire); }));
  ::close(*listening);
  ::unlink(socket_path(name).c_str());
  ::rmdir(name);
}

// A child forked from a process whose channel runs (a parent's listening socket and connection, a
// child side's connection) keeps nothing of that channel: where the channel lives in tables of
// its own, it never had any of it; where it shares the process's table, the fork handler closes
// exactly the numbers recorded with their files, and leaves a number that the program has since
// taken for a file of its own.
TEST(IpcFork, AForkedChildKeepsNothingOfTheChannelButWhatTheProgramPutInItsPlace) {
  char name[] = "/tmp/kestrovin-ipc-test-XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  const std::set<int> before = descriptor_numbers();
  auto [sender, receiver] = util::unbounded<TrackingCommandEnum>();
  auto manager = ChildProcessManager::run_ipc_parent(name, std::move(sender), GENEROUS_REPLY_LIMIT);
  ASSERT_TRUE(manager.has_value()) << manager.error().display();
  TestChild child = start_child(name, [] { return sample_of(1); });
  child.send(noop(1));
  ASSERT_TRUE(receiver.recv_timeout(HANDSHAKE_LIMIT).has_value());  // connected and forwarding
  std::set<int> channel;
  for (int fd : descriptor_numbers())
    if (!before.contains(fd)) channel.insert(fd);
  EXPECT_EQ(channel.empty(), CHANNEL_TABLE != native_thread::Descriptors::Shared);

  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::set<int> expected = before;
    expected.insert(pipe_ends[0]);
    expected.insert(pipe_ends[1]);
    if (!channel.empty()) {
      // The program's file where the channel had one of its descriptors.
      const int taken = *channel.begin();
      if (::dup2(pipe_ends[0], taken) != taken) ::_exit(2);
      expected.insert(taken);
    }
    native_thread::close_recorded_descriptors();
    ::_exit(descriptor_numbers() == expected ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  manager->reset();
  EXPECT_TRUE(wait_until([&] { return child.finished->load(std::memory_order_acquire); }));
  ::unlink(socket_path(name).c_str());
  ::rmdir(name);
}

// The channel's threads write their lines to the program's standard error only while it is the
// stream the run started with: a program that has put a file of its own at number 2 never finds
// them in that file.
TEST(IpcChildStart, LinesGoOnlyToTheStandardErrorTheRunStartedWith) {
  if (CHANNEL_TABLE == native_thread::Descriptors::Shared) GTEST_SKIP() << "the channel works in the process's table here";
  char name[] = "/tmp/kestrovin-ipc-test-XXXXXX";  // no parent listens there
  ASSERT_NE(::mkdtemp(name), nullptr);
  char own[] = "/tmp/kestrovin-ipc-test-own-XXXXXX";
  const int programs_file = ::mkstemp(own);
  ASSERT_GE(programs_file, 0);
  ::unlink(own);
  const std::string line =
      "=Kestrovin= Error in subprocess IPC: Failed to connect to " + socket_path(name) + ": No such file or directory (os error 2)\n";
  capture_stderr();  // the stream the run started with
  const int started_with = ::dup(STDERR_FILENO);
  for (const bool replaced : {true, false}) {
    SCOPED_TRACE(replaced ? "a file of the program's at number 2" : "the stream the run started with");
    ASSERT_EQ(::dup2(replaced ? programs_file : started_with, STDERR_FILENO), STDERR_FILENO);
    TestChild child = start_child(name, [] { return sample_of(1); });
    EXPECT_TRUE(wait_until([&] { return child.finished->load(std::memory_order_acquire); }));
  }
  ::close(started_with);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
  struct stat seen {};
  ASSERT_EQ(::fstat(programs_file, &seen), 0);
  EXPECT_EQ(seen.st_size, 0);
  ::close(programs_file);
  ::rmdir(name);
}
