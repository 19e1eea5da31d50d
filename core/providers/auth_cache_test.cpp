#include "core/providers/auth_cache.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace parley {
namespace {

using namespace std::chrono_literals;

// A cache on a clock the test moves, asking a fake that counts its questions.
struct Fixture {
  std::atomic<double> now{1'000'000};
  std::atomic<int> asked{0};
  std::string answer = "authenticated";
  AuthStatusCache cache{[this] { return now.load(); },
                        [this](const std::string&) {
                          ++asked;
                          return answer;
                        }};
};

TEST(AuthStatusCache, AuthenticatedAnswersServeFor600Seconds) {
  Fixture f;
  EXPECT_EQ(f.cache.status("p"), "authenticated");
  f.now = f.now + 599.999;
  EXPECT_EQ(f.cache.status("p"), "authenticated");
  EXPECT_EQ(f.asked, 1);
  f.now = f.now + 0.001;  // an age equal to the lifetime is stale
  EXPECT_EQ(f.cache.status("p"), "authenticated");
  EXPECT_EQ(f.asked, 2);
}

TEST(AuthStatusCache, OtherAnswersServeFor10Seconds) {
  for (std::string answer : {"unauthenticated", "Authenticated", ""}) {
    Fixture f;
    f.answer = answer;
    EXPECT_EQ(f.cache.status("p"), answer);
    f.now = f.now + 9.5;
    EXPECT_EQ(f.cache.status("p"), answer);
    EXPECT_EQ(f.asked, 1) << answer;
    f.now = f.now + 0.5;
    f.cache.status("p");
    EXPECT_EQ(f.asked, 2) << answer;
  }
}

TEST(AuthStatusCache, EntriesArePerIdAndStampedWhenTheAnswerCameBack) {
  Fixture f;
  AuthStatusCache slow{[&] { return f.now.load(); },
                       [&](const std::string&) {
                         f.now = f.now + 30;  // the question itself takes 30 s
                         return AuthStatus("unauthenticated");
                       }};
  slow.status("a");
  f.now = f.now + 9;
  slow.status("a");  // fresh: answered 9 s ago, asked 39 s ago
  EXPECT_EQ(slow.oldest_age(), 9);
  slow.status("b");
  EXPECT_DOUBLE_EQ(*slow.oldest_age(), 39);
}

TEST(AuthStatusCache, ForgetMakesTheNextQuestionAsk) {
  Fixture f;
  f.cache.forget("p");  // nothing cached yet: nothing happens
  EXPECT_FALSE(f.cache.oldest_age());
  f.cache.status("p");
  f.cache.status("q");
  f.cache.forget("p");
  f.cache.status("p");
  f.cache.status("q");
  EXPECT_EQ(f.asked, 3);
  f.cache.forget("p");
  f.cache.forget("q");
  EXPECT_FALSE(f.cache.oldest_age());  // created, but empty
}

TEST(AuthStatusCache, ClockChangesMoveFreshness) {
  Fixture f;
  f.cache.status("p");
  f.now = f.now - 5000;  // set back: younger, still fresh
  f.cache.status("p");
  EXPECT_EQ(f.asked, 1);
  EXPECT_DOUBLE_EQ(*f.cache.oldest_age(), -5000);
  f.now = f.now + 5601;  // set forward past the lifetime: stale at once
  f.cache.status("p");
  EXPECT_EQ(f.asked, 2);
}

// The lock is not held while asking: a slow provider does not delay a fresh answer for
// another one. The fast questions are asked only once the slow one is under way, and on a
// thread of their own: held up behind it, they fail the test instead of hanging it.
TEST(AuthStatusCache, ASlowQuestionBlocksNoOtherProvider) {
  std::promise<void> slow_asking;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  AuthStatusCache cache{wall_clock_seconds, [&](const std::string& id) {
                          if (id == "slow") {
                            slow_asking.set_value();
                            released.wait();
                          }
                          return AuthStatus("authenticated");
                        }};
  cache.status("fast");
  std::thread slow([&] { cache.status("slow"); });
  slow_asking.get_future().wait();

  auto others = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; ++i) {
      if (cache.status("fast") != "authenticated") return false;
    }
    (void)cache.oldest_age();
    cache.forget("other");
    return true;
  });
  bool answered = others.wait_for(20s) == std::future_status::ready;
  release.set_value();
  slow.join();
  ASSERT_TRUE(answered) << "the other questions waited for the slow one";
  EXPECT_TRUE(others.get());
}

TEST(AuthStatusCached, UnknownIdsAreUnauthenticatedAndCached) {
  EXPECT_EQ(auth_status_cached("no-such-provider-here"), "unauthenticated");
  ASSERT_TRUE(oldest_auth_status_age());
  EXPECT_LT(*oldest_auth_status_age(), 10);
  forget_auth_status("no-such-provider-here");
}

}  // namespace
}  // namespace parley
