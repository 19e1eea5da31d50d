// The runner of the provider "antigravity-cli": one long-lived `agy` child per runner, in
// agy's streaming JSON mode. Each user message goes to its standard input as one JSON line;
// its output lines become events (antigravity_stream.h). agy has no switch for a system prompt,
// subagents or MCP and cannot load a transcript, so the runner says so with "config" events
// and sends the system prompt and any carried-over history as text in front of the next
// message: the pending seed.
//
// Threads: made, opened and called by its session's thread only, one call at a time (the
// ProviderRunner rule), so its own fields need no lock. The child's three callbacks share
// the stream state, the exit state and the sink with it (each by its own reference); nothing
// of theirs runs after `close` or a failed `open` has returned, but for one already under way
// when the runner let go of an agy that took no more input (its events carry this runner's
// epoch, which the session drops once it has replaced the runner).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/providers/antigravity_cli/agent.h"
#include "core/providers/antigravity_cli/stream.h"
#include "core/providers/exit_phases.h"
#include "core/providers/provider.h"
#include "core/shared/channel.h"
#include "core/shared/process.h"

namespace parley {

// The grace a stopping agy gets after its input closes, and again after SIGTERM.
inline constexpr std::chrono::seconds kAntigravityStopGrace{10};
// The longest an agy that never reports its conversation id may keep `open` busy, its stop
// included: well within the two minutes a client waits for `open`, which must see the failure
// itself rather than its own time-out.
inline constexpr std::chrono::seconds kAntigravityOpenBudget{90};
// How long `open` waits for agy to report its conversation id.
inline constexpr std::chrono::seconds kAntigravityStartupLimit{60};
static_assert(kAntigravityStartupLimit + 2 * kAntigravityStopGrace <= kAntigravityOpenBudget);
// How often that wait looks whether the child still runs and the session still wants it.
inline constexpr std::chrono::milliseconds kAntigravityStartupPoll{100};

// The header of carried-over history in a seed.
inline constexpr std::string_view kAntigravityHistoryHeader =
    "Earlier in this conversation (carried over from another model, shown as a transcript "
    "\u2014 do not re-run anything in it):";
// Between the seed and the message it travels with.
inline constexpr std::string_view kAntigravitySeedDivider = "\n\n---\n\n";

// agy's command line: the fixed streaming flags, the model, effort and conversation to resume
// when given, and an empty "--print" prompt last.
std::vector<std::string> antigravity_argv(const std::string& model, const std::string& effort,
                                          const std::string& resume);

// The instruction preamble for the system prompts that are not empty; empty when both are.
std::string antigravity_preamble(const std::string& system_prompt,
                                 const std::string& append_system_prompt);

// The events' transcript under the history header; empty when they carry none.
std::string antigravity_history(const std::vector<Event>& events);

// The line written for one user message (without its line feed).
std::string antigravity_user_line(std::string_view content);

class AntigravityRunner final : public ProviderRunner {
 public:
  AntigravityRunner(const RunnerOptions& options, EventSink sink);
  // Dropping a runner that still holds a child releases it (the child's group is killed).
  ~AntigravityRunner() override = default;
  AntigravityRunner(const AntigravityRunner&) = delete;
  AntigravityRunner& operator=(const AntigravityRunner&) = delete;

  std::string name() const override { return std::string(kAntigravity.provider); }
  std::string native_id() const override;
  std::expected<void, std::string> open(const std::string& resume,
                                        std::vector<Event> prior) override;
  bool native_launch() const override { return pending_seed_.empty(); }
  std::expected<SendOutcome, std::string> send(const std::string& text) override;
  // agy cannot change the model or effort of a running conversation.
  bool retune(const std::string&, const std::string&) override { return false; }
  bool inject(std::vector<Event> events) override;
  void close() override;
  bool up() const override;

 private:
  // The notices of what agy lacks and the pending seed; the resume id agy may be given (none
  // when the stored one is unusable).
  std::string prepare(const std::string& resume, std::vector<Event> prior);
  // Spawns agy on `resume` with its callbacks; `started` fires once its conversation id is
  // known. An earlier child is let go.
  std::expected<void, std::string> start_child(const std::string& resume, Sender<bool> started);
  // Waits until agy reported its conversation id, ended, or took too long: false when the
  // session is being stopped instead.
  bool await_conversation_id(Receiver<bool>& started);
  // Stops the child (if any) with the stop grace and lets go of it.
  void stop_child();
  // After a failed write: a child that still runs but takes no more input is ended and
  // reported as a crash.
  void input_lost(bool claimed);

  const std::string model_;
  const std::string effort_;
  const std::string system_prompt_;
  const std::string append_system_prompt_;
  const std::string cwd_;
  const bool fast_;  // agy has no fast tier: kept, never used
  const bool disable_subagents_;
  const bool disable_mcp_;

  std::string conversation_id_;  // learned at the end of `open`; under stream_->lock
  std::string pending_seed_;     // goes in front of the next message; empty: none
  const EventSink sink_;
  const std::shared_ptr<AntigravityStreamState> stream_;
  std::shared_ptr<ExitPhases> exit_;  // fresh for every start of the child
  std::shared_ptr<ProcessHandle> child_;
};

}  // namespace parley
