// The matching of answers to waiting requests: each answer to its own waiter, once; a waiter
// that gave up finds nothing later; the other side gone answers everyone.
#include "core/providers/reply_waiters.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace parley {
namespace {

TEST(ReplyWaiters, EachAnswerGoesToItsOwnWaiterOnce) {
  ReplyWaiters<std::string> waiters;
  Receiver<Json> a = waiters.expect("a");
  Receiver<Json> b = waiters.expect("b");
  EXPECT_FALSE(waiters.empty());
  EXPECT_TRUE(waiters.answer(std::string_view("b"), Json("for b")));
  EXPECT_FALSE(waiters.answer("b", Json("again"))) << "answered already";
  EXPECT_FALSE(waiters.answer("c", Json("nobody")));
  EXPECT_EQ(b.try_recv(), Json("for b"));
  EXPECT_FALSE(b.try_recv());
  EXPECT_FALSE(a.try_recv());

  waiters.forget("a");
  EXPECT_FALSE(waiters.answer("a", Json("late"))) << "given up";
  EXPECT_TRUE(waiters.empty());

  // A requester that gave up without forgetting its id: the answer is dropped quietly.
  Receiver<Json> gone = waiters.expect("g");
  gone.close();
  EXPECT_TRUE(waiters.answer("g", Json(1)));
  EXPECT_TRUE(waiters.empty());
}

TEST(ReplyWaiters, TheOtherSideGoneAnswersEveryoneInIdOrder) {
  ReplyWaiters<uint64_t> waiters;
  std::vector<Receiver<Json>> receivers;
  for (uint64_t id : {3, 1, 2}) receivers.push_back(waiters.expect(id));
  waiters.answer_all(Json{{"error", "gone"}});
  EXPECT_TRUE(waiters.empty());
  for (Receiver<Json>& r : receivers) EXPECT_EQ(r.try_recv(), (Json{{"error", "gone"}}));
  Receiver<Json> replaced = waiters.expect(4);
  Receiver<Json> again = waiters.expect(4);
  EXPECT_EQ(replaced.recv_until(std::chrono::steady_clock::now()), std::nullopt);
  EXPECT_TRUE(waiters.answer(4u, Json(4)));
  EXPECT_EQ(again.try_recv(), Json(4));
}

TEST(ReplyWaiters, ManyRequestersAtOnce) {
  ReplyWaiters<uint64_t> waiters;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (uint64_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < 50; ++i) {
        uint64_t id = t * 1000 + i;
        Receiver<Json> answer = waiters.expect(id);
        std::thread reader([&] { waiters.answer(id, Json(id)); });
        auto got = answer.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
        reader.join();
        if (!got || *got != id) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(waiters.empty());
}

}  // namespace
}  // namespace parley
