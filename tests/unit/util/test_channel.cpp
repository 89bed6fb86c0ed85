/*
 * Exercises the channel library through its public ends: unbounded multi-producer, multi-consumer
 * queues; one-slot reply channels; and batched receiving. In batched receiving, a receiver gathers
 * values sent with send_batched until a limit, a prompt send, the last sender going or its gather
 * time ends the batch. Tests take a Sender and Receiver from unbounded or reply_channel and drive
 * them from helper threads. They reach disconnection by cloning ends and moving them into
 * short-lived locals. The batched tests poll sleepers() and wakeups() as a handshake, so a value
 * is sent only once the receiver is known to be waiting or gathering.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/channel.h"

using namespace kestrovin::util;
using namespace std::chrono_literals;

// Send does not wait on an unbounded channel, so all 1000 values queue before any receive. After
// draining, try_recv reports Empty rather than Disconnected because tx is still alive.
TEST(UnboundedChannel, DeliversInSendOrder) {
  auto [tx, rx] = unbounded<int>();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i).has_value());
  EXPECT_EQ(rx.len(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(rx.recv().value(), i);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
}

// Clones of a sender push into one queue, so the receive order is the order of the sends across
// both handles: a, b, c.
TEST(UnboundedChannel, ClonedSendersShareOneQueue) {
  auto [tx, rx] = unbounded<std::string>();
  Sender<std::string> other = tx.clone();
  ASSERT_TRUE(tx.send("a").has_value());
  ASSERT_TRUE(other.send("b").has_value());
  ASSERT_TRUE(tx.send("c").has_value());
  EXPECT_EQ(rx.recv().value(), "a");
  EXPECT_EQ(rx.recv().value(), "b");
  EXPECT_EQ(rx.recv().value(), "c");
}

// Disconnection counts every receiver clone: dropping rx alone leaves rx2 holding the channel
// open, and only when rx2's scope ends does send fail. The failed send hands the unique_ptr back
// inside the error, so a move-only value is not lost.
TEST(UnboundedChannel, SendFailsOnceEveryReceiverIsGoneAndGivesTheValueBack) {
  auto [tx, rx] = unbounded<std::unique_ptr<int>>();
  {
    auto rx2 = rx.clone();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.is_disconnected()) << "a clone of the receiver is still alive";
    ASSERT_TRUE(tx.send(std::make_unique<int>(1)).has_value());
    EXPECT_EQ(*rx2.recv().value(), 1);
  }
  EXPECT_TRUE(tx.is_disconnected());
  auto result = tx.send(std::make_unique<int>(42));
  ASSERT_FALSE(result.has_value());
  ASSERT_NE(result.error().value, nullptr);
  EXPECT_EQ(*result.error().value, 42);
  EXPECT_EQ(result.error().display(), "sending on a closed channel");
  EXPECT_EQ(result.error().debug(), "SendError(..)");
}

// The receiver reports disconnection as soon as the last sender goes, yet both queued values still
// come out first. Only the drained, disconnected queue makes recv return nothing and the try and
// timed forms report Disconnected.
TEST(UnboundedChannel, ReceiverDrainsQueueBeforeSeeingDisconnection) {
  auto [tx, rx] = unbounded<int>();
  auto tx2 = tx.clone();
  ASSERT_TRUE(tx.send(1).has_value());
  ASSERT_TRUE(tx2.send(2).has_value());
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.is_disconnected());
  { auto gone = std::move(tx2); }
  EXPECT_TRUE(rx.is_disconnected());
  EXPECT_EQ(rx.recv().value(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_FALSE(rx.recv().has_value());
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
  EXPECT_EQ(rx.recv_timeout(1ms).error(), RecvTimeoutError::Disconnected);
}

TEST(UnboundedChannel, DroppingTheLastReceiverReleasesQueuedValues) {
  // A queued value that owns a reply sender must close that reply channel when the queue is
  // abandoned, or its waiter would sit out the whole time limit.
  auto [reply_tx, reply_rx] = reply_channel<int>();
  {
    // The ReplySender is still queued when tx and rx end with this scope.
    auto [tx, rx] = unbounded<ReplySender<int>>();
    ASSERT_TRUE(tx.send(std::move(reply_tx)).has_value());
  }
  // The 10s limit is only a bound; Disconnected rather than Timeout shows the queued reply sender
  // was released.
  EXPECT_EQ(reply_rx.recv_timeout(10s).error(), RecvTimeoutError::Disconnected);
}

// An empty queue with a live sender makes recv_timeout wait its full 20ms and report Timeout. Then
// a value sent mid-wait from another thread ends a 10s wait early with that value.
TEST(UnboundedChannel, TimedReceive) {
  auto [tx, rx] = unbounded<int>();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_timeout(20ms).error(), RecvTimeoutError::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  // The producer gets a clone, so tx itself stays alive in this scope and the send cannot fail for
  // lack of a receiver.
  std::thread producer([tx = tx.clone()]() mutable {
    std::this_thread::sleep_for(5ms);
    (void)tx.send(7);
  });
  EXPECT_EQ(rx.recv_timeout(10s).value(), 7);
  producer.join();
}

// recv without a limit waits on an empty queue; the moved-in sender is the only one, so its drop
// on the thread must wake the waiter with an empty result.
TEST(UnboundedChannel, BlockedReceiverWakesWhenLastSenderGoes) {
  auto [tx, rx] = unbounded<int>();
  std::thread dropper([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    // Drops the only sender inside the thread after the sleep, so the wake-up comes from that
    // drop.
    auto gone = std::move(tx);
  });
  EXPECT_FALSE(rx.recv().has_value());
  dropper.join();
}

// Each of 8 threads sends its own 0..4999 tagged with its id. Producers may interleave, but each
// one's order must hold, which next[p] tracks. The original tx is dropped after spawning, so the
// loop ends once every clone finishes, after 40000 values.
TEST(UnboundedChannel, ManyProducersKeepEachOnesOrder) {
  constexpr int producers = 8;
  constexpr int per_producer = 5000;
  auto [tx, rx] = unbounded<std::pair<int, int>>();
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p)
    threads.emplace_back([p, tx = tx.clone()]() mutable {
      for (int i = 0; i < per_producer; ++i) ASSERT_TRUE(tx.send({p, i}).has_value());
    });
  { auto gone = std::move(tx); }

  std::vector<int> next(producers, 0);
  int total = 0;
  // The loop ends only when every producer clone has gone and the queue is drained.
  while (auto item = rx.recv()) {
    auto [p, i] = *item;
    ASSERT_EQ(i, next[p]) << "producer " << p << " out of order";
    next[p]++;
    total++;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, producers * per_producer);
}

// Four consumer clones compete for 1..20000; each value taken exactly once gives count 20000 and
// sum 20000*20001/2 = 200010000, while a lost or doubled value changes both.
TEST(UnboundedChannel, ManyConsumersTakeEachValueOnce) {
  constexpr int values = 20000;
  auto [tx, rx] = unbounded<int>();
  std::atomic<long long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 4; ++c)
    consumers.emplace_back([&, rx = rx.clone()]() mutable {
      while (auto v = rx.recv()) {
        sum += *v;
        count++;
      }
    });
  for (int i = 1; i <= values; ++i) ASSERT_TRUE(tx.send(i).has_value());
  { auto gone = std::move(tx); }
  for (auto& t : consumers) t.join();
  EXPECT_EQ(count.load(), values);
  EXPECT_EQ(sum.load(), static_cast<long long>(values) * (values + 1) / 2);
}

// A moved-from sender acts as disconnected: its send fails instead of reaching the queue now owned
// by tx2.
TEST(UnboundedChannel, MovedFromEndsAreDisconnected) {
  auto [tx, rx] = unbounded<int>();
  auto tx2 = std::move(tx);
  auto rx2 = std::move(rx);
  EXPECT_FALSE(tx.send(1).has_value());  // NOLINT(bugprone-use-after-move): checked on purpose
  EXPECT_TRUE(tx2.send(2).has_value());
  EXPECT_EQ(rx2.recv().value(), 2);
}

// One message fits: the second send fails while the first is unread and returns 6 in its error,
// and the receiver still gets 5.
TEST(ReplyChannel, CarriesOneReply) {
  auto [tx, rx] = reply_channel<int>();
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
  ASSERT_TRUE(tx.send(5).has_value());
  auto second = tx.send(6);
  ASSERT_FALSE(second.has_value()) << "the channel has room for one message only";
  EXPECT_EQ(second.error().value, 6);
  EXPECT_EQ(rx.recv_timeout(10s).value(), 5);
}

// The single reply outlives its sender; once it is taken, the next receive sees Disconnected at
// once.
TEST(ReplyChannel, ReplyStaysReadableAfterSenderIsDropped) {
  auto [tx, rx] = reply_channel<int>();
  ASSERT_TRUE(tx.send(5).has_value());
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv_timeout(10s).value(), 5);
  EXPECT_EQ(rx.recv_timeout(10s).error(), RecvTimeoutError::Disconnected);
}

// The 60s limit with the under-30s check shows that dropping the sender ends the wait as a
// disconnection instead of letting it run out.
TEST(ReplyChannel, WaiterSeesDroppedSenderAtOnce) {
  auto [tx, rx] = reply_channel<int>();
  std::thread dropper([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    auto gone = std::move(tx);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_timeout(60s).error(), RecvTimeoutError::Disconnected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  dropper.join();
}

// While the sender lives, an empty reply channel times out, and a later send is still delivered.
TEST(ReplyChannel, TimesOutWhileSenderIsAlive) {
  auto [tx, rx] = reply_channel<int>();
  EXPECT_EQ(rx.recv_timeout(10ms).error(), RecvTimeoutError::Timeout);
  ASSERT_TRUE(tx.send(1).has_value());
  EXPECT_EQ(rx.recv_timeout(10ms).value(), 1);
}

TEST(ReplyChannel, SendFailsWhenReceiverIsGone) {
  auto [tx, rx] = reply_channel<std::string>();
  { auto gone = std::move(rx); }
  auto result = tx.send("late");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().value, "late");
  EXPECT_EQ(result.error().display(), "sending on a closed channel");
  // debug() on the reply sender prints only the type word, not its contents.
  EXPECT_EQ(tx.debug(), "Sender");
}

// ---- batched receiving -------------------------------------------------------------------------

namespace {

// Spins until `done()` holds or a minute has passed; the handshake of the tests below, which
// must know that a receiver sleeps before they send.
template <class Done>
bool eventually(Done done) {
  // After a minute it returns false, so a stuck handshake fails the assertion instead of hanging;
  // yield lets the awaited thread run.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// One `recv_batch` on its own thread; `result()` waits for it (a minute at most).
struct BatchCall {
  std::deque<int> batch;
  bool received = false;
  std::atomic<bool> done{false};
  // Declared after batch, received and done, so they are built before the thread's lambda starts
  // writing them.
  std::thread thread;

  // The thread starts in the initializer list; done is set only after batch and received are
  // written, and rx must outlive the call.
  BatchCall(Receiver<int>& rx, std::chrono::milliseconds gather, size_t limit)
      : thread([this, &rx, gather, limit] {
          received = rx.recv_batch(batch, gather, limit);
          done = true;
        }) {}
  // Joins a thread left joinable when a failed assertion leaves the case early, since destroying a
  // joinable std::thread terminates the process.
  ~BatchCall() {
    if (thread.joinable()) thread.join();
  }
  // True once the call has returned, false if a minute passes first.
  bool finished() {
    return eventually([&] { return done.load(); });
  }
};

}  // namespace

// Each case uses a fresh channel and a limit of 3. For Limit, value 1 wakes the waiting receiver
// (wakeups 1); value 2 stays below the limit and lets it gather on; value 3 fills the batch and
// wakes it again, giving {1,2,3} and wakeups 2. LastSenderGone ends with {1,2} and wakeups 1.
// GatherTimeOver sends only 1, and its 5ms gather returns {1}.
TEST(BatchedChannel, GatheringEndsOnlyWhenItMust) {
  // Each case: the receiver wakes for the first value, then gathers (the test sends the rest
  // only once it sleeps there); `finish` is what ends the gathering.
  enum class Finish { Limit, PromptValue, LastSenderGone, GatherTimeOver };
  struct Case {
    const char* name;
    Finish finish;
    std::chrono::milliseconds gather;
    std::deque<int> expected;
    // Expected total of rx.wakeups() once the call has returned.
    uint64_t wakeups;
  };
  const Case cases[] = {
      {"a full batch", Finish::Limit, 1h, {1, 2, 3}, 2},
      {"a value sent with send", Finish::PromptValue, 1h, {1, 2, 3}, 2},
      {"the last sender going", Finish::LastSenderGone, 1h, {1, 2}, 1},
      {"the gather time", Finish::GatherTimeOver, 5ms, {1}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [first_tx, rx] = unbounded<int>();
    BatchCall call(rx, c.gather, 3);
    // Declared after the call: leaving the case early drops the last sender first, which ends
    // a call that a lost wake-up left asleep, so the test fails instead of hanging.
    std::optional<Sender<int>> tx(std::move(first_tx));
    // waiting == 1 means the call sleeps for a first value, so the first send_batched is known to
    // find it asleep.
    ASSERT_TRUE(eventually([&] { return rx.sleepers().waiting == 1; }));
    ASSERT_TRUE(tx->send_batched(1).has_value());
    if (c.finish != Finish::GatherTimeOver) {
      // gathering == 1 means the receiver holds value 1 and sleeps for more, so value 2 lands in
      // the gather phase.
      ASSERT_TRUE(eventually([&] { return rx.sleepers().gathering == 1; }));
      ASSERT_TRUE(tx->send_batched(2).has_value());
      EXPECT_EQ(rx.wakeups(), 1u) << "a value below the limit must not wake a gathering receiver";
    }
    switch (c.finish) {
      case Finish::Limit:
        ASSERT_TRUE(tx->send_batched(3).has_value());
        break;
      case Finish::PromptValue:
        ASSERT_TRUE(tx->send(3).has_value());
        break;
      case Finish::LastSenderGone:
        tx.reset();
        break;
      case Finish::GatherTimeOver:
        break;
    }
    ASSERT_TRUE(call.finished());
    // Joined here, not in the destructor, so batch and received are read only after the thread has
    // ended.
    call.thread.join();
    EXPECT_TRUE(call.received);
    EXPECT_EQ(call.batch, c.expected);
    EXPECT_EQ(rx.wakeups(), c.wakeups);
    // Only a dropped last sender leaves the drained channel disconnected; in the other cases tx
    // still lives.
    EXPECT_EQ(rx.try_recv().error(),
              c.finish == Finish::LastSenderGone ? TryRecvError::Disconnected : TryRecvError::Empty);
  }
}

// A send queued among send_batched values makes the queue ready. The call takes 1, 2 and 3 at once
// without sleeping, replacing the 99 already in batch.
TEST(BatchedChannel, APromptValueQueuedBeforeTheCallIsTakenWithoutGathering) {
  auto [tx, rx] = unbounded<int>();
  ASSERT_TRUE(tx.send_batched(1).has_value());
  ASSERT_TRUE(tx.send(2).has_value());
  ASSERT_TRUE(tx.send_batched(3).has_value());
  std::deque<int> batch{99};
  ASSERT_TRUE(rx.recv_batch(batch, 1h, 100));
  EXPECT_EQ(batch, (std::deque<int>{1, 2, 3}));
  EXPECT_EQ(rx.wakeups(), 0u) << "nobody slept";

  // The prompt value has been taken: the next batch gathers again until its own end.
  ASSERT_TRUE(tx.send_batched(4).has_value());
  // With no prompt value queued, the lone batched value comes back after the 1ms gather.
  ASSERT_TRUE(rx.recv_batch(batch, 1ms, 100));
  EXPECT_EQ(batch, (std::deque<int>{4}));
}

// A disconnected channel still hands out what is queued; the following call returns false and
// leaves batch emptied.
TEST(BatchedChannel, EndOfChannelAfterTheLastBatch) {
  auto [tx, rx] = unbounded<int>();
  ASSERT_TRUE(tx.send_batched(1).has_value());
  { auto gone = std::move(tx); }
  std::deque<int> batch;
  ASSERT_TRUE(rx.recv_batch(batch, 1h, 100)) << "what was queued comes first, without gathering";
  EXPECT_EQ(batch, (std::deque<int>{1}));
  EXPECT_FALSE(rx.recv_batch(batch, 1h, 100));
  EXPECT_TRUE(batch.empty());
}

TEST(BatchedChannel, APlainReceiverIsWokenByEveryKindOfSend) {
  // Receivers that do not gather (the child's forwarder reads its queue this way) must never
  // wait for a batch to fill.
  for (bool batched : {true, false}) {
    SCOPED_TRACE(batched ? "send_batched" : "send");
    auto [tx, rx] = unbounded<int>();
    std::atomic<int> got{0};
    // value_or(-1) marks a disconnection apart from 7, and got stays 0 until recv returns.
    std::thread reader([&, rx = rx.clone()]() mutable { got = rx.recv().value_or(-1); });
    EXPECT_TRUE(eventually([&] { return rx.sleepers().waiting == 1; }));
    EXPECT_TRUE((batched ? tx.send_batched(7) : tx.send(7)).has_value());
    const bool woken = eventually([&] { return got.load() != 0; });
    if (!woken) {
      auto gone = std::move(tx);  // ends the wait, so the test fails instead of hanging
    }
    reader.join();
    EXPECT_TRUE(woken) << "the receiver slept on with the value queued";
    EXPECT_EQ(got.load(), 7);
  }
}

// Case one gathers for 0ms with a limit far above any burst, so each wake-up takes what is there.
// Case two gathers up to an hour with a limit of 4, so batches end only at the limit or at the
// prompt send that closes each burst.
TEST(BatchedChannel, NoWakeUpIsLostBetweenBursts) {
  // Many producers send bursts; between bursts the receiver drains everything and goes back to
  // sleep (every other burst starts only once it sleeps, the rest race with it). A lost wake-up
  // leaves values in the queue and the receiver asleep: the burst never completes.
  struct Case {
    const char* name;
    std::chrono::milliseconds gather;
    size_t limit;
    bool prompt_closes_burst;  // the last producer of a burst ends it with a `send`
  };
  const Case cases[] = {
      {"no gathering", 0ms, 1000000, false},
      {"gathering ended by the limit and by prompt values", 1h, 4, true},
  };
  constexpr int producers = 6;
  constexpr int bursts = 200;
  constexpr int per_burst = 25;  // per producer
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = unbounded<std::pair<int, int>>();
    std::atomic<int> received{0};
    // One slot per producer plus one for the prompt sender, id 6, whose values are the burst
    // numbers 0..199 in order.
    std::vector<int> next(producers + 1, 0);
    bool ordered = true;
    std::thread consumer([&, rx = rx.clone()]() mutable {
      std::deque<std::pair<int, int>> batch;
      while (rx.recv_batch(batch, c.gather, c.limit)) {
        for (auto [p, i] : batch) {
          ordered = ordered && i == next[p]++;
          received.fetch_add(1);
        }
      }
    });

    // Burst b starts once released reaches b; starting at -1 holds back burst 0.
    std::atomic<int> released{-1};
    std::atomic<int> finished_in_burst{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&, p, tx = tx.clone()]() mutable {
        int counter = 0;
        for (int b = 0; b < bursts; ++b) {
          while (released.load() < b) std::this_thread::yield();
          for (int i = 0; i < per_burst; ++i) ASSERT_TRUE(tx.send_batched({p, counter++}).has_value());
          // The counter rises once per producer per burst, and a burst is released only after the
          // previous one is fully received. The finisher that sees 6b+5, remainder 5, is the sixth
          // of burst b and sends {6, b}.
          if (c.prompt_closes_burst && finished_in_burst.fetch_add(1) % producers == producers - 1) {
            ASSERT_TRUE(tx.send({producers, b}).has_value());
          }
        }
      });
    }
    int expected = 0;
    bool complete = true;
    for (int b = 0; b < bursts && complete; ++b) {
      // Even bursts are released only once the consumer sleeps; odd ones are released at once and
      // race with its drain.
      if (b % 2 == 0 && !eventually([&] { return rx.sleepers().waiting == 1; })) complete = false;
      released = b;
      // Each burst adds 6*25 = 150 values, plus the prompt value in case two, 151.
      expected += producers * per_burst + (c.prompt_closes_burst ? 1 : 0);
      complete = complete && eventually([&] { return received.load() == expected; });
    }
    EXPECT_TRUE(complete) << "burst stuck at " << received.load() << " of " << expected << " values";
    released = bursts;  // lets the producers finish even after a failure
    for (auto& t : threads) t.join();
    { auto gone = std::move(tx); }
    consumer.join();
    EXPECT_TRUE(ordered) << "a producer's values arrived out of order";
    // 200 bursts of 150 or 151 values give 30000 or 30200.
    EXPECT_EQ(received.load(), bursts * (producers * per_burst + (c.prompt_closes_burst ? 1 : 0)));
  }
}
