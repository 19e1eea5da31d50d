// A stand-in for `claude`, for the paths the real one cannot be made to take on purpose:
// crashes, held-back and garbled output, control requests answered late or never, rate
// limits, and the account's status and usage answers.
//
// `claude auth status` prints FAKE_CLAUDE_AUTH (default {"loggedIn":true}) and exits with
// FAKE_CLAUDE_AUTH_EXIT (default 0); FAKE_CLAUDE_AUTH "hang" makes it print nothing and sleep
// for 600 s. `claude auth login` prints a login URL, reads a code and exits 0; with
// FAKE_CLAUDE_LOGIN "silent" it prints nothing and sleeps for 600 s, with "stuck" it sleeps so
// once it has read the code. Both log {"auth": "status" or "login", "pid": N} to
// FAKE_CLAUDE_LOG as they start. Anything else is a stream-JSON session: an init line,
// then for every user message a turn chosen by a word in its text:
//   crash      repeats the message, then exits with status 3 mid-turn
//   hold       waits 300 ms, then repeats the message and answers (claude holds its
//              repetition back until the first assistant line)
//   ponder     the same after 4 s, a slow model
//   mute       prints nothing at all for the message, not even the turn's init line, and
//              takes no later message either (it still reads its input, and leaves at its end);
//              with FAKE_CLAUDE_MUTE_ONCE naming a file, only while that file does not exist
//              (going mute makes it)
//   closein    answers, then closes its input and runs on without it until a signal ends it
//   badid      reports the session id "../escape" in its init line and its repetition
//   slow       holds the repetition until an interrupt comes (or 30 s), then ends the turn as
//              claude ends an interrupted one
//   tool       a Bash tool call and its result, then a text
//   garbage    lines that are not JSON, not UTF-8 or of the wrong shape, then the answer
//   ratelimit  a rejected rate_limit_event and a failed result
//   apierror   an assistant line flagged as an API error
//   toolong    the "prompt is too long" result
//   stderr     three lines on standard error, one of them an error
//   deaf       stops reading its input (and leaves when it is closed)
//   anything else: the answer "echo: " and the message's text (a message that is exactly
//              "[Request interrupted by user]" is answered without being repeated, as claude
//              does).
// FAKE_CLAUDE_AT_START makes the session misbehave before it reads anything: "closein" closes
// its input at once and runs on without it until a signal ends it; "closeonwrite" the same as
// soon as a first line has been written to it, which it drops unread; "exit:N" fails at once: it
// closes its input and exits with status N a moment later, so that its input is gone before its end
// can be seen. "init" prints an init line at once, before anything is written to it, and then
// goes on as usual (every turn still begins with its own); "init+<mode>" does so, then follows
// <mode>. Control requests are answered at once with success (get_usage with FAKE_CLAUDE_USAGE
// as its rate_limits), or as FAKE_CLAUDE_CONTROL says: "never", "error", "late:<ms>", "other-id"
// (under a request id that is not the one asked with), or "behind:<n>" (after n lines of
// output that each make an event: results of a tool nobody called).
// FAKE_CLAUDE_LOG names a file that gets one JSON line for the start (argv, cwd, the
// CLAUDE_* variables), one per input line, and {"closed":"stdin"} when it closes its input.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::mutex out_lock;
std::mutex state_lock;
std::condition_variable changed;
std::deque<Json> messages;  // user messages not yet taken by the turn thread
bool input_done = false;
bool turn_running = false;
bool interrupted = false;  // an interrupt came while a turn ran or waited
bool turn_done = false;    // the turn of a "closein" message has ended
std::string session_id = "fake-session";
std::string reported_id;  // the session id the lines of the current turn carry
std::string model = "fake-model";

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

void log_line(const Json& entry) {
  const char* path = std::getenv("FAKE_CLAUDE_LOG");
  if (!path) return;
  std::lock_guard guard(out_lock);
  std::ofstream(path, std::ios::app) << entry.dump() << "\n";
}

void emit_raw(const std::string& line) {
  std::lock_guard guard(out_lock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void emit(const Json& value) {
  emit_raw(value.dump());
}

std::string text_of(const Json& message) {
  const Json& content = message["message"]["content"];
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  for (const Json& block : content) {
    if (block.value("type", "") == "text") out += block.value("text", "");
  }
  return out;
}

void echo(const Json& message) {
  emit(Json{{"type", "user"},
            {"message", message["message"]},
            {"session_id", reported_id},
            {"uuid", "echo-uuid"},
            {"timestamp", "2026-01-31T12:00:00.000Z"},
            {"isReplay", true}});
}

Json assistant(Json content, bool api_error = false) {
  Json line{{"type", "assistant"},
            {"message",
             {{"id", "msg_fake"}, {"model", model}, {"role", "assistant"}, {"content", content}}},
            {"session_id", session_id}};
  if (api_error) line["isApiErrorMessage"] = true;
  return line;
}

Json result(const std::string& subtype, bool is_error, Json extra = Json::object()) {
  Json line{{"type", "result"},
            {"subtype", subtype},
            {"is_error", is_error},
            {"session_id", session_id},
            {"stop_reason", "end_turn"},
            {"total_cost_usd", 0.5},
            {"usage", {{"input_tokens", 3}}},
            {"num_turns", 1}};
  for (auto& [key, value] : extra.items()) line[key] = value;
  return line;
}

Json text_block(const std::string& text) {
  return Json{{"type", "text"}, {"text", text}};
}

// Waits for an interrupt for up to `limit`; true when one came.
bool wait_for_interrupt(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_lock);
  bool got = changed.wait_for(lock, limit, [] { return interrupted || input_done; });
  bool was = interrupted;
  interrupted = false;
  return got && was;
}

bool mute_now() {
  const char* once = std::getenv("FAKE_CLAUDE_MUTE_ONCE");
  if (!once) return true;
  if (std::ifstream(once)) return false;
  std::ofstream(once) << "muted\n";
  return true;
}

void run_turn(const Json& message) {
  std::string text = text_of(message);
  auto has = [&](const char* word) { return text.find(word) != std::string::npos; };
  if (has("mute") && mute_now()) {
    std::unique_lock lock(state_lock);
    changed.wait(lock, [] { return input_done; });
    return;
  }
  reported_id = has("badid") ? "../escape" : session_id;
  // Like claude, every turn begins with an init line, as soon as the message is read.
  emit(
      Json{{"type", "system"}, {"subtype", "init"}, {"session_id", reported_id}, {"model", model}});
  if (has("slow")) {
    bool stopped = wait_for_interrupt(30s);
    echo(message);
    if (stopped) {
      emit(Json{{"type", "user"},
                {"message",
                 {{"role", "user"},
                  {"content", Json::array({text_block("[Request interrupted by user]")})}}},
                {"session_id", session_id}});
      emit(
          result("error_during_execution", true,
                 Json{{"terminal_reason", "aborted_streaming"}, {"errors", {"[ede_diagnostic]"}}}));
    } else {
      emit(assistant(Json::array({text_block("slow answer")})));
      emit(result("success", false));
    }
    return;
  }
  if (has("hold")) std::this_thread::sleep_for(300ms);
  if (has("ponder")) std::this_thread::sleep_for(4s);
  // Like claude, a message that is exactly its note of an interruption is not repeated.
  if (text != "[Request interrupted by user]") echo(message);
  if (has("crash")) {
    std::fflush(stdout);
    std::_Exit(3);
  }
  if (has("garbage")) {
    emit_raw("this is not json");
    emit_raw(std::string("{\"type\":\"assistant\",\"bad\":\"\xff\xfe\"}"));
    emit_raw("[1,2,3]");
    emit_raw("{\"type\":5}");
    emit_raw("{\"type\":\"assistant\",\"message\":\"not an object\"}");
  }
  if (has("ratelimit")) {
    emit(Json{{"type", "rate_limit_event"},
              {"rate_limit_info", {{"status", "rejected"}, {"rateLimitType", "five_hour"}}}});
    emit(result("error_during_execution", true, Json{{"result", "rate limit reached"}}));
    return;
  }
  if (has("apierror")) {
    emit(assistant(Json::array({text_block("API Error: 529 overloaded")}), true));
    emit(result("success", true, Json{{"result", "API Error: 529 overloaded"}}));
    return;
  }
  if (has("toolong")) {
    emit(result("success", true,
                Json{{"result", "Prompt is too long"}, {"terminal_reason", "prompt_too_long"}}));
    return;
  }
  if (has("tool")) {
    emit(assistant(Json::array({Json{{"type", "tool_use"},
                                     {"id", "toolu_1"},
                                     {"name", "Bash"},
                                     {"input", {{"command", "echo hi"}}}}})));
    emit(Json{{"type", "user"},
              {"message",
               {{"role", "user"},
                {"content", Json::array({Json{{"type", "tool_result"},
                                              {"tool_use_id", "toolu_1"},
                                              {"content", "hi"},
                                              {"is_error", false}}})}}},
              {"session_id", session_id}});
    emit(assistant(Json::array({text_block("ran it")})));
    emit(result("success", false));
    return;
  }
  if (has("stderr")) {
    std::fprintf(stderr, "Error: the fake failed\n  error: indented\nwarning: fine\n");
    std::fflush(stderr);
  }
  emit(assistant(Json::array({text_block("echo: " + text)})));
  emit(result("success", false));
}

void turns() {
  for (;;) {
    Json message;
    {
      std::unique_lock lock(state_lock);
      changed.wait(lock, [] { return !messages.empty() || input_done; });
      if (messages.empty()) return;
      message = std::move(messages.front());
      messages.pop_front();
      turn_running = true;
    }
    run_turn(message);
    std::lock_guard lock(state_lock);
    turn_running = false;
    if (text_of(message).find("closein") != std::string::npos) turn_done = true;
    changed.notify_all();
  }
}

void answer_control(const Json& line) {
  std::string id = line.value("request_id", "");
  const Json& request = line["request"];
  std::string subtype = request.value("subtype", "");
  if (subtype == "interrupt") {
    // Like claude, an interrupt with no turn to stop does nothing.
    std::lock_guard lock(state_lock);
    if (turn_running || !messages.empty()) interrupted = true;
    changed.notify_all();
  }
  std::string mode = env_or("FAKE_CLAUDE_CONTROL", "answer");
  if (mode == "never") return;
  Json response{{"subtype", mode == "error" ? "error" : "success"},
                {"request_id", mode == "other-id" ? "someone-else" : id}};
  if (subtype == "get_usage") {
    std::string usage = env_or("FAKE_CLAUDE_USAGE", "null");
    response["response"] = Json{{"rate_limits", Json::parse(usage)}};
  }
  if (subtype == "set_model") model = request.value("model", model);
  Json reply{{"type", "control_response"}, {"response", response}};
  if (mode.rfind("behind:", 0) == 0) {
    for (long i = 0, n = std::atol(mode.c_str() + 7); i < n; ++i) {
      emit(
          Json{{"type", "user"},
               {"message",
                {{"role", "user"},
                 {"content", Json::array({Json{{"type", "tool_result"},
                                               {"tool_use_id", "toolu_behind_" + std::to_string(i)},
                                               {"content", "x"}}})}}},
               {"session_id", session_id}});
    }
  }
  if (mode.rfind("late:", 0) == 0) {
    int ms = std::atoi(mode.c_str() + 5);
    std::thread([reply, ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      emit(reply);
    }).detach();
    return;
  }
  emit(reply);
}

[[noreturn]] void sleep_long() {
  std::this_thread::sleep_for(600s);
  std::_Exit(0);
}

int auth_status() {
  log_line(Json{{"auth", "status"}, {"pid", ::getpid()}});
  const std::string answer = env_or("FAKE_CLAUDE_AUTH", "{\"loggedIn\":true}");
  if (answer == "hang") sleep_long();
  std::cout << answer << std::endl;
  return std::atoi(env_or("FAKE_CLAUDE_AUTH_EXIT", "0").c_str());
}

int auth_login() {
  log_line(Json{{"auth", "login"}, {"pid", ::getpid()}});
  const std::string mode = env_or("FAKE_CLAUDE_LOGIN", "");
  if (mode == "silent") sleep_long();
  std::cout << "Open https://fake-claude.test/oauth?code=true to sign in" << std::endl;
  std::string code;
  std::getline(std::cin, code);
  log_line(Json{{"code", code}});
  if (mode == "stuck") sleep_long();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 3 && args[1] == "auth" && args[2] == "status") return auth_status();
  if (args.size() >= 3 && args[1] == "auth" && args[2] == "login") return auth_login();

  // The program by its name: where it was found is the PATH's business.
  Json logged_args = args;
  logged_args[0] = args[0].substr(args[0].rfind('/') + 1);
  Json start{{"argv", logged_args}};
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd)) start["cwd"] = cwd;
  Json env = Json::object();
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (entry.rfind("CLAUDE_", 0) == 0) {
      size_t eq = entry.find('=');
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  start["env"] = env;
  log_line(start);
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--session-id" || args[i] == "--resume") session_id = args[i + 1];
    if (args[i] == "--model") model = args[i + 1];
  }

  std::string at_start = env_or("FAKE_CLAUDE_AT_START", "");
  if (at_start.rfind("init", 0) == 0) {
    // Its init line before anything was written to it; then the rest of the mode, if any.
    emit(Json{
        {"type", "system"}, {"subtype", "init"}, {"session_id", session_id}, {"model", model}});
    at_start.erase(0, at_start.rfind("init+", 0) == 0 ? 5 : 4);
  }
  if (at_start == "closein" || at_start == "closeonwrite") {
    if (at_start == "closeonwrite") {
      // The whole first line is taken off the pipe and dropped: the writer is done with it
      // however slowly each side runs, and it is never acted on.
      char byte = 0;
      while (byte != '\n') {
        ssize_t n = ::read(0, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
      }
    }
    ::close(0);
    log_line(Json{{"closed", "stdin"}});
    for (;;) ::pause();
  }
  if (at_start.rfind("exit:", 0) == 0) {
    ::close(0);
    std::this_thread::sleep_for(100ms);
    return std::atoi(at_start.c_str() + 5);
  }

  std::thread worker(turns);
  std::string line;
  while (std::getline(std::cin, line)) {
    log_line(Json{{"stdin", line}});
    Json value = Json::parse(line, nullptr, false);
    if (!value.is_object()) continue;
    std::string type = value.value("type", "");
    if (type == "control_request") {
      answer_control(value);
    } else if (type == "user") {
      if (text_of(value).find("deaf") != std::string::npos) {
        // Reads nothing more, but leaves once its input is closed.
        struct pollfd input = {0, 0, 0};
        while (::poll(&input, 1, -1) >= 0 && !(input.revents & (POLLHUP | POLLERR))) {
        }
        std::_Exit(0);
      }
      bool close_input = text_of(value).find("closein") != std::string::npos;
      std::unique_lock lock(state_lock);
      messages.push_back(std::move(value));
      changed.notify_all();
      if (close_input) {
        // Once it has answered: no more input, but alive until a signal ends it.
        changed.wait(lock, [] { return turn_done; });
        ::close(0);
        log_line(Json{{"closed", "stdin"}});
        for (;;) ::pause();
      }
    }
  }
  {
    std::lock_guard lock(state_lock);
    input_done = true;
    changed.notify_all();
  }
  worker.join();
  return 0;
}
