#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/channel.h"

using namespace kestrovin::util;
using namespace std::chrono_literals;

TEST(UnboundedChannel, DeliversInSendOrder) {
  auto [tx, rx] = unbounded<int>();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i).has_value());
  EXPECT_EQ(rx.len(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(rx.recv().value(), i);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
}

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
    auto [tx, rx] = unbounded<ReplySender<int>>();
    ASSERT_TRUE(tx.send(std::move(reply_tx)).has_value());
  }
  EXPECT_EQ(reply_rx.recv_timeout(10s).error(), RecvTimeoutError::Disconnected);
}

TEST(UnboundedChannel, TimedReceive) {
  auto [tx, rx] = unbounded<int>();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_timeout(20ms).error(), RecvTimeoutError::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  std::thread producer([tx = tx.clone()]() mutable {
    std::this_thread::sleep_for(5ms);
    (void)tx.send(7);
  });
  EXPECT_EQ(rx.recv_timeout(10s).value(), 7);
  producer.join();
}

TEST(UnboundedChannel, BlockedReceiverWakesWhenLastSenderGoes) {
  auto [tx, rx] = unbounded<int>();
  std::thread dropper([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    auto gone = std::move(tx);
  });
  EXPECT_FALSE(rx.recv().has_value());
  dropper.join();
}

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
  while (auto item = rx.recv()) {
    auto [p, i] = *item;
    ASSERT_EQ(i, next[p]) << "producer " << p << " out of order";
    next[p]++;
    total++;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, producers * per_producer);
}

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

TEST(UnboundedChannel, MovedFromEndsAreDisconnected) {
  auto [tx, rx] = unbounded<int>();
  auto tx2 = std::move(tx);
  auto rx2 = std::move(rx);
  EXPECT_FALSE(tx.send(1).has_value());  // NOLINT(bugprone-use-after-move): checked on purpose
  EXPECT_TRUE(tx2.send(2).has_value());
  EXPECT_EQ(rx2.recv().value(), 2);
}

TEST(ReplyChannel, CarriesOneReply) {
  auto [tx, rx] = reply_channel<int>();
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
  ASSERT_TRUE(tx.send(5).has_value());
  auto second = tx.send(6);
  ASSERT_FALSE(second.has_value()) << "the channel has room for one message only";
  EXPECT_EQ(second.error().value, 6);
  EXPECT_EQ(rx.recv_timeout(10s).value(), 5);
}

TEST(ReplyChannel, ReplyStaysReadableAfterSenderIsDropped) {
  auto [tx, rx] = reply_channel<int>();
  ASSERT_TRUE(tx.send(5).has_value());
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv_timeout(10s).value(), 5);
  EXPECT_EQ(rx.recv_timeout(10s).error(), RecvTimeoutError::Disconnected);
}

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
  EXPECT_EQ(tx.debug(), "Sender");
}
