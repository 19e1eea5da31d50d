/*
 * Runs the commands that ask the daemon about itself and its providers. Most handlers reach the
 * daemon through ensure_daemon or one_request, which start one when needed. daemon status and stop
 * use connect_running instead, so they never start a daemon. Results go to standard output as
 * plain text, the dial table, or a JSON value through print_json_value. Every failure becomes the
 * CommandResult's error text. The account command maps its action word through kAccountActions to
 * the wire action and the timeout it is sent with.
 */
#include "cli/daemon_commands.h"

#include <cstdio>

#include <fmt/format.h>

#include "cli/command_support.h"
#include "cli/render.h"
#include "client/daemon_start.h"
#include "core/shared/wire_keys.h"

namespace parley {
namespace {

namespace keys = wire_keys;

// Shorthand that turns a ClientError into the failing CommandResult's text.
std::unexpected<std::string> failure(const ClientError& error) {
  return std::unexpected(error_text(error));
}

// Connects to a daemon that is already running, without starting one. When nothing listens
// at all it prints `nobody` and gives no connection. A daemon that listens but cannot be
// spoken to (another protocol, no answer) is an error, never reported as stopped.
std::expected<std::shared_ptr<Connection>, std::string> connect_running(const char* nobody) {
  auto connection = connect(client_socket_path());
  if (connection) return std::move(*connection);
  // A failed connect while something still listens is an error. The daemon is reported as stopped
  // only when daemon_listening finds no listener.
  if (daemon_listening()) return std::unexpected(error_text(connection.error()));
  std::puts(nobody);
  // A null shared_ptr on the success side means nothing is running. Callers test it only after the
  // error side.
  return nullptr;
}

// The request of a command that names providers: `providers` set when names are given.
Request providers_request(std::string_view op, const Args& names) {
  Request request;
  request.op = op;
  // With no names, providers stays unset rather than holding an empty list.
  if (!names.empty()) request.providers = names;
  return request;
}

// An account action as the command line names it, and what the request asks for it.
struct AccountAction {
  // The word typed on the command line; several words may share one wire action.
  std::string_view word;
  std::string_view wire;
  // Timeout in seconds handed to one_request for this action.
  std::uint64_t seconds;
  // When set, the words after the action are joined into the request text and at least one is
  // required.
  bool takes_code;
};

// Aliases sit side by side: start-auth, start and login send the same wire action, and so do
// finish-auth and finish. The slower actions get the longer timeouts.
constexpr AccountAction kAccountActions[] = {
    {"status", keys::kAccountAuthStatus, kRequestSeconds, false},
    {"installed", keys::kAccountInstalled, kRequestSeconds, false},
    {"limits", keys::kAccountLimits, kAccountSlowSeconds, false},
    {"start-auth", keys::kAccountStartAuth, kAccountSlowSeconds, false},
    {"start", keys::kAccountStartAuth, kAccountSlowSeconds, false},
    {"login", keys::kAccountStartAuth, kAccountSlowSeconds, false},
    {"finish-auth", keys::kAccountFinishAuth, kAccountFinishSeconds, true},
    {"finish", keys::kAccountFinishAuth, kAccountFinishSeconds, true},
    {"forget", keys::kAccountForget, kRequestSeconds, false},
};

}  // namespace

Json daemon_info_json(const DaemonInfo& info) {
  return Json{{keys::kHome, info.home},
              {keys::kPid, info.pid},
              {keys::kProtocol, info.protocol},
              {keys::kStarted, info.started},
              {keys::kVersion, info.version}};
}

CommandResult cmd_daemon(Args args) {
  // With no arguments the action is status; args[0] is read only after the empty check.
  std::string action = args.empty() ? "status" : args[0];
  if (args.size() > 1) return std::unexpected("daemon takes no arguments");
  // start always goes through ensure_daemon, so it launches a daemon when none runs, then pings it
  // for the pid and version it prints.
  if (action == "start") {
    auto connection = ensure_daemon();
    if (!connection) return failure(connection.error());
    auto info = ping_daemon(**connection);
    if (!info) return failure(info.error());
    std::fputs(fmt::format("running (pid {}, v{})\n", info->pid, info->version).c_str(), stdout);
    return {};
  }
  if (action == "status") {
    auto connection = connect_running("stopped");
    if (!connection) return std::unexpected(connection.error());
    // A null connection means connect_running already printed `stopped`, which counts as success.
    if (!*connection) return {};
    auto info = ping_daemon(**connection);
    if (!info) return failure(info.error());
    std::fputs(fmt::format("running (pid {}, v{}, protocol {}, since {})\n", info->pid,
                           info->version, info->protocol, info->started)
                   .c_str(),
               stdout);
    return {};
  }
  if (action == "stop") {
    auto connection = connect_running("already stopped");
    if (!connection) return std::unexpected(connection.error());
    if (!*connection) return {};
    Request shutdown;
    shutdown.op = keys::kOpShutdown;
    if (auto stopping = request(**connection, std::move(shutdown), kRequestSeconds); !stopping) {
      return failure(stopping.error());
    }
    connection->reset();
    // A false return fails the command even though the daemon has already accepted the shutdown
    // request.
    if (!wait_stopped()) return std::unexpected("daemon did not stop within 90s");
    std::puts("stopped");
    return {};
  }
  return std::unexpected(
      fmt::format("unknown daemon action {}; use start, status, or stop", action));
}

CommandResult cmd_ping() {
  auto connection = ensure_daemon();
  if (!connection) return failure(connection.error());
  auto info = ping_daemon(**connection);
  if (!info) return failure(info.error());
  print_json_value(daemon_info_json(*info));
  return {};
}

CommandResult cmd_providers(Args args) {
  // Option-like words are refused first; the remaining words become the provider filter.
  if (auto rejected = reject_options(args); !rejected) return rejected;
  auto result = one_request(providers_request(keys::kOpProviders, args), kRequestSeconds);
  if (!result) return std::unexpected(result.error());
  // The reply is converted into names and printed one per line.
  auto names = provider_names_from_value(*result);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) std::puts(name.c_str());
  return {};
}

// Example: level 2 with provider p prints the level right-aligned in 12 columns and p left-aligned
// in 8. A longer provider name is not cut and pushes the model and effort to the right.
std::string dial_table_text(const DialTable& table) {
  std::string text = "intelligence  provider  model  effort\n";
  for (const auto& [level, pick] : table) {
    text += fmt::format("{:>12}  {:<8}  {}  {}\n", level, pick.provider, pick.model, pick.effort);
  }
  return text;
}

CommandResult cmd_dial(Args args) {
  if (auto rejected = reject_options(args); !rejected) return rejected;
  auto connection = ensure_daemon();
  if (!connection) return failure(connection.error());
  auto result = request(**connection, providers_request(keys::kOpDial, args), kRequestSeconds);
  if (!result) {
    ClientError error = result.error();
    // The daemon's refusal says which level it could not dial.
    if (error.kind == ClientError::Kind::Daemon) error.kind = ClientError::Kind::NoDial;
    return failure(error);
  }
  auto table = dial_from_value(*result);
  if (!table) return std::unexpected(table.error());
  std::fputs(dial_table_text(*table).c_str(), stdout);
  return {};
}

CommandResult cmd_account(Args args) {
  if (args.empty()) return std::unexpected("account needs a provider");
  if (auto rejected = reject_options(args); !rejected) return rejected;
  // With only a provider given, the action defaults to status.
  std::string word = args.size() > 1 ? args[1] : "status";
  const AccountAction* action = nullptr;
  // The loop does not stop at a match. Each word appears once in the table, so this gives the same
  // result.
  for (const auto& each : kAccountActions) {
    if (word == each.word) action = &each;
  }
  if (action == nullptr) {
    return std::unexpected(
        fmt::format("unknown account action {}; use status, installed, limits, start-auth, "
                    "finish-auth, or forget",
                    word));
  }
  Request account;
  account.op = keys::kOpAccount;
  account.provider = args[0];
  account.what = action->wire;
  if (action->takes_code) {
    // Every word from the third on is joined back together, so a code or URL that the shell split
    // still arrives whole.
    if (args.size() < 3) return std::unexpected("account finish-auth needs a code or redirect URL");
    account.text = join_words(args.begin() + 2, args.end());
  } else if (args.size() > 2) {
    return std::unexpected(fmt::format("account {} takes no extra arguments", word));
  }
  auto result = one_request(std::move(account), action->seconds);
  if (!result) return std::unexpected(result.error());
  print_json_value(*result);
  return {};
}

CommandResult cmd_request(Args args) {
  if (args.empty()) return std::unexpected("request needs an operation");
  if (args.size() > 2) return std::unexpected("request takes at most one JSON object");
  Json fields = Json::object();
  if (args.size() == 2) {
    auto parsed = parse_json_value(args[1]);
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->is_object()) return std::unexpected("request fields must be a JSON object");
    fields = std::move(*parsed);
  }
  // id and op are written after the parsed fields, so they replace any id or op in the user's
  // JSON. The op always comes from the first argument.
  fields[keys::kId] = 0;
  fields[keys::kOp] = args[0];
  auto request = request_from_value(fields);
  // Any error from request_from_value fails the command before a connection is made.
  if (!request) return std::unexpected(request.error());
  auto result = one_request(std::move(*request), kRequestSeconds);
  if (!result) return std::unexpected(result.error());
  print_json_value(*result);
  return {};
}

}  // namespace parley
