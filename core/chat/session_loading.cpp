#include "core/chat/session_loading.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <set>

#include "core/chat/event_intake.h"
#include "core/chat/runner_factory.h"
#include "core/session/meta_keys.h"
#include "core/shared/text.h"

namespace parley {
namespace {

namespace keys = meta_keys;

// The turn counter the log implies: the largest turn, plus one for every "start" that
// carries none.
int64_t derive_turn(const std::vector<Event>& events) {
  int64_t turn = -1;
  for (const Event& e : events) {
    if (e.turn >= 0) {
      turn = std::max(turn, e.turn);
    } else if (e.type == kEventStart) {
      ++turn;
    }
  }
  return turn;
}

// The last turn's "start", when no "end" follows it: the session stopped in the middle of
// that turn (the daemon was killed, or a write failed once the message was delivered). A late
// "end" belongs to a runner the turn had already left.
std::optional<Event> unended_turn(const std::vector<Event>& events) {
  std::optional<Event> start;
  for (const Event& e : events) {
    if (e.type == kEventStart) {
      start = e;
    } else if (e.type == kEventEnd && !extra_flag(e.extra, kExtraLate)) {
      start.reset();
    }
  }
  return start;
}

// Logs, for a turn the session stopped in, an error of kind "crash" and the turn's "end"
// (interrupted), so that its history and listeners show that its message went unanswered.
// The message is not delivered again: the agent may have acted on it already.
std::expected<void, std::string> close_cut_turn(SessionState& state) {
  std::optional<Event> start = unended_turn(state.log.events);
  if (!start) return {};
  Event crash = error_event(ProviderErrorKind::Crash, std::string(kTurnCutShort));
  Event end = event_with_extra(new_event(kEventEnd), kExtraInterrupted, true);
  for (Event* closing : {&crash, &end}) {
    closing->provider = start->provider;
    closing->model = start->model;
    closing->turn = start->turn >= 0 ? start->turn : state.turns.turn;
    auto written = append_to_log(state.log, std::move(*closing));
    if (!written) return std::unexpected("closing a turn cut short: " + written.error());
    state.outbox.push_back(LoggedEvent{std::move(*written), nullptr});
  }
  return {};
}

std::set<std::string> delivered_message_ids(const std::vector<Event>& events) {
  std::set<std::string> ids;
  for (const Event& e : events) {
    if (e.type != kEventStart && e.type != kEventInjected) continue;
    if (auto id = json_text_member(e.extra, kExtraMessageId)) ids.insert(std::move(*id));
  }
  return ids;
}

std::expected<void, std::string> reconcile_delivered(SessionMeta& meta,
                                                     const std::set<std::string>& delivered) {
  if (auto done = remove_pending(meta, delivered); !done) {
    return std::unexpected("reconciling delivered messages: " + done.error());
  }
  return {};
}

Ask read_ask(const Json& document) {
  const Json* value = meta_setting(document, keys::kAsk);
  if (!value) {
    auto top = document.find(keys::kAsk);
    if (top != document.end() && !top->is_null()) value = &*top;
  }
  Ask fallback{Ask::Intelligence{5, std::nullopt}};
  if (!value) return fallback;
  if (json_is_i64(*value)) return Ask{Ask::Intelligence{value->get<int64_t>(), std::nullopt}};
  auto ask = ask_from_value(*value);
  return ask ? std::move(*ask) : fallback;
}

std::optional<std::vector<std::string>> read_names(const Json* value) {
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const Json& element : *value) {
    if (!element.is_string()) return std::nullopt;
    names.push_back(element.get<std::string>());
  }
  return names;
}

std::optional<std::string> read_text_setting(const Json& document, std::string_view key) {
  const Json* value = meta_setting(document, key);
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

bool read_flag(const Json& document, std::string_view key, bool fallback) {
  const Json* value = meta_setting(document, key);
  return value && value->is_boolean() ? value->get<bool>() : fallback;
}

std::string choose_cwd(const Json& document, const std::optional<std::string>& asked,
                       const std::string& fallback) {
  std::optional<std::string> stored = read_text_setting(document, keys::kCwd);
  if (!stored) {
    auto top = document.find(keys::kCwd);
    if (top != document.end() && top->is_string()) stored = top->get<std::string>();
  }
  if (stored && !stored->empty()) return canonical_path_or_given(*stored);
  if (asked && !asked->empty()) return canonical_path_or_given(*asked);
  return canonical_path_or_given(fallback);
}

// The nine settings, read from `settings` (what is missing or unreadable takes its default;
// the active providers default to `providers`, the working directory to `cwd`).
void read_settings(SessionState& state, const Json& document, std::vector<std::string> providers,
                   const std::optional<std::string>& cwd) {
  state.ask = read_ask(document);
  state.active_providers =
      read_names(meta_setting(document, keys::kActiveProviders)).value_or(std::move(providers));
  state.launch = app_server_defaults();
  state.launch.system_prompt = read_text_setting(document, keys::kSystemPrompt).value_or("");
  state.launch.append_system_prompt =
      read_text_setting(document, keys::kAppendSystemPrompt).value_or("");
  state.launch.disable_subagents = !read_flag(document, keys::kSubagents, false);
  state.launch.disable_mcp = !read_flag(document, keys::kMcp, false);
  state.launch.cwd = choose_cwd(document, cwd, state.launch.cwd);
  state.autoremove = read_flag(document, keys::kAutoremove, true);
  state.recovery_texts = default_recovery_texts();
  if (const Json* texts = meta_setting(document, keys::kContextRecovery)) {
    if (auto read = context_recovery_from_value(*texts, state.recovery_texts)) {
      state.recovery_texts = std::move(*read);
    }
  }
}

// The nine settings as they are stored under `settings`.
Json settings_values(const SessionState& state) {
  return Json{{keys::kActiveProviders, state.active_providers},
              {keys::kAsk, ask_to_value(state.ask)},
              {keys::kSystemPrompt, state.launch.system_prompt},
              {keys::kAppendSystemPrompt, state.launch.append_system_prompt},
              {keys::kSubagents, !state.launch.disable_subagents},
              {keys::kMcp, !state.launch.disable_mcp},
              {keys::kAutoremove, state.autoremove},
              {keys::kCwd, state.launch.cwd},
              {keys::kContextRecovery, context_recovery_to_value(state.recovery_texts)}};
}

std::expected<void, std::string> write_settings_back(SessionState& state) {
  if (auto done = set_settings(state.meta, settings_values(state)); !done) {
    return std::unexpected("initializing session settings: " + done.error());
  }
  return {};
}

}  // namespace

ContextRecovery default_recovery_texts() {
  return ContextRecovery{
      "Session Limit was hit. New Session will be started",
      "New session was auto-started due to context limit. Check on pending work.",
      "Earlier in this conversation (carried over from another model, shown as a transcript "
      "\u2014 do not re-run anything in it):"};
}

std::string canonical_path_or_given(const std::string& path) {
  if (path.find('\0') != std::string::npos) return path;
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return path;
  return to_valid_utf8(resolved.get());
}

std::pair<SessionState, SessionHandle> load_session(std::string id,
                                                    std::vector<std::string> providers,
                                                    std::optional<std::string> cwd,
                                                    EventSubscriber subscriber, EngineKnobs knobs) {
  SessionState state;
  state.id = id;
  state.subscriber = std::move(subscriber);
  state.knobs = std::move(knobs);
  state.log = read_event_log(id);
  state.turns.turn = derive_turn(state.log.events);
  // Opening the metadata also gives an existing file mode 0600 again.
  state.meta = load_session_meta(id);

  std::optional<std::string> failure;
  if (state.log.corrupt) {
    failure = "loading existing session log: " + *state.log.corrupt;
  } else if (state.meta.load_error) {
    failure = "loading existing session metadata: " + *state.meta.load_error;
  }
  auto record = [&](std::string why) {
    if (!failure) failure = std::move(why);
  };

  std::set<std::string> delivered = delivered_message_ids(state.log.events);

  const Json& doc = state.meta.document;
  if (auto recovery = meta_recovery_state(doc)) {
    state.recovering.recovery = std::move(*recovery);
  } else {
    record(std::move(recovery.error()));
  }
  if (auto start = meta_history_start(doc, last_logged_seq(state) + 1)) {
    state.recovering.history_start = *start;
  } else {
    record(std::move(start.error()));
  }

  // The first write: a turn the last run left open is closed before anything else.
  if (!failure) {
    if (auto closed = close_cut_turn(state); !closed) record(closed.error());
  }
  if (!failure && !delivered.empty()) {
    if (auto done = reconcile_delivered(state.meta, delivered); !done) record(done.error());
  }

  // The settings are read whatever failed: a broken session still reports its settings.
  read_settings(state, state.meta.document, std::move(providers), cwd);

  if (!failure) {
    if (auto done = write_settings_back(state); !done) record(done.error());
  }

  // The history stays in the file: what the session needs of it later it reads again.
  std::vector<Event>().swap(state.log.events);

  for (PendingMessage& m : pending_messages(state.meta.document)) {
    state.queue.pending.push_back(std::move(m));
  }

  auto [sender, receiver] = make_channel<SessionCommand>();
  state.command_sender = sender;
  state.commands = std::move(receiver);
  Snapshot initial;
  initial.session = id;
  initial.status = kStatusIdle;
  initial.ask = state.ask;
  initial.providers = state.active_providers;
  initial.cwd = state.launch.cwd;
  initial.seq = last_logged_seq(state);
  initial.queued = state.queue.pending.size();
  state.status = std::make_shared<StatusRecord>(std::move(initial));
  state.load_error = std::move(failure);
  state.intake = make_intake_gauge();
  state.halted = std::make_shared<std::atomic<bool>>(false);

  SessionHandle handle{std::move(sender), std::move(id), state.status, state.halted};
  return {std::move(state), std::move(handle)};
}

}  // namespace parley
