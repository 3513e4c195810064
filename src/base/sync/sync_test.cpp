#include "base/sync/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tav {
namespace {

using namespace std::chrono_literals;

TEST(SyncTest, OnceGuardRunsOnceAcrossThreads) {
  OnceGuard once;
  std::atomic<int> runs{0}, winners{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      if (once.Do([&] { runs++; })) winners++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(winners.load(), 1);
  EXPECT_TRUE(once.Done());
}

TEST(SyncTest, WaitGroupWaitsForAll) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    wg.Add();
    ts.emplace_back([&] {
      std::this_thread::sleep_for(5ms);
      done++;
      wg.DoneOne();
    });
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 4);
  for (auto& t : ts) t.join();
  wg.Add();
  auto [tok, cancel] = WithTimeout(Token::Background(), 10ms);
  EXPECT_TRUE(wg.Wait(tok).Is(ErrDeadlineExceeded()));
  cancel();
  wg.DoneOne();
  EXPECT_FALSE(wg.Wait(Token::Background()));
}

TEST(SyncTest, OneSlotQueueOfferNeverBlocks) {
  OneSlotQueue<int> q;
  EXPECT_TRUE(q.TryOffer(1));
  EXPECT_FALSE(q.TryOffer(2)) << "second offer is dropped while the slot is full";
  auto r = q.Receive(Token::Background());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 1);
  EXPECT_FALSE(q.TryReceive().has_value());
  EXPECT_TRUE(q.TryOffer(3));
  q.Drain();
  EXPECT_FALSE(q.TryReceive().has_value());
}

TEST(SyncTest, OneSlotQueueReceiveWakesAndEndsWithToken) {
  OneSlotQueue<std::string> q;
  std::thread producer([&] {
    std::this_thread::sleep_for(10ms);
    q.TryOffer("page");
  });
  auto r = q.Receive(Token::Background());
  producer.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "page");

  auto [tok, cancel] = WithCancel(Token::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  auto r2 = q.Receive(tok);
  canceller.join();
  EXPECT_TRUE(r2.error().Is(ErrCanceled()));
}

TEST(SyncTest, TokenMutexAcquisitionAbandoned) {
  TokenMutex m;
  ASSERT_FALSE(m.Lock(Token::Background()));
  auto [tok, cancel] = WithTimeout(Token::Background(), 20ms);
  Error e;
  std::thread waiter([&, t = tok] { e = m.Lock(t); });
  waiter.join();
  EXPECT_TRUE(e.Is(ErrDeadlineExceeded()));
  EXPECT_FALSE(m.TryLock());
  m.unlock();
  EXPECT_TRUE(m.TryLock());
  m.unlock();
  cancel();
}

TEST(SyncTest, TokenMutexHandsOverUnderContention) {
  TokenMutex m;
  int counter = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        ASSERT_FALSE(m.Lock(Token::Background()));
        counter++;
        m.unlock();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 800);
}

}  // namespace
}  // namespace tav
