// The two interfaces through which the daemon does everything with an outside agent, and the
// records that cross them. Each agent's driver implements them in its folder of core/providers
// and has its row in the driver table (drivers.h), the built-in test provider in
// test_provider.h; the provider lookup and the session engine's runner factory pick the
// implementation by provider id.
//
// ProviderAccount: account-level operations. Shared (std::shared_ptr), held by no session,
// called from any thread at once (request workers, probe threads, the status cache); an
// implementation is immutable or guards its own state. No caller holds a lock while calling.
//
// ProviderRunner: one live conversation of one session with one provider. Made by the session
// engine's runner factory with a copy of RunnerOptions and an EventSink, opened exactly once
// (a failed open destroys it without close), then owned exclusively (std::unique_ptr) by its
// session and called one call at a time, never two at once, until close; it is destroyed
// right after close. The calls come from the session's thread, except when the session stops:
// then its last calls (interrupt, name, native_id, close) come from a thread of their own
// while the session thread goes on taking the events the runner still sends, so a close may
// wait for its agent's last words to be read. A runner must not care which thread calls it.
// Its own threads (process readers, exit watchers) share state with it under its own locks and
// reach the session only through the EventSink.
//
// Nothing here may throw across the interface: failures are texts (runner `open`, `send`,
// `compact`) or safe answers (an account's status is "unauthenticated" on any failure).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/session/event.h"
#include "core/shared/intake_gauge.h"
#include "core/shared/json.h"

namespace parley {

// An authentication status: exactly one of the two words below. Readers count a provider as
// logged in only when the text equals "authenticated".
using AuthStatus = std::string;
inline constexpr std::string_view kAuthenticated = "authenticated";
inline constexpr std::string_view kUnauthenticated = "unauthenticated";

// A usage window {"used": fraction or null, "reset": timestamp text or null}, and the report
// {"5h": window, "7d": window}. Free-form JSON values: members print in sorted order.
using LimitWindow = Json;
using LimitsReport = Json;

// {"used": null, "reset": null}: a window the agent does not report.
LimitWindow empty_limit_window();

// {"5h": empty window, "7d": empty window}: the report when nothing could be learned.
LimitsReport empty_limits_report();

// A window's "used" from the percentage an agent reports: the fraction rounded to four decimal
// places; null when `percent` is missing or not a number, or the fraction is not finite.
Json used_from_percent(const Json* percent);

// What a session hands a runner when it is made; the runner keeps its own copy for life.
// An empty text means "not set" (the agent's default).
struct RunnerOptions {
  std::string model;
  std::string effort;
  std::string system_prompt;         // replaces the agent's system prompt
  std::string append_system_prompt;  // appended to it
  std::string cwd;                   // the conversation's working directory
  bool fast = false;                 // the agent's fast service tier
  bool disable_subagents = false;
  bool disable_mcp = false;

  friend bool operator==(const RunnerOptions&, const RunnerOptions&) = default;
};

// The launch settings with nothing chosen: the daemon's current directory (or "/"), fast off,
// subagents and MCP disabled. A new session starts from them, and the Codex account operations
// start their shared app-server with them. Reads the current directory at every call.
RunnerOptions app_server_defaults();

// What a session shares with every sink of its runners besides the body: how full its intake
// of events is (an agent's output readers read no more while it is full), and whether the
// session has been asked to stop (a write to an agent that does not read then gives up).
struct SinkControls {
  std::shared_ptr<IntakeGauge> intake;
  std::shared_ptr<const std::atomic<bool>> halted;
};

// What a send's confirmation confirms the message as: the "start" of a turn, or a message
// "injected" into the running one.
enum class ConfirmedAs { Start, Injected };

// What a driver tells the engine about an event, beside the event and never inside it: the
// note travels to the session thread with the event and is not logged or shown to anyone.
struct EventNote {
  // The generation of the shared agent process whose end the event reports; the engine takes
  // the event for late when the runner is attached to another generation by now.
  std::optional<uint64_t> generation;
  // Set on a "_parley_send_confirmed" event: the agent has taken the oldest unconfirmed
  // message, which the engine then logs as this.
  std::optional<ConfirmedAs> confirmed_as;

  friend bool operator==(const EventNote&, const EventNote&) = default;
};

// The callback through which a runner hands each Event, with its note, to its session. A
// shared, immutable callable: copies are further references to the same body. It may be
// called from any thread, any number of times, concurrently, also after its runner was closed
// and after its session ended (the body then drops the event). It never calls back into the
// runner and never waits, so a driver may call it while holding its own locks. The session
// engine supplies the body: it queues the event for the session thread with the runner's
// epoch and the note beside it.
class EventSink {
 public:
  using Body = std::function<void(Event, EventNote)>;

  // A sink that drops every event.
  EventSink() = default;
  explicit EventSink(Body body, SinkControls controls = {})
      : body_(std::make_shared<const Body>(std::move(body))), controls_(std::move(controls)) {}

  void operator()(Event event, EventNote note = {}) const {
    if (body_ && *body_) (*body_)(std::move(event), note);
  }

  // The session holds as many unhandled events as it may: read no more from the agent now.
  bool backed_up() const { return controls_.intake && controls_.intake->full(); }

  // The session is being stopped: nothing may wait on the agent any longer.
  bool halted() const { return controls_.halted && controls_.halted->load(); }
  const std::shared_ptr<const std::atomic<bool>>& halt_flag() const { return controls_.halted; }

 private:
  std::shared_ptr<const Body> body_;
  SinkControls controls_;
};

// How a runner took a user message.
enum class SendOutcome {
  SameTurn,           // taken now: recorded as "start", or "injected" into a running turn
  AwaitConfirmation,  // the agent confirms it later with a "_parley_send_confirmed" event
  NextTurn,           // queued by the agent for its next turn ("injected", landed next_turn)
};

class ProviderAccount {
 public:
  virtual ~ProviderAccount() = default;

  virtual std::string name() const = 0;     // the provider id
  virtual std::string program() const = 0;  // "claude", "codex", "agy"; "python3" for tests
  // Whether the provider can be used here (its program is found).
  virtual bool installed() = 0;
  // Asks the agent whether it is logged in; may block for tens of seconds; never fails.
  virtual AuthStatus auth_status() = 0;
  // Starts an interactive login: a login URL, or a message for the user.
  virtual std::string start_auth() = 0;
  // Completes the login with the code the user pasted (possibly empty): the new status.
  virtual AuthStatus finish_auth(const std::string& code) = 0;
  // The agent's usage windows, in any case.
  virtual LimitsReport limits() = 0;
};

class ProviderRunner {
 public:
  virtual ~ProviderRunner() = default;

  // The provider id: stamps events without a provider, keys the saved native id.
  virtual std::string name() const = 0;
  // The agent's own session or conversation id (a copy); empty while there is none.
  virtual std::string native_id() const = 0;
  // The generation of the shared agent process the runner is attached to; none for a runner
  // that is never attached to a shared process.
  virtual std::optional<uint64_t> attached() const { return std::nullopt; }
  // Starts the agent or attaches to it, resuming `resume` when not empty, and carries the
  // `prior` events (history this native session has not seen) into the conversation.
  virtual std::expected<void, std::string> open(const std::string& resume,
                                                std::vector<Event> prior) = 0;
  // True when the agent's native session holds the whole conversation; false while
  // carried-over history still waits to go out with the next message.
  virtual bool native_launch() const { return true; }
  // Writes one user message to the agent.
  virtual std::expected<SendOutcome, std::string> send(const std::string& text) = 0;
  // Asks the agent to compact its context: true when it started, false when it cannot (the
  // answer of a runner that cannot compact at all; nothing is sent then).
  virtual std::expected<bool, std::string> compact() { return false; }
  // Applies a new model and effort in place: false when the runner must be replaced instead.
  virtual bool retune(const std::string& model, const std::string& effort) = 0;
  // Adds events the agent has not seen: false when the runner is no longer usable.
  virtual bool inject(std::vector<Event> events) = 0;
  // Asks the agent to stop the running turn; does not wait for the turn's end. Nothing, for
  // an agent that cannot be interrupted.
  virtual void interrupt() {}
  // Ends the conversation: stops the agent's process or detaches from the shared one.
  virtual void close() = 0;
  // Whether the agent's process or connection still runs.
  virtual bool up() const = 0;
  // The same answer as up(), asked when the session switches away from this runner.
  virtual bool still_up() const { return up(); }
  // Whether the system prompt and the appended one are fixed when the native session opens:
  // such a session cannot be resumed with other prompts, and the engine gives it up when
  // they change.
  virtual bool prompts_fixed_at_open() const { return false; }
};

// native_id of a runner whose reader thread may store the id: a copy taken under the runner's
// own lock.
std::string runner_native_id(std::mutex& lock, const std::string& stored);

}  // namespace parley
