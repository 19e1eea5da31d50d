// A small stand-in for `codex app-server --stdio`, for the paths the real one cannot be made to
// take: it speaks JSON-RPC lines on its standard streams and behaves as the words of
// FAKE_CODEX_SCENARIO (comma-separated) ask. Every line it reads is appended to the file
// FAKE_CODEX_LOG as "< LINE", after one "start ARGS CODEX_HOME=DIR" line per process; each turn
// it begins is logged as "began TURN" once its "turn/started" is written.
//
// Scenario words:
//   init-fail, init-hang, init-crash  "initialize" answers an error, never, or exits with 7
//   stderr          writes to its standard error before and after each answer
//   bad-lines       writes lines that are no JSON-RPC message before answering "initialize"
//   server-requests sends requests with a string, a number and a null id after "initialize"
//   hang            answers "initialize" and nothing after it, and ignores the end of input
//   thread-no-id    "thread/start" answers a thread without an id
//   resume-fails, resume-no-id   "thread/resume" answers an error, or a thread without an id
//   skills-broken-once           the first "skills/list" answers an enabled skill without a name
//   steer-refused   "turn/steer" answers an error
//   limits-notify   announces its rate limits right after "initialize"
//   limits-read     "account/rateLimits/read" answers windows (else an error)
//   login           "account/login/start" answers URLs and reports the login complete soon after
//   inject-fails    "thread/inject_items" answers an error
//   thread-bad-id, resume-bad-id, turn-bad-id   thread and turn ids that hold a '/' or begin
//                   with '-' ("thread/start", "thread/resume", every turn)
// Message texts of "turn/start": "RUN: CMD" runs a command item, "SLOW" ends the turn only
// after FAKE_CODEX_SLOW_MS (default 3000) or an interrupt, "CRASH" exits with 9 soon after the turn
// started, "OVERFLOW" fails the turn with a context-window error, "HANG" is never answered, "FOLD"
// is answered with the turn id of the turn before, "LATE" runs on through an interrupt and ends
// (answered "LATE answer to TEXT") only when the next "turn/start" comes, just before that is
// answered, "DEAF" starts a turn and then never reads its input again (and still runs),
// "FLOOD" sends FAKE_CODEX_FLOOD (default 3000) reasoning starts and goes on running; any other
// text is answered "echo: TEXT". A text holding "STRAY" has a "turn/started" naming another turn
// sent right after its own (by a number when the text holds "NUMBER", else by the text id of a
// turn that is not this one), then a reasoning start of its own turn, and then runs as its
// other words ask ("SLOW STRAY" holds the turn after the stray notice). A text holding "THINK"
// has a reasoning start of its own turn right after its "turn/started" (what the text holds
// else then runs as it asks), and one holding "NOID" has its turn end with a "turn/completed"
// that names no turn.
// FAKE_CODEX_DELAY ("METHOD=MS,...") answers each request of those methods only after MS ms
// (reading on meanwhile).
// "account/read" reports an account exactly when CODEX_HOME/auth.json can be read (or after a
// login). "test/respond" answers with the members of its params' "response", after its "delay_ms".
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

using Json = nlohmann::json;

namespace {

std::set<std::string> scenario;
std::mutex out_lock;
std::mutex state_lock;
std::string active_turn;             // under state_lock
std::set<std::string> unnamed_ends;  // turns whose "turn/completed" names none, under state_lock
std::atomic<int> counter{0};
std::atomic<bool> logged_in{false};
int skills_lists = 0;
std::map<std::string, int> delays;  // method -> ms
// The turn that runs on through an interrupt, under state_lock.
std::string late_thread, late_turn, late_text;
std::atomic<bool> deaf{false};

bool has(const std::string& word) {
  return scenario.count(word) > 0;
}

void log_line(const std::string& text) {
  const char* path = std::getenv("FAKE_CODEX_LOG");
  if (!path || !*path) return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  std::string line = text + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void say(const std::string& line) {
  std::lock_guard lock(out_lock);
  std::cout << line << '\n' << std::flush;
  if (has("stderr")) std::cerr << "fake codex: warning after " << line.size() << " bytes\n";
}

void send(const Json& message) {
  say(message.dump());
}

void result(const Json& id, Json value) {
  send(Json{{"id", id}, {"result", std::move(value)}});
}

void error(const Json& id, const std::string& message) {
  send(Json{{"id", id}, {"error", {{"code", -32600}, {"message", message}}}});
}

void notify(const std::string& method, Json params) {
  send(Json{{"method", method}, {"params", std::move(params)}});
}

std::string next_id(const char* prefix) {
  return std::string(prefix) + "-" + std::to_string(++counter);
}

std::string turn_id() {
  return has("turn-bad-id") ? next_id("-bad/turn") : next_id("turn");
}

void item(const std::string& thread, const std::string& turn, bool started, Json body) {
  notify(started ? "item/started" : "item/completed",
         Json{{"threadId", thread}, {"turnId", turn}, {"item", std::move(body)}});
}

void complete_turn(const std::string& thread, const std::string& turn, const std::string& status,
                   Json error = nullptr) {
  bool named;
  {
    std::lock_guard lock(state_lock);
    if (active_turn != turn) return;  // already ended (interrupted)
    active_turn.clear();
    named = unnamed_ends.erase(turn) == 0;
  }
  Json body = {{"status", status}, {"durationMs", 5}};
  if (named) body["id"] = turn;
  if (!error.is_null()) body["error"] = std::move(error);
  notify("turn/completed", Json{{"threadId", thread}, {"turn", std::move(body)}});
}

void begin_turn(const std::string& thread, const std::string& turn) {
  {
    std::lock_guard lock(state_lock);
    active_turn = turn;
  }
  notify("turn/started",
         Json{{"threadId", thread}, {"turn", {{"id", turn}, {"status", "inProgress"}}}});
  log_line("began " + turn);
}

void answer_message(const std::string& thread, const std::string& turn, const std::string& text) {
  std::string mid = next_id("msg");
  item(thread, turn, true, {{"type", "reasoning"}, {"id", next_id("rs")}});
  item(thread, turn, false,
       {{"type", "agentMessage"}, {"id", mid}, {"text", "echo: " + text}, {"phase", "final"}});
  notify("thread/tokenUsage/updated", Json{{"threadId", thread},
                                           {"turnId", turn},
                                           {"tokenUsage", {{"total", {{"totalTokens", 7}}}}}});
}

void run_turn(const std::string& thread, const std::string& turn, const std::string& text) {
  if (text.find("NOID") != std::string::npos) {
    std::lock_guard lock(state_lock);
    unnamed_ends.insert(turn);
  }
  const bool stray = text.find("STRAY") != std::string::npos;
  if (stray) {
    Json other = text.find("NUMBER") != std::string::npos ? Json(7) : Json(next_id("turn"));
    notify("turn/started", Json{{"threadId", thread},
                                {"turn", {{"id", std::move(other)}, {"status", "inProgress"}}}});
  }
  if (stray || text.find("THINK") != std::string::npos) {
    item(thread, turn, true, {{"type", "reasoning"}, {"id", next_id("rs")}});
  }
  if (text.rfind("RUN: ", 0) == 0) {
    std::string cid = next_id("call");
    item(thread, turn, true,
         {{"type", "commandExecution"},
          {"id", cid},
          {"command", text.substr(5)},
          {"status", "inProgress"}});
    item(thread, turn, false,
         {{"type", "commandExecution"},
          {"id", cid},
          {"command", text.substr(5)},
          {"status", "completed"},
          {"aggregatedOutput", "ran " + text.substr(5) + "\n"},
          {"exitCode", 0}});
    answer_message(thread, turn, text);
    complete_turn(thread, turn, "completed");
  } else if (text.find("CRASH") != std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::_Exit(9);
  } else if (text.find("OVERFLOW") != std::string::npos) {
    Json info = {{"message", "Codex ran out of room in the model's context window."},
                 {"codexErrorInfo", "contextWindowExceeded"}};
    notify("error",
           Json{{"threadId", thread}, {"turnId", turn}, {"error", info}, {"willRetry", false}});
    complete_turn(thread, turn, "failed", info);
  } else if (text.find("LATE") != std::string::npos) {
    std::lock_guard lock(state_lock);
    late_thread = thread;
    late_turn = turn;
    late_text = text;
  } else if (text.find("DEAF") != std::string::npos) {
    deaf = true;
  } else if (text.find("FLOOD") != std::string::npos) {
    const char* count = std::getenv("FAKE_CODEX_FLOOD");
    int n = count ? std::atoi(count) : 3000;
    std::thread([thread, turn, n] {
      for (int i = 0; i < n; ++i)
        item(thread, turn, true, {{"type", "reasoning"}, {"id", next_id("rs")}});
    }).detach();
  } else if (text.find("SLOW") != std::string::npos) {
    const char* ms = std::getenv("FAKE_CODEX_SLOW_MS");
    int wait = ms ? std::atoi(ms) : 3000;
    std::thread([thread, turn, text, wait] {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
      {
        std::lock_guard lock(state_lock);
        if (active_turn != turn) return;
      }
      answer_message(thread, turn, text);
      complete_turn(thread, turn, "completed");
    }).detach();
  } else {
    answer_message(thread, turn, text);
    complete_turn(thread, turn, "completed");
  }
}

std::string input_text(const Json& params) {
  std::string text;
  for (const Json& piece : params.value("input", Json::array())) {
    if (piece.is_object() && piece.value("type", "") == "text") text += piece.value("text", "");
  }
  return text;
}

bool credentials_readable() {
  const char* home = std::getenv("CODEX_HOME");
  if (!home) return false;
  std::string path = std::string(home) + "/auth.json";
  return ::access(path.c_str(), R_OK) == 0;
}

void handle(const Json& message) {
  if (!message.is_object() || !message.contains("method")) return;  // replies to our requests
  const Json id = message.value("id", Json());
  const std::string method = message.value("method", "");
  const Json params = message.value("params", Json::object());

  if (method == "initialize") {
    if (has("init-crash")) std::_Exit(7);
    if (has("init-hang")) return;
    if (has("init-fail")) return error(id, "not today");
    if (has("bad-lines")) {
      for (const char* bad :
           {"not json", "[1,2]", "{}", "\"text\"", "{\"id\":\"1\",\"result\":{}}",
            "{\"id\":99999,\"result\":{}}", "{\"id\":null}", "{\"method\":\"x/ping\"}",
            "{\"id\":1.5,\"result\":{}}", "\xff\xfe{\"id\":1}"}) {
        say(bad);
      }
    }
    result(id, {{"userAgent", "fake-codex/0"}});
    if (has("limits-notify")) {
      notify(
          "account/rateLimits/updated",
          {{"rateLimits",
            {{"primary", {{"usedPercent", 50}, {"windowDurationMins", 300}}},
             {"secondary",
              {{"usedPercent", 10}, {"windowDurationMins", 10080}, {"resetsAt", 1767225600}}}}}});
    }
    if (has("server-requests")) {
      send({{"id", "s-1"}, {"method", "item/commandExecution/requestApproval"}, {"params", {}}});
      send({{"id", 42}, {"method", "item/fileChange/requestApproval"}});
      send({{"id", nullptr}, {"method", "account/chatgptAuthTokens/refresh"}});
    }
    return;
  }
  if (has("hang")) return;
  if (method == "account/read") {
    bool in = logged_in || credentials_readable();
    return result(id, {{"account", in ? Json{{"type", "apiKey"}} : Json()}});
  }
  if (method == "account/login/start") {
    if (!has("login")) return error(id, "login is not available");
    result(id, {{"authUrl", "https://auth.example.test/authorize?x=1"},
                {"verificationUrl", "https://auth.example.test/device"}});
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      logged_in = true;
      notify("account/login/completed", {{"success", true}});
    }).detach();
    return;
  }
  if (method == "account/rateLimits/read") {
    if (!has("limits-read"))
      return error(id, "chatgpt authentication required to read rate limits");
    return result(
        id, {{"rateLimits",
              {{"primary",
                {{"usedPercent", 12.345},
                 {"windowDurationMins", 300},
                 {"resetsAt", "2026-01-31T12:00:00Z"}}},
               {"secondary", nullptr}}},
             {"rateLimitsByLimitId",
              {{"other", {{"secondary", {{"usedPercent", 80}, {"windowDurationMins", 10080}}}}}}}});
  }
  if (method == "thread/start") {
    if (has("thread-no-id")) return result(id, {{"thread", Json::object()}});
    if (has("thread-bad-id")) return result(id, {{"thread", {{"id", "../" + next_id("thread")}}}});
    return result(id, {{"thread", {{"id", next_id("thread")}}}});
  }
  if (method == "thread/resume") {
    if (has("resume-fails")) return error(id, "no rollout found");
    if (has("resume-no-id")) return result(id, {{"thread", Json::object()}});
    if (has("resume-bad-id")) return result(id, {{"thread", {{"id", "-" + next_id("thread")}}}});
    return result(id, {{"thread", {{"id", params.value("threadId", "")}}}});
  }
  if (method == "skills/list") {
    int call;
    {
      std::lock_guard lock(state_lock);
      call = ++skills_lists;
    }
    if (has("skills-broken-once") && call == 1) {
      return result(id, {{"data", {{{"skills", {{{"enabled", true}}}}}}}});
    }
    return result(id, {{"data",
                        {{{"cwd", params["cwds"][0]},
                          {"skills",
                           {{{"name", "alpha"}, {"enabled", true}},
                            {{"name", "beta"}, {"enabled", false}},
                            "not a skill"}}}}}});
  }
  if (method == "skills/config/write") return result(id, {{"effectiveEnabled", false}});
  if (method == "thread/inject_items") {
    if (has("inject-fails")) return error(id, "cannot inject");
    return result(id, Json::object());
  }
  if (method == "turn/start") {
    std::string text = input_text(params);
    if (text.find("HANG") != std::string::npos) return;
    std::string thread = params.value("threadId", "");
    static std::string last_turn;
    if (text.find("FOLD") != std::string::npos) {  // taken into the turn before
      return result(id, {{"turn", {{"id", last_turn}, {"status", "inProgress"}}}});
    }
    std::string late, late_for, late_said;
    {
      std::lock_guard lock(state_lock);
      if (late_thread == thread) {
        std::swap(late, late_turn);
        late_for = late_thread;
        late_said = late_text;
        late_thread.clear();
        if (active_turn == late) active_turn.clear();
      }
    }
    if (!late.empty()) {  // the turn left running ends now, just before this one is answered
      item(late_for, late, false,
           {{"type", "agentMessage"},
            {"id", next_id("msg")},
            {"text", "LATE answer to " + late_said}});
      notify("turn/completed",
             Json{{"threadId", late_for},
                  {"turn", {{"id", late}, {"status", "completed"}, {"durationMs", 9}}}});
    }
    std::string turn = last_turn = turn_id();
    result(id, {{"turn", {{"id", turn}, {"status", "inProgress"}}}});
    begin_turn(thread, turn);
    run_turn(thread, turn, text);
    return;
  }
  if (method == "turn/steer") {
    std::string expected = params.value("expectedTurnId", "");
    bool running;
    {
      std::lock_guard lock(state_lock);
      running = !active_turn.empty() && active_turn == expected;
    }
    if (has("steer-refused") || !running) return error(id, "no active turn to steer");
    return result(id, {{"turnId", expected}});
  }
  if (method == "turn/interrupt") {
    result(id, Json::object());
    {
      std::lock_guard lock(state_lock);
      if (params.value("turnId", "") == late_turn) return;  // runs on regardless
    }
    complete_turn(params.value("threadId", ""), params.value("turnId", ""), "interrupted");
    return;
  }
  if (method == "thread/compact/start") {
    std::string thread = params.value("threadId", "");
    std::string turn = turn_id();
    result(id, Json::object());
    begin_turn(thread, turn);
    std::string cid = next_id("compaction");
    item(thread, turn, true, {{"type", "contextCompaction"}, {"id", cid}});
    item(thread, turn, false, {{"type", "contextCompaction"}, {"id", cid}});
    complete_turn(thread, turn, "completed");
    return;
  }
  if (method == "test/respond") {  // answers with the given members, after the given delay
    Json response = params.value("response", Json::object());
    int delay = params.value("delay_ms", 0);
    std::thread([id, response, delay]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      response["id"] = id;
      send(response);
    }).detach();
    return;
  }
  if (!id.is_null()) error(id, "unknown method " + method);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* words = std::getenv("FAKE_CODEX_SCENARIO")) {
    std::stringstream in(words);
    for (std::string word; std::getline(in, word, ',');) {
      if (!word.empty()) scenario.insert(word);
    }
  }
  if (const char* words = std::getenv("FAKE_CODEX_DELAY")) {
    std::stringstream in(words);
    for (std::string word; std::getline(in, word, ',');) {
      size_t eq = word.find('=');
      if (eq != std::string::npos) delays[word.substr(0, eq)] = std::atoi(word.c_str() + eq + 1);
    }
  }
  std::string start = "start";
  for (int i = 1; i < argc; ++i) start += std::string(" ") + argv[i];
  const char* home = std::getenv("CODEX_HOME");
  log_line(start + " CODEX_HOME=" + (home ? home : ""));
  if (has("stderr")) std::cerr << "fake codex: starting with a warning on standard error\n";

  for (std::string line; std::getline(std::cin, line);) {
    log_line("< " + line);
    Json message = Json::parse(line, nullptr, false);
    if (message.is_discarded()) continue;
    auto delay = message.is_object() ? delays.find(message.value("method", "")) : delays.end();
    if (delay != delays.end()) {
      std::thread([message, ms = delay->second] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        handle(message);
      }).detach();
    } else {
      handle(message);
    }
    while (deaf) ::pause();  // reads nothing more; only a signal ends it
  }
  if (has("hang")) {
    for (;;) ::pause();  // only a signal ends it
  }
  std::lock_guard lock(out_lock);
  std::_Exit(0);
}
