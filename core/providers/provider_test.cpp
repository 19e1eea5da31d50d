/*
 * Tests the provider interface's shared pieces: copies of an EventSink share one body across
 * threads and carry notes beside events, ProviderRunner's defaulted slots give their stated
 * answers, and the small helpers return what they promise.
 */
#include "core/providers/provider.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace parley {
namespace {

TEST(EventSink, CopiesShareOneBodyCallableFromAnyThread) {
  auto count = std::make_shared<std::atomic<int>>(0);
  EventSink sink([count](Event e, EventNote) {
    if (e.type == "text") ++*count;
  });
  EventSink copy = sink;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Odd threads call the original and even ones the copy; both feed one counter, so 4 threads
      // of 100 calls each give 400.
      for (int i = 0; i < 100; ++i) (t % 2 ? sink : copy)(new_event("text"));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count->load(), 400);
  EventSink dropped;
  dropped(new_event("text"));  // a sink without a body drops the event
}

// The answers of a runner that leaves the slots with a default to the interface.
TEST(ProviderSlots, Defaults) {
  class Plain final : public ProviderRunner {
   public:
    std::string name() const override { return "plain"; }
    std::string native_id() const override { return ""; }
    std::expected<void, std::string> open(const std::string&, std::vector<Event>) override {
      return {};
    }
    std::expected<SendOutcome, std::string> send(const std::string&) override {
      return SendOutcome::SameTurn;
    }
    bool retune(const std::string&, const std::string&) override { return false; }
    bool inject(std::vector<Event>) override { return true; }
    void close() override { running = false; }
    bool up() const override { return running; }
    bool running = true;
  } plain;
  // The default attached() returns an empty optional, which EXPECT_FALSE reads as false.
  EXPECT_FALSE(plain.attached());
  EXPECT_TRUE(plain.native_launch());
  // The default compact() returns a successful expected that holds false, so the ASSERT and the
  // EXPECT_FALSE below must both pass.
  auto compacted = plain.compact();
  ASSERT_TRUE(compacted);
  EXPECT_FALSE(*compacted) << "cannot compact: success with false";
  plain.interrupt();
  // still_up() defaults to up(), so it follows the running flag that close() clears.
  EXPECT_TRUE(plain.still_up());
  plain.close();
  EXPECT_FALSE(plain.still_up()) << "the same answer as up";
  EXPECT_FALSE(plain.prompts_fixed_at_open());

  std::mutex lock;
  std::string stored = "abc";
  EXPECT_EQ(runner_native_id(lock, stored), "abc");
  // The JSON prints its members in sorted order, so "reset" comes before "used".
  EXPECT_EQ(dump_json(empty_limit_window()), R"({"reset":null,"used":null})");
}

// A note travels beside its event, to the body of every copy of the sink.
TEST(EventSink, TheNoteTravelsBesideTheEvent) {
  auto seen = std::make_shared<std::vector<EventNote>>();
  EventSink sink([seen](Event, EventNote note) { seen->push_back(note); });
  sink(new_event("text"));
  EventSink copy = sink;
  // Each designated initializer sets one field and leaves the other empty; the defaulted
  // operator== compares both fields in the final check.
  copy(new_event(kEventSendConfirmed), EventNote{.confirmed_as = ConfirmedAs::Injected});
  sink(new_event("error"), EventNote{.generation = 7});
  EXPECT_EQ(*seen, (std::vector<EventNote>{
                       {}, {.confirmed_as = ConfirmedAs::Injected}, {.generation = 7}}));
}

}  // namespace
}  // namespace parley
