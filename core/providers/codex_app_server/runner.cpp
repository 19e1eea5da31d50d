#include "core/providers/codex_app_server/runner.h"

#include <chrono>

#include <fmt/format.h>

#include "core/providers/codex_app_server/agent.h"
#include "core/providers/driver_edge.h"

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
// The whole of `open`, the wait for the app-server's start included: the client waits 120 s
// for the daemon's answer to its open, which a runner's open is only a part of.
constexpr seconds kOpenLimit{100};
// How often an open that waits for another open's skills step looks whether to give up.
constexpr auto kSkillsWaitPoll = std::chrono::milliseconds(20);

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

// The params of "thread/inject_items": carried-over history as items of the thread's own.
Json inject_params(const std::string& thread_id, const std::vector<TranscriptLine>& lines) {
  Json params = Json::object();
  params["threadId"] = thread_id;
  params["items"] = codex_history_items(lines);
  return params;
}

// What the requests of one `open` may wait, all together: each request gets its own time-out
// or what is left of the whole, whichever is shorter.
class OpenBudget {
 public:
  OpenBudget() : deadline_(std::chrono::steady_clock::now() + kOpenLimit) {}

  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

  // The time-out for a request of `limit`; none when the open has used up its time.
  std::optional<seconds> wait(seconds limit) const {
    auto left = std::chrono::ceil<seconds>(deadline_ - std::chrono::steady_clock::now());
    if (left <= seconds::zero()) return std::nullopt;
    return std::min(limit, left);
  }

  static std::string spent_text(std::string_view method) {
    return fmt::format("{} not sent: opening the codex thread took more than {}s", method,
                       kOpenLimit.count());
  }

 private:
  std::chrono::steady_clock::time_point deadline_;
};

// Asks the app-server for the skills enabled in `cwd` and switches each off; false when an
// answer is missing or broken.
bool ask_skills_off(const std::string& cwd, const SkillsAsk& ask) {
  Json params = Json::object();
  params["cwds"] = Json::array({cwd});
  auto listed = ask("skills/list", std::move(params), kSkillsListTimeout);
  if (!listed) return false;
  const Json* data = json_member(*listed, "data");
  if (!data || !data->is_array()) return false;
  for (const Json& entry : *data) {
    const Json* skills = json_member(entry, "skills");
    if (!skills || !skills->is_array()) return false;
    for (const Json& skill : *skills) {
      const Json* enabled = json_member(skill, "enabled");
      if (!enabled || *enabled != true) continue;
      std::optional<std::string> name = json_text_member(skill, "name");
      if (!name) return false;
      Json write = Json::object();
      write["name"] = std::move(*name);
      write["enabled"] = false;
      if (!ask("skills/config/write", std::move(write), kSkillWriteTimeout)) return false;
    }
  }
  return true;
}

// The mark of a directory's skills step under way: cleared however the step ends (answered,
// broken, thrown out of), and the opens that wait for it woken, so that none of them waits
// out its whole budget for a step that nobody runs any more.
class SkillsStepMark {
 public:
  // Takes over the mark that the caller has just set.
  SkillsStepMark(AppServer::Skills& skills, const std::string& cwd) : skills_(skills), cwd_(cwd) {}
  ~SkillsStepMark() {
    {
      std::lock_guard lock(skills_.lock);
      skills_.running.erase(cwd_);
    }
    skills_.changed.notify_all();
  }
  SkillsStepMark(const SkillsStepMark&) = delete;
  SkillsStepMark& operator=(const SkillsStepMark&) = delete;

  // The directory's skills are off: later opens skip the step.
  void record_done() {
    std::lock_guard lock(skills_.lock);
    skills_.done.insert(cwd_);
  }

 private:
  AppServer::Skills& skills_;
  const std::string& cwd_;
};

// The thread of an open: `resume` resumed when it can be (a thread that cannot be resumed is
// replaced by a new one), else a new one started. Its id, or why there is none.
template <class Ask>
std::expected<std::string, std::string> open_thread(Ask& ask, const RunnerOptions& options,
                                                    const std::string& resume,
                                                    const EventSink& sink) {
  if (!resume.empty()) {
    Json params = codex_thread_params(options);
    params["threadId"] = resume;
    auto resumed = ask("thread/resume", std::move(params), kThreadOpenTimeout);
    if (resumed) {
      std::string thread = result_thread_id(*resumed).value_or(resume);
      auto usable = check_native_id(thread);
      if (usable) return thread;
      sink(unusable_native_id_event(kCodex, usable.error()));
    } else if (sink.halted()) {
      return std::unexpected(std::move(resumed.error()));
    }
  }
  auto fresh = ask("thread/start", codex_thread_params(options), kThreadOpenTimeout);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  std::string thread = result_thread_id(*fresh).value_or("");
  if (thread.empty()) return std::unexpected(std::string("codex started a thread with no id"));
  if (auto usable = check_native_id(thread); !usable) {
    sink(unusable_native_id_event(kCodex, usable.error()));
    return std::unexpected(std::string("codex started a thread whose id parley cannot use"));
  }
  return thread;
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

void switch_skills_off(AppServer::Skills& skills, const std::string& cwd, const SkillsAsk& ask,
                       const std::function<bool()>& give_up) {
  {
    std::unique_lock lock(skills.lock);
    while (skills.running.contains(cwd)) {
      if (give_up()) return;
      skills.changed.wait_for(lock, kSkillsWaitPoll);
    }
    if (skills.done.contains(cwd)) return;
    skills.running.insert(cwd);
  }
  SkillsStepMark mark(skills, cwd);
  if (ask_skills_off(cwd, ask)) mark.record_done();
}

CodexRunner::CodexRunner(RunnerOptions options, EventSink sink)
    : options_(std::move(options)), sink_(std::move(sink)) {}

CodexRunner::~CodexRunner() {
  close();
}

std::string CodexRunner::name() const {
  return std::string(kCodex.provider);
}

std::optional<uint64_t> CodexRunner::attached() const {
  if (!app_server_) return std::nullopt;
  return app_server_->generation;
}

std::expected<void, std::string> CodexRunner::open(const std::string& resume,
                                                   std::vector<Event> prior) {
  if (!options_.disable_mcp) {
    Event notice = config_event(kConfigUnsupported);
    notice.provider = std::string(kCodex.provider);
    notice.extra[kExtraIgnored] = Json::array({"enable_mcp"});
    notice.extra[kExtraWhy] = "codex always runs in a jailed CODEX_HOME, so MCP cannot load";
    sink_(std::move(notice));
  }
  const OpenBudget budget;
  const std::atomic<bool>* halt = sink_.halt_flag().get();
  auto started = start_app_server(app_server_args(options_.fast, options_.disable_subagents),
                                  StartBounds{budget.deadline(), halt});
  if (!started) return std::unexpected(std::move(started.error()));
  // Counts as a use until the thread is attached, so that the idle reaper leaves it alone.
  AppServerUse app = std::move(*started);
  auto ask = [&](std::string_view method, Json params,
                 seconds limit) -> std::expected<Json, std::string> {
    if (sink_.halted()) return std::unexpected(given_up_text(method));
    std::optional<seconds> wait = budget.wait(limit);
    if (!wait) return std::unexpected(OpenBudget::spent_text(method));
    return rpc_request(app->rpc, method, std::move(params), *wait, halt);
  };

  auto thread = open_thread(ask, options_, resume, sink_);
  if (!thread) return std::unexpected(std::move(thread.error()));
  thread_id_ = std::move(*thread);

  if (options_.disable_subagents) {
    switch_skills_off(app->skills, options_.cwd, ask,
                      [&] { return sink_.halted() || !budget.wait(kSkillsListTimeout); });
  }

  std::vector<TranscriptLine> lines = transcript_lines(prior);
  if (!lines.empty()) {
    if (auto injected =
            ask("thread/inject_items", inject_params(thread_id_, lines), kInjectTimeout);
        !injected) {
      return std::unexpected(std::move(injected.error()));
    }
  }

  return attach(app);
}

std::expected<void, std::string> CodexRunner::attach(const AppServerUse& app) {
  if (sink_.halted()) return std::unexpected(given_up_text("opening the codex thread"));
  if (!app->up()) return std::unexpected(std::string(kExitedWhileAttaching));
  {
    std::lock_guard lock(app->threads->lock);
    // Looked at again under the lock: an exit callback that has copied the sinks already
    // would not tell this thread about the crash.
    if (!app->up()) return std::unexpected(std::string(kExitedWhileAttaching));
    CodexThread thread;
    thread.model = options_.model;
    thread.sink = sink_;
    app->threads->attach(thread_id_, std::move(thread));
  }
  // The thread entry counts from here; the use of the open ends with the open.
  app_server_ = app.shared();
  return {};
}

std::expected<Json, std::string> CodexRunner::request(std::string_view method, Json params,
                                                      seconds timeout) {
  return rpc_request(app_server_->rpc, method, std::move(params), timeout, sink_.halt_flag().get());
}

std::expected<SendOutcome, std::string> CodexRunner::send(const std::string& text) {
  if (!app_server_) return std::unexpected(std::string(kNotRunning));
  // A turn started now would run for nobody, and end late under the session's next message.
  if (sink_.halted()) return std::unexpected(given_up_text("the message"));
  const std::string active = active_turn_id(*app_server_, thread_id_);
  if (!active.empty()) {
    Json steer = Json::object();
    steer["threadId"] = thread_id_;
    steer["expectedTurnId"] = active;
    steer["input"] = text_input(text);
    // A refused steer (the turn has just ended) goes out as a new turn instead.
    if (request("turn/steer", std::move(steer), kSteerTimeout)) return SendOutcome::SameTurn;
    if (sink_.halted()) return std::unexpected(given_up_text("turn/steer"));
  }
  Json params = Json::object();
  params["threadId"] = thread_id_;
  params["summary"] = "none";
  params["input"] = text_input(text);
  if (!options_.model.empty()) params["model"] = options_.model;
  if (!options_.effort.empty()) params["effort"] = options_.effort;
  auto started = request("turn/start", std::move(params), kTurnStartTimeout);
  if (!started) return std::unexpected(std::move(started.error()));
  const Json* turn = json_member(*started, "turn");
  std::string turn_id = turn ? json_text_member(*turn, "id").value_or("") : "";
  if (auto usable = check_native_id(turn_id); !turn_id.empty() && !usable) {
    sink_(unusable_native_id_event(kCodex, usable.error()));
    turn_id.clear();
  }
  // Codex may fold a message into the turn it is running: the same turn id comes back.
  bool same = !turn_id.empty() && (turn_id == active || turn_id == last_turn_id_);
  last_turn_id_ = std::move(turn_id);
  return same ? SendOutcome::SameTurn : SendOutcome::NextTurn;
}

std::expected<bool, std::string> CodexRunner::compact() {
  if (!app_server_) return std::unexpected(std::string(kNotRunning));
  if (sink_.halted()) return std::unexpected(given_up_text("thread/compact/start"));
  Json params = Json::object();
  params["threadId"] = thread_id_;
  auto started = request("thread/compact/start", std::move(params), kCompactTimeout);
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
  if (!app_server_ || sink_.halted()) return false;
  std::vector<TranscriptLine> lines = transcript_lines(events);
  if (lines.empty()) return app_server_->up();
  return request("thread/inject_items", inject_params(thread_id_, lines), kInjectTimeout)
      .has_value();
}

void CodexRunner::interrupt() {
  if (!app_server_) return;
  const std::string active = active_turn_id(*app_server_, thread_id_);
  if (active.empty()) return;
  Json params = Json::object();
  params["threadId"] = thread_id_;
  params["turnId"] = active;
  // The turn's end comes as a notification; a refusal changes nothing. A stopping session
  // sends it and waits for nothing.
  (void)request("turn/interrupt", std::move(params), kInterruptTimeout);
}

void CodexRunner::close() {
  std::shared_ptr<AppServer> app = std::move(app_server_);
  app_server_.reset();
  if (!app) return;
  std::lock_guard lock(app->threads->lock);
  app->threads->let_go_of(thread_id_, last_turn_id_);
}

bool CodexRunner::up() const {
  return app_server_ && app_server_->up();
}

}  // namespace parley
