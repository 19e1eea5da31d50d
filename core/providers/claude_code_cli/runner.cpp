#include "core/providers/claude_code_cli/runner.h"

#include <sys/stat.h>

#include <utility>

#include "core/providers/claude_code_cli/session.h"
#include "core/providers/driver_edge.h"
#include "core/providers/transcript.h"
#include "core/shared/login_env.h"
#include "core/shared/uuid.h"

namespace parley {
namespace {

// Claude's own memory and instruction files stay out of a conversation the daemon drives.
constexpr std::string_view kAlwaysOff[] = {"CLAUDE_CODE_DISABLE_AUTO_MEMORY",
                                           "CLAUDE_CODE_DISABLE_CLAUDE_MDS",
                                           "CLAUDE_CODE_DISABLE_ORG_MEMORY"};
constexpr std::string_view kInterruptId = "parley-interrupt";
constexpr std::string_view kInputNotRead =
    "claude stopped reading its input, so it could take no more messages; parley stopped it";

SpawnSpec& with_env_flag(SpawnSpec& spec, std::string_view name) {
  return spec.with_env(std::string(name), "1");
}

// Whether a session file is there for claude to resume and for the seed to append to. The
// seed never writes through a symbolic link, so a link counts as no file at all: the session
// then starts afresh with its whole history rather than failing at every start.
bool file_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string user_line(const std::string& text) {
  Json content = Json::array({Json{{"text", text}, {"type", "text"}}});
  return dump_json(
      Json{{"message", Json{{"content", std::move(content)}, {"role", "user"}}}, {"type", "user"}});
}

}  // namespace

ClaudeCodeRunner::ClaudeCodeRunner(const RunnerOptions& options, EventSink sink)
    : model_(options.model),
      effort_(options.effort),
      options_(options),
      sink_(std::move(sink)),
      shared_(std::make_shared<ClaudeShared>()),
      waiters_(std::make_shared<ControlWaiters>()) {
  shared_->model = options.model;
}

std::string ClaudeCodeRunner::native_id() const {
  return runner_native_id(native_lock_, native_id_);
}

std::vector<std::string> ClaudeCodeRunner::command_line(bool resume) const {
  std::vector<std::string> args = claude_stream_json_args();
  for (const char* word :
       {"--replay-user-messages", "--dangerously-skip-permissions", "--disable-slash-commands"}) {
    args.emplace_back(word);
  }
  args.emplace_back(resume ? "--resume" : "--session-id");
  args.push_back(native_id());
  append_flag(args, "--model", model_);
  append_flag(args, "--effort", effort_);
  append_flag(args, "--system-prompt", options_.system_prompt);
  append_flag(args, "--append-system-prompt", options_.append_system_prompt);
  if (options_.disable_subagents) {
    args.emplace_back("--disallowedTools");
    args.emplace_back("Agent(*)");
  }
  if (options_.disable_mcp) {
    args.emplace_back("--strict-mcp-config");
    args.emplace_back("--setting-sources");
    args.emplace_back("");
  }
  return args;
}

std::expected<void, std::string> ClaudeCodeRunner::open(const std::string& resume,
                                                        std::vector<Event> prior) {
  // Where claude keeps a session file depends on the environment the child will have.
  const auto child_env = program_command(kClaudeCode.program).env;
  const std::string& cwd = options_.cwd;
  // A resume id reaches a path and claude's command line: only an id in the form claude
  // gives its sessions can name a file; anything else counts as a missing one.
  bool resumable = !resume.empty() && is_canonical_uuid(resume) &&
                   file_exists(claude_session_file(child_env, cwd, resume));
  std::string id = resumable ? resume : random_uuid();
  bool may_seed = resumable || resume.empty();
  {
    std::lock_guard guard(native_lock_);
    native_id_ = id;
  }
  std::string file = claude_session_file(child_env, cwd, id);
  if (may_seed) {
    std::vector<TranscriptLine> lines = transcript_lines(prior);
    if (!lines.empty()) {
      if (auto seeded = write_seed_transcript(file, cwd, id, model_, lines); !seeded) {
        return std::unexpected("could not seed claude: " + seeded.error());
      }
    }
  }

  SpawnSpec spec;
  spec.argv = command_line(file_exists(file));
  for (std::string_view name : kAlwaysOff) with_env_flag(spec, name);
  if (options_.disable_subagents) with_env_flag(spec, "CLAUDE_CODE_DISABLE_WORKFLOWS");
  if (!cwd.empty()) spec.working_dir = cwd;
  spec.on_stdout = [waiters = waiters_, shared = shared_, sink = sink_](std::string_view line) {
    claude_stdout_line(*waiters, *shared, sink, line);
  };
  spec.on_stderr = [sink = sink_](std::string_view line) {
    forward_stderr_line(sink, kClaudeCode, line);
  };
  auto exit = std::make_shared<ExitPhases>();
  spec.on_exit = [exit, sink = sink_](int32_t code) { claude_exit_callback(*exit, sink, code); };
  // A control request waits on the session thread for its answer on claude's output: that
  // output is read however full the session's intake is meanwhile.
  bind_to_sink(spec, sink_, [waiters = waiters_] { return !waiters->empty(); });
  auto started = spawn_streaming(std::move(spec));
  if (!started) return std::unexpected("could not start claude: " + started.error());
  watch_.reset();
  if (exit_) exit_->stopping();
  child_ = std::move(*started);  // a previous child is released with its last reference
  exit_ = std::move(exit);
  watch_ = std::make_unique<ClaudeWatch>(shared_, sink_, exit_, child_);
  return {};
}

std::expected<SendOutcome, std::string> ClaudeCodeRunner::send(const std::string& text) {
  if (!up()) return std::unexpected(std::string(kClaudeWouldNotTake));
  // Queued before the write, so that the output callback finds the text when claude repeats
  // it; the lock is not held across the write, which may wait for claude to read.
  {
    std::lock_guard guard(shared_->lock);
    shared_->pending_echoes.push_back(text);
    await_take(*shared_);
  }
  const AgentWrite write = write_to_agent(*child_, user_line(text), *exit_, sink_);
  if (write.written) return SendOutcome::AwaitConfirmation;
  {
    // Claude never had the whole line: the last queued copy of the text is this one.
    std::lock_guard guard(shared_->lock);
    auto& queue = shared_->pending_echoes;
    for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
      if (*it != text) continue;
      queue.erase(std::next(it).base());
      break;
    }
    if (queue.empty()) shared_->take_by.reset();
  }
  writing_failed(write.claimed);
  return std::unexpected(std::string(kClaudeWouldNotTake));
}

void ClaudeCodeRunner::set_take_limit_for_testing(std::chrono::milliseconds limit) {
  std::lock_guard guard(shared_->lock);
  shared_->take_limit = limit;
}

void ClaudeCodeRunner::writing_failed(bool claimed) const {
  if (!watch_ || sink_.halted() || (!claimed && !child_->is_running())) return;
  // A write that met a closed pipe found claude without its input; one that gave up found a
  // claude that does not read.
  watch_->fail(std::string(child_->input_gone() ? kClaudeInputClosed : kInputNotRead), claimed);
}

bool ClaudeCodeRunner::retune(const std::string& model, const std::string& effort) {
  if (!up()) return false;
  auto request = [&](std::string_view subtype, const Json& params) {
    ControlOutcome outcome =
        claude_control_request(child_.get(), *waiters_, next_request_, subtype, params, sink_);
    if (outcome == ControlOutcome::NotWritten) writing_failed();
    return outcome == ControlOutcome::Success;
  };
  if (!model.empty() && model != model_) {
    if (!request("set_model", Json{{"model", model}})) return false;
  }
  if (effort != effort_) {
    Json settings = effort.empty() ? Json::object() : Json{{"effortLevel", effort}};
    if (!request("apply_flag_settings", Json{{"settings", std::move(settings)}})) return false;
  }
  model_ = model;
  effort_ = effort;
  std::lock_guard guard(shared_->lock);
  shared_->model = model;
  return true;
}

void ClaudeCodeRunner::write_interrupt(ProcessHandle& child) {
  {
    std::lock_guard guard(shared_->lock);
    // Only a running turn (or a message not yet taken) can be stopped: only then will claude
    // end a turn because of this request.
    if (shared_->turn_in_flight || !shared_->pending_echoes.empty()) shared_->interrupting = true;
  }
  child.write_line(control_request_line("interrupt", kInterruptId, Json::object()),
                   kInterruptWriteLimit);
}

void ClaudeCodeRunner::interrupt() {
  if (child_) write_interrupt(*child_);
}

void ClaudeCodeRunner::close() {
  if (exit_) exit_->stopping();
  std::shared_ptr<ProcessHandle> child = std::move(child_);
  bool failed = watch_ && watch_->failed();
  watch_.reset();  // a child the watch is ending is ended by now
  if (!child) return;
  bool unfinished = false;
  {
    std::lock_guard guard(shared_->lock);
    unfinished =
        !shared_->interrupting && (shared_->turn_in_flight || !shared_->pending_echoes.empty());
  }
  // A turn still running is stopped first (its message may not even be repeated yet: claude
  // holds the repetition back until it answers). Claude then ends the turn, reports it, and
  // leaves as soon as its input closes, taking the commands it runs with it; left alone it
  // would work on until the grace is over.
  if (unfinished && !failed && child->is_running()) write_interrupt(*child);
  child->terminate_process(kClaudeStopGrace);
}

bool ClaudeCodeRunner::up() const {
  if (!child_ || !child_->is_running() || (watch_ && watch_->failed())) return false;
  return watch_ ? watch_->input_usable() : child_->input_open();
}

}  // namespace parley
