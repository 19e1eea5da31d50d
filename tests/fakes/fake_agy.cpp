// A stand-in for the Antigravity program `agy`, for the tests of its driver: it speaks only
// the command lines and JSON lines that the driver relies on, and reaches nothing outside.
//
// FAKE_AGY_SCENARIO is a comma-separated list of words for the whole run:
//   start-up:  init-late (the id after 500 ms), no-init (never an id), exit-at-once (status 3),
//              bad-id=nul or bad-id=long (a new conversation's id holds a NUL, or is 200 KiB)
//   process:   ignore-sigterm, sleeping-child (a child of its own that sleeps; it logs the
//              SIGTERM it gets), think-ms=N (each turn thinks N ms before it answers)
//   account:   models-fail, models-hang, logged-out (until a login with the code "good-code"),
//              usage-fail (the usage answer exits 1), usage-hang (the usage command, which is
//              also the login, prints nothing and never ends), code-hang (the login never ends
//              once it has read its code)
// A file ".fake-agy" in agy's working directory adds its words (the same list) for that run
// alone, so that sessions of one daemon can each have their own agy.
// A message's own words choose how its turn goes: [think] [tool] [tool-error] [fail]
// [fail-object] [fail-none] [stderr] [garbage] [crash] [hang] [stop-reading] [close-input]
// (after the answer, agy reads no more or closes its input and lingers); without
// them the turn answers "heard: " and the message (what follows the last seed divider).
//
// FAKE_AGY_DIR, when set, gets a log "agy.log" of JSON lines: each start's pid, argv and
// working directory, every line read, a child's pid and its SIGTERM, a login code.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

std::set<std::string> g_words;
int g_think_ms = 0;
std::string g_bad_id;
std::string g_dir;

bool has(const std::string& word) {
  return g_words.count(word) > 0;
}

void add_words(const std::string& text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(", \n", start);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(start, end - start);
    if (word.rfind("think-ms=", 0) == 0) {
      g_think_ms = std::atoi(word.c_str() + 9);
    } else if (word.rfind("bad-id=", 0) == 0) {
      g_bad_id = word.substr(7);
    } else if (!word.empty()) {
      g_words.insert(word);
    }
    start = end + 1;
  }
}

void read_scenario() {
  const char* scenario = std::getenv("FAKE_AGY_SCENARIO");
  add_words(scenario ? scenario : "");
  std::ifstream own(".fake-agy");
  std::string line;
  while (std::getline(own, line)) add_words(line);
  if (const char* dir = std::getenv("FAKE_AGY_DIR")) g_dir = dir;
}

// One whole write per record, so that concurrent fakes never interleave within a line.
void log_record(const json& record) {
  if (g_dir.empty()) return;
  std::string line = record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  int fd = ::open((g_dir + "/agy.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) std::_Exit(9);  // the reader is gone
    done += static_cast<size_t>(n);
  }
}

void out(const json& line) {
  write_all(1, line.dump() + "\n");
}

void err(const std::string& line) {
  write_all(2, line + "\n");
}

void sleep_ms(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

[[noreturn]] void sleep_forever() {
  for (int i = 0; i < 600; ++i) sleep_ms(1000);
  std::_Exit(0);
}

std::string marker() {
  return g_dir + "/logged-in";
}

bool logged_in() {
  return !has("logged-out") || (!g_dir.empty() && ::access(marker().c_str(), F_OK) == 0);
}

int models() {
  if (has("models-hang")) sleep_forever();
  if (has("models-fail") || !logged_in()) {
    err("error: not signed in");
    return 1;
  }
  std::cout << "gemini-3-pro\ngemini-3-flash\n";
  return 0;
}

int usage() {
  if (has("usage-hang")) sleep_forever();
  if (!logged_in()) {
    std::cout << "Sign in to continue: https://fake-agy.test/auth?state=xyz\n" << std::flush;
    std::string code;
    std::getline(std::cin, code);
    log_record({{"code", code}});
    if (has("code-hang")) sleep_forever();
    if (code != "good-code") return 1;
    ::close(::open(marker().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    return 0;
  }
  std::cout << "Fetching usage\n" << std::flush;
  out({{"event", "progress"}});
  json buckets_a = json::array({
      {{"window", "5h"}, {"remaining_fraction", 0.25}, {"reset_time", 1767225600}},
      {{"window", "weekly"}, {"remaining_fraction", 0.9}, {"reset_time", "2026-01-05T00:00:00Z"}},
  });
  json buckets_b = json::array({
      {{"window", "weekly"}, {"remaining_fraction", 0.3}, {"reset_time", "2026-01-06T00:00:00Z"}},
      {{"window", "daily"}, {"remaining_fraction", 0}},
  });
  out({{"event", "command_result"},
       {"command",
        {{"data",
          {{"groups", json::array({{{"name", "a"}, {"buckets", buckets_a}},
                                   {{"name", "b"}, {"buckets", buckets_b}}})}}}}}});
  // Never read: only the first result counts.
  out({{"event", "command_result"},
       {"command",
        {{"data",
          {{"groups",
            json::array({{{"buckets",
                           json::array({{{"window", "5h"}, {"remaining_fraction", 0}}})}}})}}}}}});
  return has("usage-fail") ? 1 : 0;
}

// Made before the handler is installed: the handler itself only opens, writes and exits.
std::string g_term_record;
std::string g_log_path;

void on_child_term(int) {
  int fd = ::open(g_log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    [[maybe_unused]] ssize_t n = ::write(fd, g_term_record.data(), g_term_record.size());
    ::close(fd);
  }
  ::_exit(0);
}

void start_sleeping_child() {
  pid_t pid = ::fork();
  if (pid == 0) {
    g_log_path = g_dir.empty() ? "/dev/null" : g_dir + "/agy.log";
    g_term_record = json({{"child_sigterm", static_cast<long>(::getpid())}}).dump() + "\n";
    ::signal(SIGTERM, on_child_term);
    for (int i = 0; i < 600; ++i) ::sleep(1);
    ::_exit(0);
  }
  log_record({{"child", static_cast<long>(pid)}});
}

// One conversation in stream-JSON mode.
class Conversation {
 public:
  explicit Conversation(std::string id) : id_(std::move(id)) {}

  void init() { out({{"event", "init"}, {"conversation_id", id_}}); }

  void turn(const std::string& content) {
    std::string message = content;
    if (size_t divider = content.rfind("\n\n---\n\n"); divider != std::string::npos) {
      message = content.substr(divider + 7);
    }
    auto asks = [&](const char* word) { return message.find(word) != std::string::npos; };
    if (g_think_ms > 0) sleep_ms(g_think_ms);
    if (asks("[stderr]")) {
      err("Error: the quota is nearly used");
      err("warning: an error may come");
      // Standard error is read on a thread of its own: a pause lets its lines reach the log
      // within the turn, before the lines that follow on standard output.
      sleep_ms(200);
    }
    if (asks("[garbage]")) garbage();
    if (asks("[tool-error]")) {
      tool({{"step_type", "tool"},
            {"state", "ERROR"},
            {"tool_name", "run"},
            {"tool_info", {{"parameters", {{"cmd", "false"}}}, {"error", json::object()}}}});
    } else if (asks("[tool]")) {
      json info = {{"name", "read_file"}, {"parameters", {{"path", "a.txt"}}}};
      tool({{"step_type", "tool"}, {"state", "ACTIVE"}, {"tool_info", info}});
      info["output"] = "contents of a.txt";
      tool({{"step_type", "tool"}, {"state", "DONE"}, {"tool_info", info}}, false);
    }
    std::string reply = "heard: " + message;
    int64_t index = next_step_++;
    step({{"step_type", "agent_response"},
          {"step_index", index},
          {"state", "ACTIVE"},
          {"text_delta", reply.substr(0, reply.size() / 2)}});
    if (asks("[crash]")) std::_Exit(7);
    if (asks("[hang]")) sleep_forever();
    json last = {{"step_type", "agent_response"},
                 {"step_index", index},
                 {"state", "DONE"},
                 {"text_delta", reply.substr(reply.size() / 2)}};
    if (asks("[think]")) last["usage"] = {{"thinking_tokens", 12}};
    step(last);
    json result = {{"conversation_id", id_},
                   {"duration_seconds", 0.25},
                   {"usage", {{"input_tokens", content.size()}, {"output_tokens", reply.size()}}}};
    if (asks("[fail-object]")) {
      result["status"] = "ERROR";
      result["error"] = {{"code", 503}, {"message", "the service is unavailable"}};
    } else if (asks("[fail-none]")) {
      result["status"] = "ERROR";
    } else if (asks("[fail]")) {
      result["status"] = "ERROR";
      result["error"] = "rate limit exceeded; try again later";
    } else {
      result["status"] = "SUCCESS";
    }
    out({{"event", "result"}, {"result", result}});
    if (asks("[stop-reading]")) sleep_forever();
    if (asks("[close-input]")) {
      ::close(0);
      log_record({{"input_closed", true}});  // a test waits for this, not for the answer
      sleep_forever();
    }
  }

 private:
  void step(json update) {
    update["conversation_id"] = id_;
    out({{"event", "step_update"}, {"step_update", std::move(update)}});
  }

  void tool(json update, bool fresh = true) {
    if (fresh) tool_step_ = next_step_++;
    update["step_index"] = tool_step_;
    step(std::move(update));
  }

  void garbage() {
    write_all(1, "not json at all\n");
    write_all(1, "{\"event\":\"step_update\",\"step_update\":{\"text_delta\":\"\xff\xfe\"}}\n");
    write_all(1, "[1,2,3]\n\n");
    out({{"event", 5}});
    out({{"event", "mystery"}, {"conversation_id", "not-this"}});
    out({{"event", "step_update"}, {"step_update", {{"step_type", "plan"}}}});
    out({{"event", "step_update"}, {"step_update", "not an object"}});
  }

  std::string id_;
  int64_t next_step_ = 0;
  int64_t tool_step_ = 0;
};

std::string flag_value(const std::vector<std::string>& args, const std::string& flag) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return "";
}

bool streaming(const std::vector<std::string>& args) {
  return flag_value(args, "--input-format") == "stream-json" &&
         flag_value(args, "--output-format") == "stream-json" &&
         std::find(args.begin(), args.end(), "--print") != args.end();
}

int stream_json(const std::vector<std::string>& args) {
  if (has("ignore-sigterm")) ::signal(SIGTERM, SIG_IGN);
  if (has("sleeping-child")) start_sleeping_child();
  if (has("exit-at-once")) return 3;
  std::string id = flag_value(args, "--conversation");
  if (id.empty()) id = "conv-" + std::to_string(::getpid());
  if (g_bad_id == "nul") id += std::string(1, '\0') + "rest";
  if (g_bad_id == "long") id += std::string(200 * 1024, 'x');
  Conversation conversation(id);
  if (has("init-late")) sleep_ms(500);
  if (!has("no-init")) conversation.init();
  std::string line;
  while (std::getline(std::cin, line)) {
    log_record({{"read", line}});
    json parsed = json::parse(line, nullptr, false);
    if (!parsed.is_object() || parsed.value("event", "") != "user") continue;
    const json& message = parsed["message"];
    if (!message.is_object() || !message["content"].is_string()) continue;
    conversation.turn(message["content"].get<std::string>());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  read_scenario();
  std::vector<std::string> args(argv + 1, argv + argc);
  char cwd[4096] = "";
  if (!::getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  log_record({{"pid", static_cast<long>(::getpid())}, {"argv", args}, {"cwd", cwd}});
  if (args.size() == 1 && args[0] == "models") return models();
  if (args == std::vector<std::string>{"-p", "/usage", "--output-format", "stream-json"}) {
    return usage();
  }
  if (streaming(args)) return stream_json(args);
  err("fake agy: unknown command line");
  return 2;
}
