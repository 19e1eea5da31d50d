// A `claude` that prints without end: for the paths of an agent whose output is more than the
// daemon should take as it comes. It speaks claude's stream JSON far enough to be driven (an
// init line, the repetition of each message), then answers every message with
// FAKE_FLOOD_EVENTS small text lines (default 100000; 0: without end) written as fast as its
// output takes them (or FAKE_FLOOD_RATE lines a second, when set), and a result. A message holding
// "stderr" gets the lines on standard error instead, each beginning "error"; one holding "deep"
// gets one text and a result whose usage is nested 127 levels deep (as deep as a line may be read).
// An interrupt ends the flood as claude ends an interrupted turn; the end of its input ends the
// program at once, wherever the flood is, as an agent that leaves when its input closes. With
// FAKE_FLOOD_LAST_WORDS set, the end of its input instead stops the flood and the program
// writes one more text event, those words, before it leaves: an agent whose output is written
// synchronously, which can leave only once what it writes is read.
// FAKE_FLOOD_PID names a file that gets its process id when it runs as the agent (with
// --input-format), not when the daemon asks it something else (its login status, say).
//
// Linked into a directory as `claude`, it is found on the PATH of the daemon's login shell.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

using Json = nlohmann::json;

namespace {

std::mutex out_lock;  // held for a whole line: lines never interleave
std::atomic<bool> interrupted{false};
std::atomic<bool> leaving{false};  // the input has ended: write no more of the flood
std::string session_id = "flood-session";

void emit(const Json& value) {
  std::lock_guard guard(out_lock);
  std::string line = value.dump();
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
}

void flush() {
  std::lock_guard guard(out_lock);
  std::fflush(stdout);
}

Json result(const std::string& subtype) {
  return Json{{"type", "result"},         {"subtype", subtype},     {"is_error", false},
              {"session_id", session_id}, {"stop_reason", nullptr}, {"num_turns", 1}};
}

void flood_stderr(long count) {
  for (long i = 0; count == 0 || i < count; ++i) {
    if (interrupted.load()) break;
    std::fprintf(stderr, "error: line %ld of a flood on standard error\n", i);
  }
  std::fflush(stderr);
  emit(result("success"));
  flush();
}

void answer_deep() {
  emit(Json{
      {"type", "assistant"},
      {"message",
       {{"content", Json::array({{{"type", "text"}, {"text", "deep"}}})}, {"role", "assistant"}}},
      {"session_id", session_id}});
  Json usage = Json::object();
  for (int depth = 1; depth < 127; ++depth) usage = Json{{"in", std::move(usage)}};
  Json line = result("success");
  line["usage"] = std::move(usage);
  emit(line);
  flush();
}

long lines_per_second = 0;  // 0: as fast as the output takes them

void flood(long count) {
  // One line prepared once; only the number changes.
  const std::string head = R"({"type":"assistant","message":{"content":[{"type":"text","text":"t)";
  const std::string tail = R"("}],"role":"assistant"},"session_id":")" + session_id + "\"}\n";
  std::string line;
  auto began = std::chrono::steady_clock::now();
  for (long i = 0; count == 0 || i < count; ++i) {
    if (leaving.load()) return;
    if (interrupted.load()) {
      emit(result("error_during_execution"));
      flush();
      return;
    }
    if (lines_per_second > 0 && i % 100 == 0) {
      flush();
      std::this_thread::sleep_until(began +
                                    std::chrono::microseconds(i * 1000000 / lines_per_second));
    }
    line = head;
    line += std::to_string(i);
    line += tail;
    std::lock_guard guard(out_lock);
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  emit(result("success"));
  flush();
}

std::mutex queue_lock;
std::condition_variable queued;
std::deque<Json> inbox;  // messages to repeat and answer, in order

void answer_turns(long count) {
  for (;;) {
    Json message;
    {
      std::unique_lock lock(queue_lock);
      queued.wait(lock, [] { return !inbox.empty(); });
      message = std::move(inbox.front());
      inbox.pop_front();
    }
    emit(Json{{"type", "user"},
              {"message", message["message"]},
              {"session_id", session_id},
              {"isReplay", true}});
    flush();
    interrupted = false;
    std::string text = message["message"].dump();
    if (text.find("deep") != std::string::npos) {
      answer_deep();
    } else if (text.find("stderr") != std::string::npos) {
      flood_stderr(count);
    } else {
      flood(count);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool agent = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--input-format") agent = true;
    if (i + 1 < argc && (arg == "--session-id" || arg == "--resume")) session_id = argv[i + 1];
  }
  const char* pid_file = std::getenv("FAKE_FLOOD_PID");
  if (agent && pid_file) std::ofstream(pid_file) << ::getpid() << "\n";
  const char* wanted = std::getenv("FAKE_FLOOD_EVENTS");
  long count = wanted ? std::atol(wanted) : 100000;
  if (const char* rate = std::getenv("FAKE_FLOOD_RATE")) lines_per_second = std::atol(rate);
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);

  emit(Json{{"type", "system"}, {"subtype", "init"}, {"session_id", session_id}});
  flush();
  std::thread(answer_turns, count).detach();
  // This thread only reads, and straight from the descriptor (a stream read would first flush
  // the output, waiting for the flood's lock), so that the end of the input is seen however
  // full the output is.
  std::string pending;
  char chunk[4096];
  for (;;) {
    size_t nl = pending.find('\n');
    if (nl == std::string::npos) {
      ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n <= 0) break;
      pending.append(chunk, static_cast<size_t>(n));
      continue;
    }
    std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    Json value = Json::parse(line, nullptr, false);
    if (!value.is_object()) continue;
    std::string type = value.value("type", "");
    if (type == "control_request") {
      if (value["request"].value("subtype", "") == "interrupt") interrupted = true;
      Json answer{
          {"type", "control_response"},
          {"response", {{"subtype", "success"}, {"request_id", value.value("request_id", "")}}}};
      std::thread([answer] {
        emit(answer);
        flush();
      }).detach();
    } else if (type == "user") {
      std::lock_guard lock(queue_lock);
      inbox.push_back(std::move(value));
      queued.notify_all();
    }
  }
  if (const char* words = std::getenv("FAKE_FLOOD_LAST_WORDS")) {
    // Waits, as the flood does, until the output takes the line.
    leaving = true;
    emit(Json{
        {"type", "assistant"},
        {"message",
         {{"content", Json::array({{{"type", "text"}, {"text", words}}})}, {"role", "assistant"}}},
        {"session_id", session_id}});
    flush();
  }
  // The input is gone: leave at once, as an agent does, whatever is still being written.
  std::_Exit(0);
}
