#include "core/providers/provider.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace parley {
namespace {

TEST(EventSink, CopiesShareOneBodyCallableFromAnyThread) {
  auto count = std::make_shared<std::atomic<int>>(0);
  EventSink sink([count](Event e) {
    if (e.type == "text") ++*count;
  });
  EventSink copy = sink;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) (t % 2 ? sink : copy)(new_event("text"));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count->load(), 400);
  EventSink dropped;
  dropped(new_event("text"));  // a sink without a body drops the event
}

TEST(ProviderSlots, SharedImplementations) {
  std::mutex lock;
  std::string stored = "abc";
  EXPECT_EQ(runner_native_id(lock, stored), "abc");
  EXPECT_FALSE(runner_not_attached());
  auto compacted = compact_unsupported();
  ASSERT_TRUE(compacted);
  EXPECT_FALSE(*compacted);
  interrupt_ignored();
  EXPECT_EQ(dump_json(empty_limit_window()), R"({"reset":null,"used":null})");
}

}  // namespace
}  // namespace parley
