#include "core/providers/antigravity_cli/runner.h"

#include <algorithm>

#include "core/providers/driver_events.h"
#include "core/providers/transcript.h"
#include "core/shared/deadline.h"

namespace parley {
namespace {

// The texts that are not empty, joined with a blank line.
std::string join_blocks(std::initializer_list<std::string_view> blocks) {
  std::string out;
  for (std::string_view block : blocks) {
    if (block.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += block;
  }
  return out;
}

Event antigravity_config(std::string_view text) {
  Event event = config_event(text);
  event.provider = std::string(kAntigravity.provider);
  return event;
}

}  // namespace

std::vector<std::string> antigravity_argv(const std::string& model, const std::string& effort,
                                          const std::string& resume) {
  std::vector<std::string> argv = {std::string(kAntigravity.program),
                                   "--output-format",
                                   "stream-json",
                                   "--input-format",
                                   "stream-json",
                                   "--disable-slash-commands",
                                   "--print-timeout",
                                   "24h",
                                   "--dangerously-skip-permissions"};
  append_flag(argv, "--model", model);
  append_flag(argv, "--effort", effort);
  append_flag(argv, "--conversation", resume);
  // The prompt comes on standard input; the empty one here only selects print mode.
  argv.emplace_back("--print");
  argv.emplace_back();
  return argv;
}

std::string antigravity_preamble(const std::string& system_prompt,
                                 const std::string& append_system_prompt) {
  std::string prompt = join_blocks({system_prompt, append_system_prompt});
  if (prompt.empty()) return prompt;
  return "Follow these instructions for the rest of this conversation:\n\n" + prompt;
}

std::string antigravity_history(const std::vector<Event>& events) {
  return render_transcript_block(events, kAntigravityHistoryHeader);
}

std::string antigravity_user_line(std::string_view content) {
  std::string line = R"({"event":"user","message":{"content":)";
  append_json_string(line, content);
  line += R"(,"role":"user"}})";
  return line;
}

AntigravityRunner::AntigravityRunner(const RunnerOptions& options, EventSink sink)
    : model_(options.model),
      effort_(options.effort),
      system_prompt_(options.system_prompt),
      append_system_prompt_(options.append_system_prompt),
      cwd_(options.cwd),
      fast_(options.fast),
      disable_subagents_(options.disable_subagents),
      disable_mcp_(options.disable_mcp),
      sink_(std::move(sink)),
      stream_(std::make_shared<AntigravityStreamState>(options.model)) {}

std::string AntigravityRunner::native_id() const {
  return runner_native_id(stream_->lock, conversation_id_);
}

std::string AntigravityRunner::prepare(const std::string& resume, std::vector<Event> prior) {
  std::vector<std::string> ignored;
  if (disable_subagents_) ignored.emplace_back("disable_subagents");
  if (disable_mcp_) ignored.emplace_back("disable_mcp");
  if (!ignored.empty()) {
    Event unsupported =
        event_with_extra(antigravity_config(kConfigUnsupported), kExtraIgnored, ignored);
    sink_(set_extra_text(std::move(unsupported), kExtraWhy, "agy has no switch for these"));
  }
  std::string preamble = antigravity_preamble(system_prompt_, append_system_prompt_);
  if (!preamble.empty()) {
    sink_(set_extra_text(antigravity_config(kConfigApproximated), kConfigSystemPrompt,
                         "sent as text; agy has no system prompt flag"));
  }
  pending_seed_ = join_blocks({preamble, antigravity_history(prior)});

  // A stored id that cannot go on agy's command line is not resumed: agy starts a new
  // conversation, which the session then fills with its history.
  if (!resume.empty()) {
    if (auto usable = check_native_id(resume); !usable) {
      sink_(unusable_native_id_event(kAntigravity, usable.error()));
      return std::string();
    }
  }
  return resume;
}

std::expected<void, std::string> AntigravityRunner::start_child(const std::string& resume,
                                                                Sender<bool> started) {
  auto exit = std::make_shared<ExitPhases>(ExitPhases::Phase::Starting);
  SpawnSpec spec;
  spec.argv = antigravity_argv(model_, effort_, resume);
  if (!cwd_.empty()) spec.working_dir = cwd_;
  spec.on_stdout =
      [stream = stream_, sink = sink_, startup = AntigravityStartupSignal{std::move(started)}](
          std::string_view line) mutable { antigravity_stdout_line(*stream, sink, startup, line); };
  spec.on_stderr = [sink = sink_](std::string_view line) {
    forward_stderr_line(sink, kAntigravity, line);
  };
  spec.on_exit = [exit, sink = sink_](int32_t code) {
    antigravity_exit_callback(*exit, sink, code);
  };
  bind_to_sink(spec, sink_);
  auto spawned = spawn_streaming(std::move(spec));
  if (!spawned) return std::unexpected("could not start agy: " + spawned.error());
  if (exit_) exit_->stopping();
  child_ = std::move(*spawned);  // an earlier child is released here
  exit_ = std::move(exit);
  return {};
}

bool AntigravityRunner::await_conversation_id(Receiver<bool>& started) {
  auto deadline = deadline_after(kAntigravityStartupLimit);
  for (;;) {
    // A session that is being stopped no longer waits for its agy.
    if (sink_.halted()) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    RecvStatus status;
    if (started.recv_until(std::min(deadline, now + kAntigravityStartupPoll), &status)) {
      return true;
    }
    if (status == RecvStatus::closed) return true;  // agy's output ended without an id
    if (!child_->is_running()) {
      // What agy wrote just before it ended may still be on its way through the reader.
      started.recv_until(std::chrono::steady_clock::now() + kAntigravityStartupPoll);
      return true;
    }
  }
}

std::expected<void, std::string> AntigravityRunner::open(const std::string& resume,
                                                         std::vector<Event> prior) {
  std::string resumed = prepare(resume, std::move(prior));
  auto [signal_sender, startup_signal] = make_channel<bool>();
  if (auto started = start_child(resumed, std::move(signal_sender)); !started) return started;
  bool waited = await_conversation_id(startup_signal);
  bool reported;
  {
    std::lock_guard guard(stream_->lock);
    conversation_id_ = stream_->conversation_id;
    reported = antigravity_id_reported(*stream_);
  }

  if (reported) {
    // An exit during the wait is reported once, now that the conversation stands.
    if (std::optional<int32_t> code = exit_->started()) {
      sink_(crash_event(kAntigravity.provider, kAntigravity.program, *code));
    }
    return {};
  }
  // Given up: this is the one report of the failed start, not a crash as well.
  exit_->stopping();
  stop_child();
  if (!waited) {
    return std::unexpected(
        std::string("the session was stopped before agy reported its conversation id"));
  }
  return std::unexpected(std::string("agy did not report a conversation id during startup"));
}

std::expected<SendOutcome, std::string> AntigravityRunner::send(const std::string& text) {
  if (!child_) return std::unexpected(std::string("agy is not running"));
  std::string seed = std::move(pending_seed_);
  pending_seed_.clear();
  std::string line;
  if (seed.empty()) {
    line = antigravity_user_line(text);
  } else {
    std::string content = seed;
    content += kAntigravitySeedDivider;
    content += text;
    line = antigravity_user_line(content);
  }
  if (const AgentWrite write = write_to_agent(*child_, line, *exit_, sink_); !write.written) {
    // A failed write closes agy's input for good: the seed never reached agy, so it stays
    // pending and native_launch() keeps saying that agy lacks the history.
    pending_seed_ = std::move(seed);
    input_lost(write.claimed);
    return std::unexpected(std::string("agy would not take the message"));
  }
  return SendOutcome::NextTurn;
}

bool AntigravityRunner::inject(std::vector<Event> events) {
  pending_seed_ = join_blocks({pending_seed_, antigravity_history(events)});
  return up();
}

void AntigravityRunner::close() {
  if (exit_) exit_->stopping();
  stop_child();
}

bool AntigravityRunner::up() const {
  return child_ && child_->is_running();
}

void AntigravityRunner::input_lost(bool claimed) {
  // A stop made the write give up, and the stop ends agy; an agy that exited by itself is
  // reported by its exit.
  if (sink_.halted() || (!claimed && !child_->is_running())) return;
  // Alive, but deaf: nothing more can reach this agy, so the session must not count on it.
  bool report = claimed || exit_->lost();
  // The quick stop (its group gets SIGTERM now, SIGKILL soon after): an agy that reads no
  // input would not see its input close, and the session thread does not wait on it.
  child_.reset();
  if (report) {
    sink_(stamped_error({kAntigravity}, ProviderErrorKind::Crash,
                        "agy stopped reading its input; parley ended it"));
  }
}

void AntigravityRunner::stop_child() {
  std::shared_ptr<ProcessHandle> child = std::move(child_);
  child_.reset();
  if (child) child->terminate_process(kAntigravityStopGrace);
}

}  // namespace parley
