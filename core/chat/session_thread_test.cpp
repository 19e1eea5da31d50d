#include "core/chat/session_thread.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "core/chat/engine_test_support.h"
#include "core/shared/test_home.h"

namespace parley {
namespace {

// The first allocation the armed thread makes after it was armed fails, as when memory has
// run out (the replaced operator new at the end of this file).
std::atomic<std::thread::id> fail_next_allocation_of{};

TEST(SessionThread, NewSessionStoresItsSettingsAndAnswersAMessage) {
  TempHome home;
  ScriptedProviders fakes;
  fakes.add("fake-a");
  LiveSession live = open_session("s1", fakes,
                                  {.providers = {"fake-a"},
                                   .cwd = home.path().string(),
                                   .settings = {model_setting("fake-a", "m1")}});

  Json meta = meta_document(home);
  ASSERT_TRUE(meta.contains("settings"));
  std::vector<std::string> keys;
  for (auto& [key, value] : meta["settings"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"active_providers", "append_system_prompt", "ask",
                                            "autoremove", "context_recovery", "cwd", "mcp",
                                            "subagents", "system_prompt"}));
  EXPECT_EQ(meta["settings"]["cwd"], std::filesystem::canonical(home.path()).string());

  ASSERT_TRUE(submit_message(live.handle, "hello"));
  ASSERT_TRUE(live.collected->wait_for("end"));
  std::vector<Event> events = live.events();
  EXPECT_EQ(types_of(events),
            (std::vector<std::string>{"config:model", "config:launch", "new_session", "start",
                                      "thinking", "text", "end"}));
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].seq, static_cast<int64_t>(i));
  EXPECT_EQ(events[3].text, "hello");
  EXPECT_EQ(events[3].turn, 0);
  EXPECT_EQ(events[5].text, "echo: hello");
  EXPECT_EQ(events[5].provider, "fake-a");
  EXPECT_EQ(events[5].turn, 0);
  EXPECT_FALSE(events[5].extra.contains("_parley_runner_epoch"));
  EXPECT_EQ(events[5].extra, Json::object());
  ASSERT_TRUE(live.collected->wait(
      [&](const std::vector<Event>&) { return live.snapshot().status == kStatusWaiting; }));
  Snapshot snap = live.snapshot();
  EXPECT_EQ(snap.provider, "fake-a");
  EXPECT_EQ(snap.model, "m1");
  EXPECT_EQ(snap.seq, 6);
  EXPECT_EQ(snap.queued, 0u);
  EXPECT_TRUE(meta_document(home)["pending"].empty()) << "delivered messages are retired";
}

TEST(SessionThread, StopMidTurnTakesTheRunnersLastWordsThenLogsTheInterruptedEndAndStop) {
  TempHome home;
  ScriptedProviders fakes;
  auto a = fakes.add("fake-a");
  a->autoreply = false;
  LiveSession live = open_session(
      "s1", fakes, {.providers = {"fake-a"}, .settings = {model_setting("fake-a", "m1")}});
  ASSERT_TRUE(submit_message(live.handle, "hello"));
  ASSERT_TRUE(live.collected->wait_for("start"));
  // An agent that can leave only once what it writes last is read, as one whose output is
  // full: its close waits until the session has taken its last words.
  bool read_in_time = false;
  ScriptedProvider* agent = a.get();
  Collected* collected = live.collected.get();
  a->with([&](auto& p) {
    p.on_close = [&read_in_time, agent, collected] {
      agent->emit(text_event("last words"));
      read_in_time = collected->wait_for("text", 1, "last words");
    };
    return 0;
  });
  live.stop();
  EXPECT_TRUE(read_in_time) << "the session took nothing while its runner closed";

  std::vector<Event> events = live.events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 3].text, "last words");
  const Event& end = events[events.size() - 2];
  EXPECT_EQ(end.type, "end");
  EXPECT_EQ(end.provider, "fake-a");
  EXPECT_EQ(end.model, "m1");
  EXPECT_EQ(end.extra, (Json{{"interrupted", true}, {"stopped", true}}));
  EXPECT_EQ(events.back().type, "config");
  EXPECT_EQ(events.back().text, "stop");
  EXPECT_EQ(live.snapshot().status, kStatusStopped);
  EXPECT_FALSE(live.snapshot().in_turn);
  EXPECT_EQ(a->with([](auto& p) { return p.interrupts; }), 1);
  EXPECT_EQ(a->with([](auto& p) { return p.closes; }), 1);
  EXPECT_EQ(read_event_log("s1").events.size(), events.size());
  // The native id is kept for the next open.
  EXPECT_EQ(meta_document(home)["providers"]["fake-a"]["id"], a->native_id);
}

TEST(SessionThread, AFaultOfTheProgramEndsTheSessionWithItsOwnText) {
  TempHome home;
  ScriptedProviders fakes;
  auto a = fakes.add("fake-a");
  a->send_fault = "vector::at";
  LiveSession live = open_session(
      "s1", fakes, {.providers = {"fake-a"}, .settings = {model_setting("fake-a", "m1")}});
  // Parks the session thread when it hands over the fault's event, so that a command can be
  // queued behind it.
  live.collected->hold();
  ASSERT_TRUE(submit_message(live.handle, "hello"));
  ASSERT_TRUE(live.collected->wait_parked());
  auto settings = submit_settings(live.handle, {model_setting("fake-a", "m2")});
  ASSERT_TRUE(settings);
  live.collected->release();

  auto answer = settings->recv();
  ASSERT_TRUE(answer);
  const Event fault = live.events().back();
  EXPECT_EQ(*answer, std::unexpected(fault.error)) << "answered in the fault's own words";
  EXPECT_EQ(fault.type, "error");
  EXPECT_EQ(fault.kind, "parley");
  EXPECT_EQ(fault.error, "session stopped after an internal fault: vector::at");
  EXPECT_EQ(fault.seq, -1) << "never logged";
  EXPECT_EQ(live.snapshot().status, kStatusStopped);
  EXPECT_EQ(meta_document(home)["pending"].size(), 1u) << "the message waits for the next load";
}

TEST(SessionThread, AFaultWhileTheRunnersCloseEndsThatSessionAlone) {
  TempHome home;
  ScriptedProviders fakes;
  auto a = fakes.add("fake-a");
  a->autoreply = false;
  auto b = fakes.add("fake-b");
  LiveSession live = open_session(
      "s1", fakes, {.providers = {"fake-a"}, .settings = {model_setting("fake-a", "m1")}});
  ASSERT_TRUE(submit_message(live.handle, "hello"));
  ASSERT_TRUE(live.collected->wait_for("start"));
  // While the runner closes, the session thread runs out of memory taking what it still says.
  ScriptedProvider* agent = a.get();
  Collected* collected = live.collected.get();
  const std::thread::id session_thread = live.thread.get_id();
  bool armed = false;
  a->with([&](auto& p) {
    p.on_close = [&, agent, collected] {
      collected->hold();
      agent->emit(text_event("last words"));
      if (!collected->wait_parked()) return;
      fail_next_allocation_of = session_thread;
      armed = true;
      agent->emit(text_event("never taken"));
      collected->release();
    };
    return 0;
  });
  live.stop();  // joined: the closing thread did not outlive what it used
  ASSERT_TRUE(armed);
  EXPECT_EQ(fail_next_allocation_of.load(), std::thread::id()) << "the allocation was made";
  EXPECT_EQ(a->with([](auto& p) { return p.closes; }), 1);

  const Event fault = live.events().back();
  EXPECT_EQ(fault.type, "error");
  EXPECT_EQ(fault.kind, "parley");
  EXPECT_EQ(fault.error, "session stopped after an internal fault: std::bad_alloc");
  EXPECT_EQ(live.snapshot().status, kStatusStopped);
  EXPECT_EQ(read_event_log("s1").events.back().text, "last words");

  // The process, and any other session in it, goes on.
  LiveSession other = open_session(
      "s2", fakes, {.providers = {"fake-b"}, .settings = {model_setting("fake-b", "m1")}});
  ASSERT_TRUE(submit_message(other.handle, "still here"));
  EXPECT_TRUE(other.collected->wait_for("text", 1, "echo: still here"));
}

}  // namespace
}  // namespace parley

// Allocations come from malloc and go back to free, through every form of new and delete the
// program uses, so that what one allocates the other frees, as every sanitizer checks. The
// deletes are never inlined: inlined, they put a free where the compiler saw a new, which it
// warns of.
void* operator new(std::size_t size) {
  std::thread::id armed = parley::fail_next_allocation_of.load(std::memory_order_relaxed);
  if (armed != std::thread::id() && armed == std::this_thread::get_id() &&
      parley::fail_next_allocation_of.compare_exchange_strong(armed, std::thread::id())) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* operator new[](std::size_t size) {
  return ::operator new(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void* operator new[](std::size_t size, const std::nothrow_t& nothrow) noexcept {
  return ::operator new(size, nothrow);
}

[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}

[[gnu::noinline]] void operator delete[](void* p) noexcept {
  std::free(p);
}

[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
