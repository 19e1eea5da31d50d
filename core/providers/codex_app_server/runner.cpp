#include "core/providers/codex_app_server/runner.h"

#include <chrono>

#include "core/providers/provider_lookup.h"

namespace parley {
namespace {

using std::chrono::seconds;

// How long each request of a runner may wait for its answer.
constexpr seconds kThreadOpenTimeout{60};  // "thread/start", "thread/resume"
constexpr seconds kSkillsListTimeout{30};
constexpr seconds kSkillWriteTimeout{15};
constexpr seconds kInjectTimeout{120};
constexpr seconds kTurnStartTimeout{60};
constexpr seconds kSteerTimeout{30};
constexpr seconds kCompactTimeout{60};
constexpr seconds kInterruptTimeout{10};

constexpr std::string_view kNotRunning = "codex is not running";
constexpr std::string_view kExitedWhileAttaching =
    "codex app-server exited while attaching the thread";

Json text_input(const std::string& text) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = text;
  return Json::array({item});
}

// The thread id of a "thread/start" or "thread/resume" result, when it names one.
std::optional<std::string> result_thread_id(const Json& result) {
  const Json* thread = json_member(result, "thread");
  return thread ? json_text_member(*thread, "id") : std::nullopt;
}

// Adds carried-over history to the thread as items of its own.
std::expected<Json, std::string> inject_lines(AppServer& app, const std::string& thread_id,
                                              const std::vector<TranscriptLine>& lines) {
  Json params = Json::object();
  params["threadId"] = thread_id;
  params["items"] = codex_history_items(lines);
  return rpc_request(app.rpc, "thread/inject_items", std::move(params), kInjectTimeout);
}

}  // namespace

Json codex_history_items(const std::vector<TranscriptLine>& lines) {
  Json items = Json::array();
  for (const TranscriptLine& line : lines) {
    Json content = Json::object();
    content["type"] = line.role == "user" ? "input_text" : "output_text";
    content["text"] = line.text;
    Json item = Json::object();
    item["type"] = "message";
    item["role"] = line.role;
    item["content"] = Json::array({std::move(content)});
    items.push_back(std::move(item));
  }
  return items;
}

Json codex_thread_params(const RunnerOptions& options) {
  Json params = Json::object();
  params["cwd"] = options.cwd;
  params["sandbox"] = "danger-full-access";
  params["approvalPolicy"] = "never";
  if (!options.model.empty()) params["model"] = options.model;
  if (!options.system_prompt.empty()) params["baseInstructions"] = options.system_prompt;
  if (!options.append_system_prompt.empty()) {
    params["developerInstructions"] = options.append_system_prompt;
  }
  return params;
}

std::string active_turn_id(AppServer& app, const std::string& thread_id) {
  std::lock_guard lock(app.threads->lock);
  auto it = app.threads->entries.find(thread_id);
  return it == app.threads->entries.end() ? std::string() : it->second.active_turn;
}

CodexRunner::CodexRunner(RunnerOptions options, EventSink sink)
    : options_(std::move(options)), sink_(std::move(sink)) {}

CodexRunner::~CodexRunner() {
  close();
}

std::string CodexRunner::name() const {
  return std::string(kCodexId);
}

std::optional<uint64_t> CodexRunner::attached() const {
  if (!app_server_) return std::nullopt;
  return app_server_->generation;
}

std::expected<void, std::string> CodexRunner::open(const std::string& resume,
                                                   std::vector<Event> prior) {
  if (!options_.disable_mcp) {
    Event notice = config_event("unsupported");
    notice.provider = std::string(kCodexId);
    notice.extra["ignored"] = Json::array({"enable_mcp"});
    notice.extra["why"] = "codex always runs in a jailed CODEX_HOME, so MCP cannot load";
    sink_(std::move(notice));
  }
  auto started = start_app_server(app_server_args(options_.fast, options_.disable_subagents));
  if (!started) return std::unexpected(std::move(started.error()));
  std::shared_ptr<AppServer> app = std::move(*started);

  std::optional<std::string> thread;
  if (!resume.empty()) {
    Json params = codex_thread_params(options_);
    params["threadId"] = resume;
    // A thread that cannot be resumed is replaced by a new one.
    if (auto resumed =
            rpc_request(app->rpc, "thread/resume", std::move(params), kThreadOpenTimeout)) {
      thread = result_thread_id(*resumed).value_or(resume);
    }
  }
  if (!thread) {
    auto fresh =
        rpc_request(app->rpc, "thread/start", codex_thread_params(options_), kThreadOpenTimeout);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    thread = result_thread_id(*fresh).value_or("");
  }
  thread_id_ = std::move(*thread);
  if (thread_id_.empty()) return std::unexpected(std::string("codex started a thread with no id"));

  if (options_.disable_subagents) switch_skills_off(*app);

  std::vector<TranscriptLine> lines = transcript_lines(prior);
  if (!lines.empty()) {
    if (auto injected = inject_lines(*app, thread_id_, lines); !injected) {
      return std::unexpected(std::move(injected.error()));
    }
  }

  if (!app->up()) return std::unexpected(std::string(kExitedWhileAttaching));
  {
    std::lock_guard lock(app->threads->lock);
    // Looked at again under the lock: an exit callback that has copied the sinks already
    // would not tell this thread about the crash.
    if (!app->up()) return std::unexpected(std::string(kExitedWhileAttaching));
    app->threads->entries.insert_or_assign(thread_id_,
                                           CodexThread{options_.model, "", Json(), sink_});
  }
  app_server_ = std::move(app);
  return {};
}

void CodexRunner::switch_skills_off(AppServer& app) {
  std::lock_guard lock(app.skills_lock);
  const std::string& cwd = options_.cwd;
  if (app.skills_done.contains(cwd)) return;
  Json params = Json::object();
  params["cwds"] = Json::array({cwd});
  auto listed = rpc_request(app.rpc, "skills/list", std::move(params), kSkillsListTimeout);
  if (!listed) return;
  const Json* data = json_member(*listed, "data");
  if (!data || !data->is_array()) return;
  for (const Json& entry : *data) {
    const Json* skills = json_member(entry, "skills");
    if (!skills || !skills->is_array()) return;
    for (const Json& skill : *skills) {
      const Json* enabled = json_member(skill, "enabled");
      if (!enabled || *enabled != true) continue;
      std::optional<std::string> name = json_text_member(skill, "name");
      if (!name) return;
      Json write = Json::object();
      write["name"] = std::move(*name);
      write["enabled"] = false;
      if (!rpc_request(app.rpc, "skills/config/write", std::move(write), kSkillWriteTimeout)) {
        return;
      }
    }
  }
  app.skills_done.insert(cwd);
}

std::expected<SendOutcome, std::string> CodexRunner::send(const std::string& text) {
  if (!app_server_) return std::unexpected(std::string(kNotRunning));
  const std::string active = active_turn_id(*app_server_, thread_id_);
  if (!active.empty()) {
    Json steer = Json::object();
    steer["threadId"] = thread_id_;
    steer["expectedTurnId"] = active;
    steer["input"] = text_input(text);
    // A refused steer (the turn has just ended) goes out as a new turn instead.
    if (rpc_request(app_server_->rpc, "turn/steer", std::move(steer), kSteerTimeout)) {
      return SendOutcome::SameTurn;
    }
  }
  Json params = Json::object();
  params["threadId"] = thread_id_;
  params["summary"] = "none";
  params["input"] = text_input(text);
  if (!options_.model.empty()) params["model"] = options_.model;
  if (!options_.effort.empty()) params["effort"] = options_.effort;
  auto started = rpc_request(app_server_->rpc, "turn/start", std::move(params), kTurnStartTimeout);
  if (!started) return std::unexpected(std::move(started.error()));
  const Json* turn = json_member(*started, "turn");
  std::string turn_id = turn ? json_text_member(*turn, "id").value_or("") : "";
  // Codex may fold a message into the turn it is running: the same turn id comes back.
  bool same = !turn_id.empty() && (turn_id == active || turn_id == last_turn_id_);
  last_turn_id_ = std::move(turn_id);
  return same ? SendOutcome::SameTurn : SendOutcome::NextTurn;
}

std::expected<bool, std::string> CodexRunner::compact() {
  if (!app_server_) return std::unexpected(std::string(kNotRunning));
  Json params = Json::object();
  params["threadId"] = thread_id_;
  auto started =
      rpc_request(app_server_->rpc, "thread/compact/start", std::move(params), kCompactTimeout);
  if (!started) return std::unexpected(std::move(started.error()));
  return true;
}

bool CodexRunner::retune(const std::string& model, const std::string& effort) {
  options_.model = model;
  options_.effort = effort;
  if (!app_server_) return false;
  {
    std::lock_guard lock(app_server_->threads->lock);
    auto it = app_server_->threads->entries.find(thread_id_);
    if (it != app_server_->threads->entries.end()) it->second.model = model;
  }
  return app_server_->up();
}

bool CodexRunner::inject(std::vector<Event> events) {
  if (!app_server_) return false;
  std::vector<TranscriptLine> lines = transcript_lines(events);
  if (lines.empty()) return app_server_->up();
  return inject_lines(*app_server_, thread_id_, lines).has_value();
}

void CodexRunner::interrupt() {
  if (!app_server_) return;
  const std::string active = active_turn_id(*app_server_, thread_id_);
  if (active.empty()) return;
  Json params = Json::object();
  params["threadId"] = thread_id_;
  params["turnId"] = active;
  // The turn's end comes as a notification; a refusal changes nothing.
  (void)rpc_request(app_server_->rpc, "turn/interrupt", std::move(params), kInterruptTimeout);
}

void CodexRunner::close() {
  std::shared_ptr<AppServer> app = std::move(app_server_);
  app_server_.reset();
  if (!app) return;
  std::lock_guard lock(app->threads->lock);
  app->threads->entries.erase(thread_id_);
}

bool CodexRunner::up() const {
  return app_server_ && app_server_->up();
}

}  // namespace parley
