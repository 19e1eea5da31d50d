// For the session engine's tests: scripted providers that stand in for the agents (and, where
// they must, for the built-in test provider: confirmations, owed turns, compaction, crashes),
// and a running session whose subscriber collects every event it is handed.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/chat/session_loading.h"
#include "core/chat/session_thread.h"
#include "core/providers/driver_events.h"
#include "core/session/event_log.h"
#include "core/shared/test_home.h"

namespace parley {

// The shared state of one scripted provider: how it answers and what it was asked. Read and
// written by the test thread and the session thread, under `lock`.
struct ScriptedProvider {
  std::string name;

  mutable std::mutex lock;
  // How it answers.
  SendOutcome outcome = SendOutcome::SameTurn;
  bool autoreply = true;  // answer every message with thinking, "echo: {text}", end
  bool startable = true;
  bool tunable = true;
  bool compacts = false;  // compact() starts a compaction (its end is emitted by the test)
  bool native_launch = true;
  bool fixed_prompts = false;             // its prompts are fixed when its session opens
  std::optional<uint64_t> generation;     // of the shared process it is attached to, if any
  std::optional<std::string> send_error;  // send fails with this text
  std::optional<std::string> send_fault;  // send throws this text: a fault of the program
  std::function<void()> on_close;         // runs in close(), outside the lock
  // What it was asked.
  std::string native_id;
  std::string model;
  std::string effort;
  std::vector<std::string> sent;
  std::vector<std::string> resumes;  // the resume id of every open
  std::vector<std::vector<Event>> seeds;
  std::vector<std::vector<Event>> injected;
  std::vector<std::string> retunes;  // "model/effort"
  int opens = 0;
  int closes = 0;
  int interrupts = 0;
  int compactions = 0;
  bool up = false;
  EventSink sink;  // the sink of the runner opened last

  // Delivers an event, with its note, through the sink of the runner opened last, stamped
  // with the name.
  void emit(Event event, EventNote note = {}) const {
    EventSink current;
    {
      std::lock_guard guard(lock);
      current = sink;
      if (event.provider.empty()) event.provider = name;
    }
    current(std::move(event), note);
  }
  void emit(NotedEvent noted) const { emit(std::move(noted.event), noted.note); }
  void reply(const std::string& text) const {
    Event t = new_event("text");
    t.text = text;
    emit(std::move(t));
    emit(set_extra_text(new_event("end"), "stop", "complete"));
  }
  template <class F>
  auto with(F&& f) {
    std::lock_guard guard(lock);
    return f(*this);
  }
};

class ScriptedRunner final : public ProviderRunner {
 public:
  ScriptedRunner(std::shared_ptr<ScriptedProvider> p, std::string session, EventSink sink)
      : p_(std::move(p)), session_(std::move(session)), sink_(std::move(sink)) {}

  std::string name() const override { return p_->name; }
  std::string native_id() const override {
    std::lock_guard guard(p_->lock);
    return native_;
  }
  std::optional<uint64_t> attached() const override {
    std::lock_guard guard(p_->lock);
    return p_->generation;
  }
  std::expected<void, std::string> open(const std::string& resume,
                                        std::vector<Event> prior) override {
    std::lock_guard guard(p_->lock);
    if (!p_->startable) return std::unexpected(p_->name + " would not start");
    // A resume id beginning "refuse-" is one the provider fails to start on.
    if (resume.starts_with("refuse-")) {
      p_->resumes.push_back(resume);
      return std::unexpected(p_->name + " cannot resume " + resume);
    }
    // A resume id beginning "gone-" names a native session the provider has lost.
    bool lost = resume.empty() || resume.starts_with("gone-");
    native_ = lost ? p_->name + "-" + session_ + "-" + std::to_string(p_->opens) : resume;
    p_->native_id = native_;
    p_->resumes.push_back(resume);
    p_->seeds.push_back(std::move(prior));
    p_->sent.clear();
    ++p_->opens;
    p_->up = true;
    p_->sink = sink_;
    up_ = true;
    return {};
  }
  bool native_launch() const override {
    std::lock_guard guard(p_->lock);
    return p_->native_launch;
  }
  std::expected<SendOutcome, std::string> send(const std::string& text) override {
    SendOutcome outcome;
    bool autoreply;
    {
      std::lock_guard guard(p_->lock);
      if (!up_) return std::unexpected(p_->name + " is not running; start it first");
      if (p_->send_error) return std::unexpected(*p_->send_error);
      if (p_->send_fault) throw std::runtime_error(*p_->send_fault);
      p_->sent.push_back(text);
      outcome = p_->outcome;
      autoreply = p_->autoreply;
    }
    if (autoreply && outcome == SendOutcome::SameTurn) {
      emit(new_event("thinking"));
      Event t = new_event("text");
      t.text = "echo: " + text;
      emit(std::move(t));
      emit(set_extra_text(new_event("end"), "stop", "complete"));
    }
    return outcome;
  }
  std::expected<bool, std::string> compact() override {
    std::lock_guard guard(p_->lock);
    ++p_->compactions;
    return p_->compacts;
  }
  bool retune(const std::string& model, const std::string& effort) override {
    std::lock_guard guard(p_->lock);
    p_->retunes.push_back(model + "/" + effort);
    if (!p_->tunable) return false;
    p_->model = model;
    p_->effort = effort;
    return up_;
  }
  bool inject(std::vector<Event> events) override {
    std::lock_guard guard(p_->lock);
    p_->injected.push_back(std::move(events));
    return up_;
  }
  void interrupt() override {
    std::lock_guard guard(p_->lock);
    ++p_->interrupts;
  }
  void close() override {
    std::function<void()> hook;
    {
      std::lock_guard guard(p_->lock);
      ++p_->closes;
      up_ = false;
      p_->up = false;
      hook = p_->on_close;
    }
    if (hook) hook();
  }
  bool up() const override {
    std::lock_guard guard(p_->lock);
    return up_;
  }
  bool prompts_fixed_at_open() const override {
    std::lock_guard guard(p_->lock);
    return p_->fixed_prompts;
  }

 private:
  void emit(Event event) {
    event.provider = p_->name;
    sink_(std::move(event));
  }

  std::shared_ptr<ScriptedProvider> p_;
  std::string session_;
  EventSink sink_;
  std::string native_;
  bool up_ = false;
};

// The scripted providers of one test, by name. The factory entry sees the providers added
// after it was made, too (a daemon harness makes it before its test adds them).
class ScriptedProviders {
 public:
  std::shared_ptr<ScriptedProvider> add(const std::string& name) {
    auto p = std::make_shared<ScriptedProvider>();
    p->name = name;
    std::lock_guard guard(table_->lock);
    table_->providers[name] = p;
    return p;
  }
  std::shared_ptr<ScriptedProvider> operator[](const std::string& name) const {
    return table_->find(name);
  }
  // The factory entry a session's knobs take.
  RunnerMaker maker() const {
    return [table = table_](const std::string& session, const std::string& name,
                            const RunnerOptions& options,
                            EventSink sink) -> std::unique_ptr<ProviderRunner> {
      auto provider = table->find(name);
      if (!provider) return nullptr;
      {
        std::lock_guard guard(provider->lock);
        provider->model = options.model;
        provider->effort = options.effort;
      }
      return std::make_unique<ScriptedRunner>(provider, session, std::move(sink));
    };
  }

 private:
  struct Table {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<ScriptedProvider>> providers;
    std::shared_ptr<ScriptedProvider> find(const std::string& name) {
      std::lock_guard guard(lock);
      auto it = providers.find(name);
      return it == providers.end() ? nullptr : it->second;
    }
  };
  std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

// Stands in for the registry: an explicit model ask names its provider (which must be usable);
// any other ask takes the first usable provider, with a model named after the ask.
inline std::expected<Pick, std::string> first_usable(const Ask& ask,
                                                     const std::vector<std::string>& names) {
  if (names.empty()) return std::unexpected("no providers are available");
  if (const auto* m = std::get_if<Ask::Model>(&ask.how)) {
    std::string provider = m->provider.value_or(names.front());
    if (std::find(names.begin(), names.end(), provider) == names.end()) {
      return std::unexpected(provider + " is not available");
    }
    return Pick{provider, m->model, m->effort, m->fast};
  }
  if (const auto* i = std::get_if<Ask::Intelligence>(&ask.how)) {
    return Pick{names.front(), names.front() + "-model-" + std::to_string(i->value), "", false};
  }
  return Pick{names.front(), std::get<Ask::Key>(ask.how).key, "", false};
}

// The events a session handed its subscriber, in order.
// While held, the subscriber (and so the session thread) waits in add(): a test can queue
// commands behind the one being handed over.
class Collected {
 public:
  void add(Event e) {
    {
      std::unique_lock guard(lock_);
      events_.push_back(std::move(e));
      if (held_) {
        ++parked_;
        changed_.notify_all();
        changed_.wait(guard, [&] { return !held_; });
      }
    }
    changed_.notify_all();
  }
  void hold() {
    std::lock_guard guard(lock_);
    held_ = true;
  }
  // Waits until the session thread is parked in add().
  bool wait_parked() {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return parked_ > 0; });
  }
  void release() {
    {
      std::lock_guard guard(lock_);
      held_ = false;
      parked_ = 0;
    }
    changed_.notify_all();
  }
  std::vector<Event> events() const {
    std::lock_guard guard(lock_);
    return events_;
  }
  // Waits until `done` holds for the events (at most 20 s); false on time-out.
  bool wait(const std::function<bool(const std::vector<Event>&)>& done) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return done(events_); });
  }
  // Waits for `count` events of `type` (with `text`, when given).
  bool wait_for(const std::string& type, size_t count = 1, const std::string& text = "") {
    return wait([&](const std::vector<Event>& events) {
      size_t n = 0;
      for (const Event& e : events) {
        if (e.type == type && (text.empty() || e.text == text)) ++n;
      }
      return n >= count;
    });
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  bool held_ = false;
  int parked_ = 0;
};

// A loaded session on its own thread; stopped and joined when it goes.
struct LiveSession {
  SessionHandle handle;
  std::thread thread;
  std::shared_ptr<Collected> collected = std::make_shared<Collected>();

  LiveSession() = default;
  LiveSession(LiveSession&&) = default;
  LiveSession& operator=(LiveSession&&) = default;
  ~LiveSession() { stop(); }

  void stop() {
    if (!thread.joinable()) return;
    request_stop(handle);
    thread.join();
  }
  std::vector<Event> events() const { return collected->events(); }
  Snapshot snapshot() const { return read_snapshot(handle); }
};

struct SessionOptions {
  std::vector<std::string> providers;
  std::optional<std::string> cwd;
  std::vector<Setting> settings;  // queued before the start-up command, as `open` does
  // The knobs the session is loaded with; the scripted providers and first_usable when unset.
  std::optional<EngineKnobs> knobs;
  // Called on the session thread for each event handed over, before it is collected.
  std::function<void(const LoggedEvent&)> on_handed;
};

// The knobs of a session answered by the scripted providers, resolved by first_usable.
inline EngineKnobs scripted_knobs(const ScriptedProviders& fakes) {
  return EngineKnobs{.extra_runners = fakes.maker(), .resolver = first_usable};
}

// Loads and starts a session as `open` does, and waits for the start-up answer.
inline LiveSession open_session(const std::string& id, const ScriptedProviders& fakes,
                                SessionOptions options = {}) {
  LiveSession live;
  auto collected = live.collected;
  EventSubscriber subscriber(
      [collected, on_handed = options.on_handed](std::vector<LoggedEvent> events) {
        for (LoggedEvent& e : events) {
          if (on_handed) on_handed(e);
          collected->add(std::move(e.event));
        }
      });
  auto [state, handle] = load_session(id, options.providers, options.cwd, std::move(subscriber),
                                      options.knobs.value_or(scripted_knobs(fakes)));
  live.handle = handle;
  auto settings = submit_settings(handle, std::move(options.settings));
  auto startup = request_startup(handle);
  EXPECT_TRUE(settings && startup);
  auto thread = spawn_session(std::move(state));
  EXPECT_TRUE(thread.has_value());
  if (thread) live.thread = std::move(*thread);
  if (settings) settings->recv();
  if (startup) startup->recv();
  return live;
}

// Returns once the session thread has run every command queued before this call.
inline void sync(const LiveSession& live) {
  EXPECT_TRUE(await_settings(live.handle, {}));
}

inline Event text_event(const std::string& text) {
  Event e = new_event("text");
  e.text = text;
  return e;
}

// A driver's confirmation of the message `text`, as "start" or "injected".
inline NotedEvent confirmation(const std::string& text, const std::string& as) {
  Event e = new_event(kEventSendConfirmed);
  e.text = text;
  return {std::move(e),
          EventNote{.confirmed_as = as == "injected" ? ConfirmedAs::Injected : ConfirmedAs::Start}};
}

// The logged events of these types, in order.
inline std::vector<Event> of_type(const std::vector<Event>& events, const std::string& type) {
  std::vector<Event> out;
  for (const Event& e : events) {
    if (e.type == type) out.push_back(e);
  }
  return out;
}

inline Setting model_setting(const std::string& provider, const std::string& model,
                             const std::string& effort = "") {
  return Setting{Setting::Model{Ask{Ask::Model{provider, model, effort, false}}}};
}

// The types of the events, in order.
inline std::vector<std::string> types_of(const std::vector<Event>& events) {
  std::vector<std::string> types;
  for (const Event& e : events) types.push_back(e.type == "config" ? "config:" + e.text : e.type);
  return types;
}

// The session's metadata document as it is on disk.
inline Json meta_document(const TempHome& home, const std::string& id = "s1") {
  std::ifstream in(home.sessions() / (id + ".meta.json"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = parse_json(text);
  return doc ? *doc : Json();
}

// Moves the sessions directory aside and puts a file in its place while it lives. Files the
// session already holds open keep working; every new write there fails.
class BrokenSessionsDir {
 public:
  explicit BrokenSessionsDir(const TempHome& home)
      : dir_(home.sessions()), aside_(home.path() / "sessions.aside") {
    std::filesystem::rename(dir_, aside_);
    std::ofstream(dir_) << "not a directory";
  }
  ~BrokenSessionsDir() {
    std::filesystem::remove(dir_);
    std::filesystem::rename(aside_, dir_);
  }
  BrokenSessionsDir(const BrokenSessionsDir&) = delete;
  BrokenSessionsDir& operator=(const BrokenSessionsDir&) = delete;

 private:
  std::filesystem::path dir_, aside_;
};

}  // namespace parley
