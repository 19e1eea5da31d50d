/*
 * Implements the chat and send commands and the Ask builders used by the model options.
 * cmd_chat_send first takes its options out of the argument list and reads what is left as a
 * session followed by message words. It then makes sure a daemon is running, opens the session
 * live with any model setting and provider list, prints the backlog, and sends the message through
 * send_and_wait. chat_loop calls send_and_wait once per input line, so each turn settles before
 * the next line is read. send_and_wait watches the frames to decide when a turn is over and which
 * error, if any, is its outcome.
 */
#include "cli/chat.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "cli/command_support.h"
#include "cli/render.h"
#include "client/daemon_start.h"
#include "client/sys.h"
#include "core/shared/wire_keys.h"

namespace parley {

Ask ask_key_option(std::string_view word) {
  // Key words are trimmed and lower-cased, so "  CoDe " becomes "code".
  return Ask{Ask::Key{ascii_lower(trim_blanks(word))}};
}

Ask ask_model_option(std::string_view name) {
  return Ask{Ask::Model{std::nullopt, std::string(trim_blanks(name)), "", false}};
}

Ask ask_with_bench(Ask ask, std::string_view bench) {
  // Each refinement changes only its own form and returns any other form as it came, so callers
  // can chain them without checking which form they hold.
  if (auto* level = std::get_if<Ask::Intelligence>(&ask.how))
    level->bench = std::string(trim_blanks(bench));
  return ask;
}

Ask ask_with_effort(Ask ask, std::string_view effort) {
  if (auto* model = std::get_if<Ask::Model>(&ask.how))
    model->effort = std::string(trim_blanks(effort));
  return ask;
}

Ask ask_with_provider(Ask ask, std::string_view provider) {
  if (auto* model = std::get_if<Ask::Model>(&ask.how)) {
    model->provider = std::string(trim_blanks(provider));
  }
  return ask;
}

namespace {

namespace keys = wire_keys;

// Reads the model options into an Ask (none when no model option was given).
std::expected<std::optional<Ask>, std::string> model_options(Args& args) {
  // Every model option is taken out before any is checked, so reject_options never sees them,
  // including ones that go unused, such as --bench given with --model.
  auto key = option_value(args, "--key");
  if (!key) return std::unexpected(key.error());
  auto level = since_option(args, "--intelligence");
  if (!level) return std::unexpected(level.error());
  auto bench = option_value(args, "--bench");
  if (!bench) return std::unexpected(bench.error());
  auto model = option_value(args, "--model");
  if (!model) return std::unexpected(model.error());
  auto effort = option_value(args, "--effort");
  if (!effort) return std::unexpected(effort.error());
  bool fast = flag_option(args, "--fast");
  auto provider = option_value(args, "--provider");
  if (!provider) return std::unexpected(provider.error());

  // Only --key, --intelligence and --model choose the form; naming several fails with all of them
  // listed, for example "say one of --key, --model, not several".
  std::vector<std::string> given;
  if (*key) given.push_back("--key");
  if (*level) given.push_back("--intelligence");
  if (*model) given.push_back("--model");
  if (given.size() > 1) {
    std::string listed = given[0];
    for (size_t i = 1; i < given.size(); ++i) listed += ", " + given[i];
    return std::unexpected("say one of " + listed + ", not several");
  }
  if (*key) return std::optional<Ask>(ask_key_option(**key));
  if (*level) {
    // The level must be from 0 to 10 inclusive, so 11 and -1 both fail.
    if (**level < 0 || **level > 10)
      return std::unexpected("--intelligence must be between 0 and 10");
    Ask ask{Ask::Intelligence{**level, std::nullopt}};
    if (*bench) ask = ask_with_bench(std::move(ask), **bench);
    return std::optional<Ask>(std::move(ask));
  }
  if (*model) {
    Ask ask = ask_model_option(**model);
    if (*effort) ask = ask_with_effort(std::move(ask), **effort);
    if (*provider) ask = ask_with_provider(std::move(ask), **provider);
    // fast is applied only to the model form; --fast without --model is taken out and has no
    // effect.
    std::get<Ask::Model>(ask.how).fast = fast;
    return std::optional<Ask>(std::move(ask));
  }
  // With no choosing option given, the result is success with no Ask, and no model setting is
  // sent.
  return std::optional<Ask>();
}

// The error the turn watch holds as the message's outcome. A context limit is that only until
// the agent answers after it: the session recovers from one by compacting or by handing the
// conversation to a fresh native session, which then answers the message after all. A recovery
// that gives up says so with an error of its own, marked kExtraRecoveryFailed.
struct RememberedError {
  std::string text;
  // True only for a context-limit error not marked kExtraRecoveryFailed; only then can later
  // answer content clear it.
  bool recoverable = false;
};

bool flag_set(const Json& extra, std::string_view key) {
  auto it = extra.find(key);
  // A missing key or any value other than boolean true counts as unset.
  return it != extra.end() && *it == true;
}

// What the agent produces in answer; an error it reported before is then behind it.
bool answer_content(const Event& event) {
  return event.type == keys::kEventText || event.type == keys::kEventThinking ||
         event.type == keys::kEventToolCall || event.type == keys::kEventToolResult;
}

}  // namespace

CommandResult cmd_chat_send(Args args, bool chat) {
  // The output mode is taken with streams set, so --frames is allowed here.
  auto mode = output_mode_option(args, /*streams=*/true);
  if (!mode) return std::unexpected(mode.error());
  auto since = since_option(args, "--since");
  if (!since) return std::unexpected(since.error());
  auto ask = model_options(args);
  if (!ask) return std::unexpected(ask.error());
  auto providers_text = option_value(args, "--providers");
  if (!providers_text) return std::unexpected(providers_text.error());
  std::optional<std::vector<std::string>> providers;
  // An empty or all-comma --providers value gives an empty vector, which is still passed on,
  // unlike an absent option.
  if (*providers_text) providers = split_providers(**providers_text);
  // Every known option has been taken out by now, so what is left is the session followed by the
  // message words.
  if (args.empty())
    return std::unexpected(chat ? "chat needs a session" : "send needs a session and a message");
  if (auto rejected = reject_options(args); !rejected) return rejected;
  std::string session = args.front();
  // For chat the message may be empty, and then only the backlog is shown before the loop starts.
  std::string message = join_words(args.begin() + 1, args.end());
  if (!chat && message.empty()) return std::unexpected("send needs a message");

  auto connection = ensure_daemon();
  if (!connection) return std::unexpected(error_text(connection.error()));
  // Without --since, -1 is passed.
  OpenOptions options = stream_open_options(providers, since->value_or(-1));
  if (*ask) options.settings.emplace_back(keys::kSettingModel, ask_to_value(**ask));
  auto live = open_live_session(*connection, session, options);
  if (!live) return std::unexpected(error_text(live.error()));

  // From here on a failure drops the handle, which detaches without waiting.
  if (auto shown = render_backlog(*live, *mode); !shown) return shown;
  // A message given on the command line of chat is sent and settled before the loop reads standard
  // input.
  if (!message.empty()) {
    if (auto sent = send_and_wait(*live, message, *mode); !sent) return sent;
  }
  if (chat) {
    if (auto chatted = chat_loop(*live, *mode); !chatted) return chatted;
  }
  // Detaching is reached only after every earlier step succeeded.
  if (auto detached = detach_live_session(*live); !detached) {
    return std::unexpected(error_text(detached.error()));
  }
  return {};
}

CommandResult send_and_wait(LiveSessionHandle& session, const std::string& message,
                            OutputMode mode) {
  Request send;
  send.op = keys::kOpSend;
  send = request_with_session(std::move(send), session.session());
  send.text = message;
  auto result = request(session.connection(), std::move(send), kRequestSeconds);
  if (!result) return std::unexpected(error_text(result.error()));
  // accepted_from_value checks the reply for the send operation; a well-formed reply can still say
  // the message was not accepted.
  auto accepted = accepted_from_value(*result, keys::kOpSend);
  if (!accepted) return std::unexpected(accepted.error());
  if (!accepted->accepted) return std::unexpected("daemon did not accept the message");

  // Set once a start or injected event carries this exact text, so a waiting status from before
  // the message does not count as done.
  bool started = false;
  std::optional<RememberedError> remembered;
  while (auto frame = session.next_frame()) {
    const Event* event = frame->event ? &*frame->event : nullptr;
    const Snapshot* snapshot = frame->snapshot ? &*frame->snapshot : nullptr;
    if (event && (event->type == keys::kEventStart || event->type == keys::kEventInjected) &&
        event->text == message) {
      started = true;
    }
    if (event && remembered && remembered->recoverable && answer_content(*event)) {
      // Once the agent produces answer content after a recoverable context-limit error, that error
      // no longer decides the outcome.
      remembered.reset();  // recovered: the error stays on the screen, not in the outcome
    }
    bool failed = false;
    // A notice is shown like any error and says nothing of how the message fared.
    if (event && event->type == keys::kEventError && !flag_set(event->extra, keys::kExtraNotice)) {
      // Stderr output and errors that will be retried are shown but never become the outcome; any
      // other error replaces the one remembered before, so the last one counts.
      if (event->kind != keys::kErrorKindStderr && !flag_set(event->extra, keys::kExtraWillRetry)) {
        remembered = RememberedError{event->error.empty() ? "inference failed" : event->error,
                                     event->kind == keys::kErrorKindContextLimit &&
                                         !flag_set(event->extra, keys::kExtraRecoveryFailed)};
      }
      // An error that arrives while the session is out of turn and waiting or stopped ends the
      // wait at once.
      failed =
          snapshot && !snapshot->in_turn &&
          (snapshot->status == keys::kStatusWaiting || snapshot->status == keys::kStatusStopped);
    }
    // Done needs this message's turn to have started, the session waiting out of turn, and nothing
    // queued behind it.
    bool done = started && snapshot && snapshot->status == keys::kStatusWaiting &&
                !snapshot->in_turn && snapshot->queued == 0;
    bool gone = frame->stream == keys::kStreamGone;
    // Each frame is printed before the ending checks, so the final frame is shown too.
    if (auto shown = render_frame(*frame, mode); !shown) return shown;
    if (failed) {
      return std::unexpected(remembered ? remembered->text : "the message could not be delivered");
    }
    // A gone stream also ends the wait; a remembered error still makes the command fail.
    if (gone || done) {
      if (remembered) return std::unexpected(remembered->text);
      return {};
    }
  }
  // The frames ran out without the turn settling, which is reported as the session gone.
  return std::unexpected(error_text(ClientError::gone()));
}

CommandResult chat_loop(LiveSessionHandle& session, OutputMode mode) {
  // The prompt is printed only when standard input is a terminal, so piped input gets no prompts
  // on standard output.
  bool terminal = ::isatty(STDIN_FILENO) == 1;
  char* buffer = nullptr;
  size_t room = 0;
  // Frees the buffer that getline allocates and grows, on every return path.
  struct FreeBuffer {
    char*& buffer;
    ~FreeBuffer() { std::free(buffer); }
  } free_buffer{buffer};
  while (true) {
    if (terminal) {
      std::fputs("> ", stdout);
      if (std::fflush(stdout) != 0) return std::unexpected(errno_text(errno));
    }
    // errno is cleared before the read, and ferror tells a read error apart from end of input,
    // which ends the loop successfully.
    errno = 0;
    ssize_t length = ::getline(&buffer, &room, stdin);
    if (length < 0) {
      if (std::ferror(stdin)) return std::unexpected(errno_text(errno));
      return {};  // end of input
    }
    std::string_view line(buffer, static_cast<size_t>(length));
    // The newline is stripped first and then a carriage return, so CRLF input gives the same
    // message.
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!utf8_valid(line)) return std::unexpected("stream did not contain valid UTF-8");
    std::string_view message = trim_blanks(line);
    // Blank lines are skipped without sending anything.
    if (message.empty()) continue;
    if (message == "/quit" || message == "/exit") return {};
    // A message that fails ends the loop and the command with its error.
    if (auto sent = send_and_wait(session, std::string(message), mode); !sent) return sent;
  }
}

}  // namespace parley
