// The runner of the provider "codex-app-server": one session's conversation with Codex, as a
// Codex thread on the shared app-server of its launch flags. It owns no process: opening
// attaches a thread (started, or resumed by id) to the app-server, with the session's
// carried-over history injected; every message becomes "turn/steer" into the running turn or
// "turn/start"; closing only detaches, and the app-server runs on for other sessions.
//
// Made by the session engine's runner factory and then called only from the session's thread,
// one call at a time: the runner takes no lock for its own fields. The app-server's readers
// reach the session through the thread entry's EventSink, never through the runner.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/providers/codex_app_server/app_server_table.h"
#include "core/providers/provider.h"
#include "core/providers/transcript.h"

namespace parley {

// The history items of "thread/inject_items": one message per transcript line.
Json codex_history_items(const std::vector<TranscriptLine>& lines);

// The params of "thread/start" and "thread/resume" for a runner's launch settings.
Json codex_thread_params(const RunnerOptions& options);

// The active turn of a thread on the app-server; empty when none or not attached.
std::string active_turn_id(AppServer& app, const std::string& thread_id);

// One request of an open to its app-server: (method, params, time-out) → the answer or why not.
using SkillsAsk =
    std::function<std::expected<Json, std::string>(std::string_view, Json, std::chrono::seconds)>;

// The skills step of an open: the app-server's enabled skills switched off for `cwd`, once per
// app-server and directory; a broken answer leaves it to the next open. Another open of this
// app-server may be in the step for the same directory: it is waited for until `give_up` says
// so, and then the step is skipped, as it is only ever an improvement. However the step ends,
// a throw of `ask` included, the directory is no longer marked as under way. No lock is held
// while the child is asked.
void switch_skills_off(AppServer::Skills& skills, const std::string& cwd, const SkillsAsk& ask,
                       const std::function<bool()>& give_up);

class CodexRunner final : public ProviderRunner {
 public:
  CodexRunner(RunnerOptions options, EventSink sink);
  // Detaches when the engine did not close it.
  ~CodexRunner() override;
  CodexRunner(const CodexRunner&) = delete;
  CodexRunner& operator=(const CodexRunner&) = delete;

  std::string name() const override;
  std::string native_id() const override { return thread_id_; }
  std::optional<uint64_t> attached() const override;
  std::expected<void, std::string> open(const std::string& resume,
                                        std::vector<Event> prior) override;
  bool native_launch() const override { return true; }
  std::expected<SendOutcome, std::string> send(const std::string& text) override;
  std::expected<bool, std::string> compact() override;
  bool retune(const std::string& model, const std::string& effort) override;
  bool inject(std::vector<Event> events) override;
  void interrupt() override;
  void close() override;
  bool up() const override;
  // A Codex thread keeps the prompts it was started with, also when it is resumed.
  bool prompts_fixed_at_open() const override { return true; }

 private:
  // The opened thread attached to the app-server, unless the session is being stopped or the
  // app-server has ended meanwhile.
  std::expected<void, std::string> attach(const AppServerUse& app);
  // A request of the attached runner on its app-server; once the session is being stopped it
  // is sent, and not waited for.
  std::expected<Json, std::string> request(std::string_view method, Json params,
                                           std::chrono::seconds timeout);

  RunnerOptions options_;  // `model` and `effort` are replaced by retune
  EventSink sink_;
  std::string thread_id_;                  // kept after close
  std::string last_turn_id_;               // answered by the latest successful "turn/start"
  std::shared_ptr<AppServer> app_server_;  // held while attached
};

}  // namespace parley
