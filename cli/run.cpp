/*
 * Reads the process arguments and runs one command. run_cli sets line buffering, records argv[0]
 * and rejects any argument that is not valid UTF-8. It then hands the words to dispatch, which
 * answers help and version itself and otherwise looks the command up by name in kCommands. The
 * same table builds the usage text, so a new entry adds both a command and its usage line. A
 * failure becomes a `basalt-parley: ` line on standard error and exit status 1.
 */
#include "cli/run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cli/chat.h"
#include "cli/daemon_commands.h"
#include "cli/session_commands.h"
#include "client/sys.h"
#include "core/shared/wire_keys.h"

namespace parley {
namespace {

namespace keys = wire_keys;

// One command of the command line: its usage line (after the program's name) and its handler.
struct CommandEntry {
  // Compared exactly with the first argument.
  std::string_view name;
  std::string_view synopsis;
  std::string_view summary;
  // Receives the arguments that follow the command name.
  CommandResult (*run)(Args args);
};

// The commands in the order the usage lists them; dispatch and usage both read this table. A
// command that makes the operation of its name is named by the operation.
const CommandEntry kCommands[] = {
    {"chat", "chat [OPTIONS] SESSION [MESSAGE...]", "interactive or one-turn chat",
     [](Args args) { return cmd_chat_send(std::move(args), true); }},
    {keys::kOpSend, "send [OPTIONS] SESSION MESSAGE...", "send and stream until settled",
     [](Args args) { return cmd_chat_send(std::move(args), false); }},
    {"logs", "logs [OPTIONS] SESSION", "replay/follow a session", cmd_logs},
    {"history", "history [--since SEQ] [--json] SESSION", "read persisted events once",
     cmd_history},
    {keys::kOpStatus, "status SESSION", "show a live session snapshot",
     [](Args args) -> CommandResult {
       // The argument count is checked here, because the handler takes a single session instead of
       // Args.
       auto session = expect_one_session(keys::kOpStatus, args);
       if (!session) return std::unexpected(session.error());
       return cmd_status(*session);
     }},
    {keys::kOpSessions, "sessions", "list live sessions",
     [](Args args) -> CommandResult {
       if (auto checked = expect_no_args(keys::kOpSessions, args); !checked) return checked;
       return cmd_sessions();
     }},
    {keys::kOpStop, "stop SESSION", "stop a live session",
     [](Args args) -> CommandResult {
       auto session = expect_one_session(keys::kOpStop, args);
       if (!session) return std::unexpected(session.error());
       return cmd_stop(*session);
     }},
    {keys::kOpSet, "set SESSION SETTING VALUE", "queue a setting change", cmd_set},
    {keys::kOpProviders, "providers [PROVIDER...]", "list available providers", cmd_providers},
    {keys::kOpDial, "dial [PROVIDER...]", "show the 0–10 dial", cmd_dial},
    {keys::kOpAccount, "account PROVIDER ACTION [CODE]", "inspect or authenticate an account",
     cmd_account},
    {"daemon", "daemon start|status|stop", "manage the persistent daemon", cmd_daemon},
    {keys::kOpPing, "ping", "show daemon information", [](Args) { return cmd_ping(); }},
    {"request", "request OP [JSON]", "make a low-level protocol call", cmd_request},
};

constexpr std::string_view kUsageHead =
    "basalt-parley (bp) — one conversation across Claude, Codex, and Antigravity\n"
    "\n"
    "Usage:\n";

constexpr std::string_view kUsageTail = R"(
Every command is also available through the short `bp` and `parley` executables.

What should answer (say exactly one):
  --key WORD          a shortlist somebody chose: fast, code, design,
                      research, cost, general
  --intelligence 0..10 [--bench BOARD]
                      the dial — the left edge of a board, where a model earns
                      a rung when nothing else is both better and cheaper
  --model NAME [--effort LEVEL] [--provider P] [--fast]
                      you already know. NAME goes to the CLI verbatim

Stream options:
  --since SEQ         first event sequence to replay (send/chat default: -1)
  --providers A,B     limit providers when opening the session
  --json              emit Events as JSON lines
  --frames            emit raw transport Frames as JSON lines

--fast asks a CLI for its faster tier. Codex takes it; Claude Code has one on
its largest models; Antigravity has none and ignores it.

Account actions:
  status (default), installed, limits, start-auth, finish-auth CODE, forget

Environment:
  PARLEY_HOME         state directory (default: ~/.parley)
  PARLEY_DAEMON       exact parleyd binary to start
  PARLEY_REGISTRY     registry endpoint that answers what to run
)";

std::string build_usage_text() {
  std::string text(kUsageHead);
  for (const CommandEntry& command : kCommands) {
    // The synopsis is padded to 38 columns so the summaries line up; a longer synopsis pushes its
    // summary to the right.
    text += fmt::format("  basalt-parley {:<38} {}\n", command.synopsis, command.summary);
  }
  text += kUsageTail;
  return text;
}

CommandResult dispatch(Args args) {
  // args is never empty here, because run_cli prints usage instead of dispatching when there are
  // no words.
  std::string command = std::move(args.front());
  args.erase(args.begin());
  // help and version are matched before the table, so no table entry can use these words.
  if (command == "help" || command == "-h" || command == "--help") {
    std::fputs(usage_text().c_str(), stdout);
    return {};
  }
  if (command == "version" || command == "-V" || command == "--version") {
    std::puts("basalt-parley " PARLEY_VERSION);
    return {};
  }
  for (const CommandEntry& entry : kCommands) {
    // The first entry whose name matches wins.
    if (entry.name == command) return entry.run(std::move(args));
  }
  return std::unexpected("unknown command " + command + "; try `basalt-parley help`");
}

}  // namespace

const std::string& usage_text() {
  // Built once, on first use, and shared by help and the no-argument case.
  static const std::string text = build_usage_text();
  return text;
}

int run_cli(int argc, char** argv) {
  // Every line reaches a reader through a pipe as soon as its newline is written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 0) set_invocation_path(argv[0]);
  Args args;
  for (int i = 1; i < argc; ++i) {
    // Every argument is checked before any command runs. A bad one is reported by its 1-based
    // position, for example `argument 2`.
    if (!utf8_valid(argv[i])) {
      std::fprintf(stderr, "basalt-parley: argument %d is not valid UTF-8\n", i);
      std::fflush(stdout);
      return 1;
    }
    args.emplace_back(argv[i]);
  }
  // A default CommandResult is a success, so printing usage with no arguments exits with 0.
  CommandResult outcome;
  if (args.empty()) {
    std::fputs(usage_text().c_str(), stdout);
  } else {
    outcome = dispatch(std::move(args));
  }
  if (!outcome) {
    // Standard output is flushed before standard error is written, so anything already printed
    // appears ahead of the message.
    std::fflush(stdout);
    std::fprintf(stderr, "basalt-parley: %s\n", outcome.error().c_str());
    return 1;
  }
  // Output that could not be written is a failure, never a silent success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    // errno is saved at once, before another call can change it.
    int err = errno;
    std::fprintf(stderr, "basalt-parley: cannot write to standard output: %s\n",
                 errno_text(err).c_str());
    return 1;
  }
  return 0;
}

}  // namespace parley
