#include "cli/run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/chat.h"
#include "cli/daemon_commands.h"
#include "cli/session_commands.h"
#include "client/sys.h"

namespace parley {

const char* const kUsageText =
    R"(basalt-parley (bp) — one conversation across Claude, Codex, and Antigravity

Usage:
  basalt-parley chat [OPTIONS] SESSION [MESSAGE...]    interactive or one-turn chat
  basalt-parley send [OPTIONS] SESSION MESSAGE...      send and stream until settled
  basalt-parley logs [OPTIONS] SESSION                 replay/follow a session
  basalt-parley history [--since SEQ] [--json] SESSION read persisted events once
  basalt-parley status SESSION                         show a live session snapshot
  basalt-parley sessions                               list live sessions
  basalt-parley stop SESSION                           stop a live session
  basalt-parley set SESSION SETTING VALUE              queue a setting change
  basalt-parley providers [PROVIDER...]                list available providers
  basalt-parley dial [PROVIDER...]                     show the 0–10 dial
  basalt-parley account PROVIDER ACTION [CODE]         inspect or authenticate an account
  basalt-parley daemon start|status|stop               manage the persistent daemon
  basalt-parley ping                                   show daemon information
  basalt-parley request OP [JSON]                      make a low-level protocol call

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

namespace {

CommandResult dispatch(Args args) {
  std::string command = std::move(args.front());
  args.erase(args.begin());
  if (command == "help" || command == "-h" || command == "--help") {
    std::fputs(kUsageText, stdout);
    return {};
  }
  if (command == "version" || command == "-V" || command == "--version") {
    std::puts("basalt-parley " PARLEY_VERSION);
    return {};
  }
  if (command == "chat" || command == "send")
    return cmd_chat_send(std::move(args), command == "chat");
  if (command == "logs") return cmd_logs(std::move(args));
  if (command == "history") return cmd_history(std::move(args));
  if (command == "status" || command == "stop") {
    auto session = expect_one_session(command, args);
    if (!session) return std::unexpected(session.error());
    return command == "status" ? cmd_status(*session) : cmd_stop(*session);
  }
  if (command == "sessions") {
    if (auto checked = expect_no_args("sessions", args); !checked) return checked;
    return cmd_sessions();
  }
  if (command == "set") return cmd_set(std::move(args));
  if (command == "daemon") return cmd_daemon(std::move(args));
  if (command == "ping") return cmd_ping();
  if (command == "providers") return cmd_providers(std::move(args));
  if (command == "dial") return cmd_dial(std::move(args));
  if (command == "account") return cmd_account(std::move(args));
  if (command == "request") return cmd_request(std::move(args));
  return std::unexpected("unknown command " + command + "; try `basalt-parley help`");
}

}  // namespace

int run_cli(int argc, char** argv) {
  // Every line reaches a reader through a pipe as soon as its newline is written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 0) set_invocation_path(argv[0]);
  Args args;
  for (int i = 1; i < argc; ++i) {
    if (!utf8_valid(argv[i])) {
      std::fprintf(stderr, "basalt-parley: argument %d is not valid UTF-8\n", i);
      std::fflush(stdout);
      return 1;
    }
    args.emplace_back(argv[i]);
  }
  CommandResult outcome;
  if (args.empty()) {
    std::fputs(kUsageText, stdout);
  } else {
    outcome = dispatch(std::move(args));
  }
  if (!outcome) {
    std::fflush(stdout);
    std::fprintf(stderr, "basalt-parley: %s\n", outcome.error().c_str());
    return 1;
  }
  // Output that could not be written is a failure, never a silent success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    int err = errno;
    std::fprintf(stderr, "basalt-parley: cannot write to standard output: %s\n",
                 errno_text(err).c_str());
    return 1;
  }
  return 0;
}

}  // namespace parley
