// The runner of the provider "claude-code-cli": one session's live conversation with Claude
// Code, a `claude` child in stream-JSON mode. Messages and control requests go to its input
// as JSON lines; its output is translated into events (stream.h); history carried over from
// elsewhere reaches it only as a seeded session file (session.h), written before it starts.
//
// Threads: the session thread makes every call (ProviderRunner's rule). The child's three
// threads reach the runner's shared parts (`shared_`, `waiters_`, `exit_`, the sink)
// through the callbacks that `open` installs; those parts live as long as their last holder.
// The watch (watch.h) has a thread of its own from `open` to `close`. `send` and `interrupt`
// take ClaudeShared::lock only to queue or mark, never across a write.
//
// No write and no wait on claude holds up a stop: once the session is being stopped, a write
// that claude's full input holds up gives up at once (the child is bound to the sink) and a
// control request stops waiting for its answer. Nor is a control request's answer held up by
// a full intake: claude's output is read while one waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/providers/claude_code_cli/agent.h"
#include "core/providers/claude_code_cli/control.h"
#include "core/providers/claude_code_cli/stream.h"
#include "core/providers/claude_code_cli/watch.h"
#include "core/providers/exit_phases.h"
#include "core/providers/provider.h"
#include "core/shared/process.h"

namespace parley {

// How long `close` gives claude to end on its own, and again after SIGTERM.
inline constexpr std::chrono::seconds kClaudeStopGrace{10};
// How long an interrupt may wait for room in claude's input: it is written right before the
// child is stopped, and a claude that reads nothing would not act on it anyway.
inline constexpr std::chrono::seconds kInterruptWriteLimit{1};

// What `send` answers when the message cannot be written.
inline constexpr std::string_view kClaudeWouldNotTake = "claude would not take the message";

class ClaudeCodeRunner final : public ProviderRunner {
 public:
  ClaudeCodeRunner(const RunnerOptions& options, EventSink sink);
  ~ClaudeCodeRunner() override = default;
  ClaudeCodeRunner(const ClaudeCodeRunner&) = delete;
  ClaudeCodeRunner& operator=(const ClaudeCodeRunner&) = delete;

  std::string name() const override { return std::string(kClaudeCode.provider); }
  std::string native_id() const override;
  // Resumes `resume` when its session file exists (only a canonical lower-case UUID can name
  // one), else starts a new session id, seeding it with `prior` when no resume was asked.
  std::expected<void, std::string> open(const std::string& resume,
                                        std::vector<Event> prior) override;
  // Writes the message; claude's repetition of it confirms the delivery. A claude that can
  // take no more input is reported as crashed and stopped.
  std::expected<SendOutcome, std::string> send(const std::string& text) override;
  // Changes the model and effort with control requests (up to 15 s each).
  bool retune(const std::string& model, const std::string& effort) override;
  // Carried-over history travels only by seeding at open: true only for nothing to add.
  bool inject(std::vector<Event> events) override { return events.empty(); }
  void interrupt() override;
  void close() override;
  // The child runs and can still be written to; one that closed its input while it runs is
  // reported as crashed and stopped. Found without input, it is given a moment to be seen
  // ending: a child that ended is reported by its exit.
  bool up() const override;

  // Tests only: a bound shorter than kClaudeTakeLimit for messages claude does not take.
  void set_take_limit_for_testing(std::chrono::milliseconds limit);

 private:
  // The argument list `open` starts claude with, for the session file's presence `resume`.
  std::vector<std::string> command_line(bool resume) const;
  void write_interrupt(ProcessHandle& child);
  // A write to claude failed: unless the session is being stopped (which gives writes up on
  // purpose) or claude has ended by itself (its exit is reported), claude can take no more
  // input. `claimed`: the writer took claude's end as its own before closing the input.
  void writing_failed(bool claimed = false) const;

  std::string model_;
  std::string effort_;
  const RunnerOptions options_;  // the prompts, cwd and flags; model and effort as created

  mutable std::mutex native_lock_;  // guards native_id_ (the reads are copies)
  std::string native_id_;

  EventSink sink_;
  std::shared_ptr<ClaudeShared> shared_;
  std::shared_ptr<ControlWaiters> waiters_;
  std::shared_ptr<ExitPhases> exit_;  // of `child_`
  std::shared_ptr<ProcessHandle> child_;
  std::unique_ptr<ClaudeWatch> watch_;  // of `child_`; goes before it
  std::atomic<uint64_t> next_request_{1};
};

}  // namespace parley
