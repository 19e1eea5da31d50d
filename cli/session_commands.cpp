/*
 * Carries out the session commands that read or change a session without sending it messages.
 * history and logs parse their options before taking the session name. Most commands build a
 * Request whose op names the action, send it with one_request, and decode the reply with the
 * matching *_from_value parser before printing. logs is the exception: it opens a live session on
 * a connection from ensure_daemon and renders frames until the gone stream arrives. set turns the
 * setting as typed, and its value text, into the setting name and JSON that are sent, through
 * setting_value.
 */
#include "cli/session_commands.h"

#include <fmt/format.h>

#include "cli/command_support.h"
#include "cli/render.h"
#include "client/daemon_start.h"
#include "client/live_session.h"
#include "client/sys.h"
#include "core/shared/wire_keys.h"

namespace parley {
namespace {

namespace keys = wire_keys;

// Builds a request with only op set and leaves the session part to request_with_session.
Request session_request(std::string_view op, const std::string& session) {
  Request request;
  request.op = op;
  return request_with_session(std::move(request), session);
}

}  // namespace

CommandResult cmd_history(Args args) {
  auto mode = output_mode_option(args, /*streams=*/false);
  if (!mode) return std::unexpected(mode.error());
  auto since = since_option(args, "--since");
  if (!since) return std::unexpected(since.error());
  auto session = take_session_arg("history", args);
  if (!session) return std::unexpected(session.error());
  Request events = session_request(keys::kOpEvents, *session);
  // Without --since, from falls back to 0, the same start that logs uses when it opens its stream.
  events.from = since->value_or(0);
  auto result = one_request(std::move(events));
  if (!result) return std::unexpected(result.error());
  auto history = history_from_value(*result);
  if (!history) return std::unexpected(history.error());
  // Events are printed in the order the reply lists them. The first event that render_event fails
  // on ends the command with that failure, and the events before it stay printed.
  for (const Event& event : history->events) {
    if (auto shown = render_event(event, *mode); !shown) return shown;
  }
  return {};
}

CommandResult cmd_logs(Args args) {
  auto mode = output_mode_option(args, /*streams=*/true);
  if (!mode) return std::unexpected(mode.error());
  auto since = since_option(args, "--since");
  if (!since) return std::unexpected(since.error());
  auto providers_text = option_value(args, "--providers");
  if (!providers_text) return std::unexpected(providers_text.error());
  // Left empty when --providers is not given, so stream_open_options gets no list at all rather
  // than an empty one. When the option is given, its text is split by split_providers.
  std::optional<std::vector<std::string>> providers;
  if (*providers_text) providers = split_providers(**providers_text);
  auto session = take_session_arg("logs", args);
  if (!session) return std::unexpected(session.error());
  // logs needs the connection itself to keep the live session open, so it calls ensure_daemon
  // directly instead of using one_request.
  auto connection = ensure_daemon();
  if (!connection) return std::unexpected(error_text(connection.error()));
  auto live =
      open_live_session(*connection, *session, stream_open_options(providers, since->value_or(0)));
  if (!live) return std::unexpected(error_text(live.error()));
  while (auto frame = live->next_frame()) {
    // Taken before rendering so that the gone frame is still shown. After it, the session is
    // detached and the command ends with success.
    bool gone = frame->stream == keys::kStreamGone;
    if (auto shown = render_frame(*frame, *mode); !shown) return shown;
    if (gone) {
      (void)detach_live_session(*live);  // the session is gone; how the detach ends is moot
      return {};
    }
  }
  // next_frame gave nothing before any gone frame, which means the frame channel closed. This is
  // reported the same way as a lost daemon.
  return std::unexpected(error_text(ClientError::gone()));
}

CommandResult cmd_status(const std::string& session) {
  auto result = one_request(session_request(keys::kOpStatus, session));
  if (!result) return std::unexpected(result.error());
  auto status = status_from_value(*result);
  if (!status) return std::unexpected(status.error());
  // Prints one JSON object with two members: the listeners value, and the snapshot converted by
  // snapshot_to_value.
  print_json_value(Json{{keys::kListeners, status->listeners},
                        {keys::kSnapshot, snapshot_to_value(status->snapshot)}});
  return {};
}

CommandResult cmd_stop(const std::string& session) {
  auto result = one_request(session_request(keys::kOpStop, session));
  if (!result) return std::unexpected(result.error());
  auto stopped = stopped_from_value(*result);
  if (!stopped) return std::unexpected(stopped.error());
  // A session that was not live is not an error here; the command still succeeds after printing
  // "not live".
  std::puts(stopped->stopped ? "stopped" : "not live");
  return {};
}

// Chooses the text by which alternative ask.how holds. A Key gives its key. An Intelligence gives
// its number, plus " on <bench>" when a bench is set. Any other alternative is read as a Model,
// followed by its effort and " fast" when those are set.
std::string display_ask(const Ask& ask) {
  if (auto* key = std::get_if<Ask::Key>(&ask.how)) return key->key;
  if (auto* level = std::get_if<Ask::Intelligence>(&ask.how)) {
    std::string text = std::to_string(level->value);
    if (level->bench) text += " on " + *level->bench;
    return text;
  }
  const auto& model = std::get<Ask::Model>(ask.how);
  std::string text = model.model;
  if (!model.effort.empty()) text += " " + model.effort;
  if (model.fast) text += " fast";
  return text;
}

CommandResult cmd_sessions() {
  Request sessions;
  sessions.op = keys::kOpSessions;
  auto result = one_request(std::move(sessions));
  if (!result) return std::unexpected(result.error());
  auto table = sessions_from_value(*result);
  if (!table) return std::unexpected(table.error());
  // With no sessions nothing is printed, not even the header line, and the command succeeds.
  if (table->sessions.empty()) return {};
  std::puts("session\tstatus\tprovider\tmodel\tintelligence\tlisteners");
  // Each session gets one tab-separated row, with columns in the header's order. The intelligence
  // column holds the display_ask text, so for a Model ask it shows the model text.
  for (const LiveSession& row : table->sessions) {
    const Snapshot& s = row.snapshot;
    std::fputs(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", s.session, s.status, s.provider, s.model,
                           display_ask(s.ask), row.listeners)
                   .c_str(),
               stdout);
  }
  return {};
}

// Key and intelligence are both sent as model. For model, "+7" becomes an intelligence ask with
// value 7, while "11" or "-1" is refused. Text starting with "{" must parse and is sent as is. Any
// other word, such as "Code", becomes a key ask with key "code", unless intelligence was typed.
std::expected<std::pair<std::string, Json>, std::string> setting_value(const std::string& typed,
                                                                       const std::string& text) {
  // Asked for by key or by intelligence, the model is the setting.
  std::string sent = (typed == keys::kAskByKey || typed == keys::kSettingIntelligence)
                         ? std::string(keys::kSettingModel)
                         : typed;
  // The value as JSON when the whole text is one JSON value, else the text itself.
  auto general = [&]() -> Json {
    auto parsed = parse_json_value(text);
    return parsed ? std::move(*parsed) : Json(text);
  };
  if (sent == keys::kSettingModel) {
    std::string_view trimmed = trim_blanks(text);
    // Trimming first lets " 7 " count, and allow_plus lets "+7" count. Both 0 and 10 are accepted.
    if (auto number = parse_decimal_i64(trimmed, /*allow_plus=*/true)) {
      if (*number < 0 || *number > 10)
        return std::unexpected("intelligence must be between 0 and 10");
      return std::pair{sent, Json{{keys::kHow, keys::kAskByIntelligence}, {keys::kValue, *number}}};
    }
    if (trimmed.starts_with('{')) {
      auto parsed = parse_json_value(trimmed);
      if (!parsed)
        return std::unexpected("model takes a word, a number, or json: " + parsed.error());
      return std::pair{sent, std::move(*parsed)};
    }
    // When intelligence was typed, only a number or a JSON object is accepted, so a word is
    // refused here instead of becoming a key ask.
    if (typed == keys::kSettingIntelligence) return std::unexpected("intelligence takes a number");
    return std::pair{sent, Json{{keys::kHow, keys::kAskByKey}, {keys::kKey, ascii_lower(trimmed)}}};
  }
  if (sent == keys::kSettingProviders) {
    // A value starting with "[" goes through general, so text that does not parse stays a plain
    // string. Anything else is split into a provider list.
    if (trim_blanks(text).starts_with('[')) return std::pair{sent, general()};
    return std::pair{sent, Json(split_providers(text))};
  }
  if (sent == keys::kSettingSubagents || sent == keys::kSettingMcp ||
      sent == keys::kSettingAutoremove) {
    // The comparison is exact and untrimmed, so " true" or "True" is refused.
    if (text == "true") return std::pair{sent, Json(true)};
    if (text == "false") return std::pair{sent, Json(false)};
    return std::unexpected(sent + " takes true or false");
  }
  // Any other setting: "5" is sent as the number 5, and "hello" as a string because it does not
  // parse as JSON.
  return std::pair{sent, general()};
}

CommandResult cmd_set(Args args) {
  if (auto rejected = reject_options(args); !rejected) return rejected;
  if (args.size() < 3) return std::unexpected("set needs SESSION SETTING VALUE");
  // args[0] is the session and args[1] the setting. All later words are joined into the value
  // text, so a value may span several arguments.
  auto setting = setting_value(args[1], join_words(args.begin() + 2, args.end()));
  if (!setting) return std::unexpected(setting.error());
  Request set = session_request(keys::kOpSet, args[0]);
  set.what = setting->first;
  set.value = std::move(setting->second);
  auto result = one_request(std::move(set));
  if (!result) return std::unexpected(result.error());
  auto accepted = accepted_from_value(*result, keys::kOpSet);
  if (!accepted) return std::unexpected(accepted.error());
  // A reply that parsed but is not accepted counts as a failure of the command.
  if (!accepted->accepted) return std::unexpected("session is no longer accepting changes");
  std::puts("accepted");
  return {};
}

}  // namespace parley
