/*
 * Checks the channel pair from make_channel: per-sender order with several senders, how a receive
 * tells a time-out from a closed channel, sends failing once the receiver closes, draining without
 * waiting, and a sender dropped on another thread.
 */
#include "core/shared/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace parley {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderFromManySenders) {
  auto [tx, rx] = make_channel<int>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([tx = tx, t] {
      for (int i = 0; i < 1000; ++i) tx.send(t * 1000 + i);
    });
  }
  // Drops the main sender copy, so the loop below can end only once every thread's copy is gone;
  // without this reset it would keep waiting.
  tx.reset();
  std::vector<int> last(4, -1);
  int count = 0;
  while (auto v = rx.recv()) {
    // Sender t sends t*1000+i, so 2005 comes from sender 2 and must exceed the last value seen
    // from sender 2.
    int t = *v / 1000;
    EXPECT_GT(*v, last[t]);
    last[t] = *v;
    ++count;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(count, 4000);
}

TEST(Channel, ReceiveTellsTimeoutFromClosed) {
  auto [tx, rx] = make_channel<std::string>();
  RecvStatus status;
  EXPECT_FALSE(rx.recv_until(std::chrono::steady_clock::now() + 20ms, &status));
  EXPECT_EQ(status, RecvStatus::timeout);
  tx.send("x");
  EXPECT_EQ(rx.try_recv(&status), "x");
  EXPECT_EQ(status, RecvStatus::value);
  tx.reset();
  // The long deadline makes closure, not time, the expected reason the receive ends empty.
  EXPECT_FALSE(rx.recv_until(std::chrono::steady_clock::now() + 10s, &status));
  EXPECT_EQ(status, RecvStatus::closed);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_TRUE(tx.send(1));
  rx.close();
  EXPECT_FALSE(tx.send(2));
  EXPECT_FALSE(tx.connected());
}

TEST(Channel, DrainTakesWhatIsQueuedWithoutWaiting) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_TRUE(rx.drain().empty());
  tx.send(1);
  tx.send(2);
  EXPECT_EQ(rx.drain(), (std::vector<int>{1, 2}));
}

TEST(Channel, DroppedReplyReadsAsClosed) {
  auto [tx, rx] = make_channel<int>();
  std::thread t([tx = std::move(tx)]() mutable { tx.reset(); });
  t.join();
  EXPECT_FALSE(rx.recv());
}

}  // namespace
}  // namespace parley
