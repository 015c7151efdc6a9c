/*
 * Tests the channel pair returned by channel(): senders can be copied and closed, the receiver can
 * close, and recv, try_recv and recv_timeout report items, emptiness or disconnection. The channel
 * stays connected while any sender copy lives. Queued items are delivered before the closed state
 * is reported, and items from one producer keep their order.
 */
#include "ostrel_core/channel.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ostrel_core {
namespace {

TEST(Channel, KeepsEachProducersOrderAndLosesNothing) {
  auto [tx, rx] = channel<std::pair<int, int>>();
  constexpr int kProducers = 4;
  constexpr int kItems = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each producer owns its own copy of the sender, so closing tx below does not disconnect the
    // channel until every producer's copy is gone.
    producers.emplace_back([sender = tx, p] {
      for (int i = 0; i < kItems; ++i) sender.send({p, i});
    });
  }
  tx.close();
  std::vector<int> next(kProducers, 0);
  int received = 0;
  while (true) {
    try {
      // recv throws Error only after the channel is closed and drained, which ends the loop.
      auto [p, i] = rx.recv();
      // Order is checked per producer only, since the producers interleave freely.
      EXPECT_EQ(i, next[p]) << "producer " << p;
      next[p] = i + 1;
      ++received;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "receiving on a closed channel");
      break;
    }
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(received, kProducers * kItems);
}

TEST(Channel, RecvDrainsQueuedItemsBeforeReportingClosed) {
  auto [tx, rx] = channel<int>();
  tx.send(1);
  tx.send(2);
  tx.close();
  EXPECT_EQ(rx.recv(), 1);
  auto second = rx.try_recv();
  ASSERT_TRUE(second.has_item());
  EXPECT_EQ(*second.item, 2);
  EXPECT_TRUE(rx.try_recv().is_disconnected());
  EXPECT_THROW(rx.recv(), Error);
}

TEST(Channel, TryRecvTellsEmptyFromDisconnected) {
  auto [tx, rx] = channel<int>();
  EXPECT_TRUE(rx.try_recv().is_empty());
  {
    // The copy keeps the channel connected after tx closes, so the receiver still sees empty
    // rather than disconnected.
    Sender<int> copy = tx;
    tx.close();
    EXPECT_TRUE(rx.try_recv().is_empty()) << "a copy of the sender still lives";
  }
  EXPECT_TRUE(rx.try_recv().is_disconnected());
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = channel<int>();
  rx.close();
  try {
    tx.send(1);
    FAIL() << "send succeeded";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "sending on a closed channel");
  }
}

TEST(Channel, BlockedRecvWakesWhenTheLastSenderDrops) {
  auto [tx, rx] = channel<int>();
  // The moved-in sender is the only one left, so its close is what wakes the blocked recv.
  std::thread dropper([sender = std::move(tx)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sender.close();
  });
  EXPECT_THROW(rx.recv(), Error);
  dropper.join();
}

TEST(Channel, BlockedRecvWakesForAnItem) {
  auto [tx, rx] = channel<int>();
  std::thread sender([tx = std::move(tx)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tx.send(42);
  });
  EXPECT_EQ(rx.recv(), 42);
  sender.join();
}

TEST(Channel, RecvTimeoutTellsItemTimeoutAndDisconnected) {
  auto [tx, rx] = channel<int>();
  EXPECT_TRUE(rx.recv_timeout(std::chrono::milliseconds(1)).is_empty());
  tx.send(7);
  const auto item = rx.recv_timeout(std::chrono::seconds(5));
  ASSERT_TRUE(item.has_item());
  EXPECT_EQ(*item.item, 7);
  // Closing from another thread is what turns the receive into disconnected rather than a timeout.
  std::thread dropper([sender = std::move(tx)]() mutable { sender.close(); });
  EXPECT_TRUE(rx.recv_timeout(std::chrono::seconds(5)).is_disconnected());
  dropper.join();
}

}  // namespace
}  // namespace ostrel_core
