#include "core/providers/login.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/shared/channel.h"
#include "core/shared/deadline.h"
#include "core/shared/shutdown_notice.h"
#include "core/shared/text.h"

namespace parley {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

constexpr auto kFinishPoll = 250ms;
constexpr auto kSweepEvery = 1s;

// The logins waiting for their code, at most one per provider. Every operation takes the
// lock and none holds it while a command is stopped.
struct LoginRegistry {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<LoginAttempt>> attempts;
  // Incremented by every stop_all_logins, before the table is emptied: a start that sees
  // it change while registering stops its own command.
  std::atomic<uint64_t> shutdowns{0};
  std::once_flag sweeper_started;
};

LoginRegistry& registry() {
  static LoginRegistry r;
  return r;
}

std::atomic<uint64_t> next_attempt_id{1};

// What one start_login call and its command's two line callbacks share.
struct LoginOutput {
  std::mutex lock;  // a leaf lock
  std::vector<std::string> lines;
};

void login_output_line(LoginOutput& output, const Sender<std::string>& urls,
                       std::string_view line) {
  {
    std::lock_guard lock(output.lock);
    output.lines.emplace_back(line);
  }
  if (auto url = find_login_url(line)) urls.send(std::move(*url));
}

void login_exited(const std::string& provider, uint64_t id) {
  take_login(provider, id);
}

void stop_login(const std::shared_ptr<LoginAttempt>& attempt) {
  attempt->child->terminate_process(kLoginStopGrace);
}

void stop_in_order(std::map<std::string, std::shared_ptr<LoginAttempt>> attempts) {
  for (auto& [provider, attempt] : attempts) stop_login(attempt);
}

bool ends_url(char32_t c) {
  switch (c) {
    case '"':
    case '\'':
    case '<':
    case '>':
    case '(':
    case ')':
    case ']':
      return true;
    default:
      return is_white_space(c);
  }
}

}  // namespace

std::optional<std::string> find_login_url(std::string_view line) {
  size_t at = line.find("http://");
  if (at == std::string_view::npos) at = line.find("https://");
  if (at == std::string_view::npos) return std::nullopt;
  size_t end = at;
  while (end < line.size()) {
    size_t next = end;
    if (ends_url(decode_utf8(line, next))) break;
    end = next;
  }
  if (end - at <= 8) return std::nullopt;
  return std::string(line.substr(at, end - at));
}

std::shared_ptr<LoginAttempt> take_login(const std::string& provider, std::optional<uint64_t> id) {
  LoginRegistry& r = registry();
  std::lock_guard lock(r.lock);
  auto found = r.attempts.find(provider);
  if (found == r.attempts.end()) return nullptr;
  if (id && found->second->id != *id) return nullptr;
  auto attempt = std::move(found->second);
  r.attempts.erase(found);
  return attempt;
}

std::string start_login(const std::string& provider, std::vector<std::string> argv,
                        std::chrono::milliseconds wait) {
  LoginRegistry& r = registry();
  auto output = std::make_shared<LoginOutput>();
  auto [url_tx, url_rx] = make_channel<std::string>();
  uint64_t shutdowns_before = r.shutdowns.load();
  uint64_t id = next_attempt_id.fetch_add(1);
  std::string command = fmt::format("{}", fmt::join(argv, " "));
  if (shutdown_noticed()) return std::string(kLoginStoppedForShutdown);

  SpawnSpec spec;
  spec.argv = std::move(argv);
  // Each stream's callback holds its own sender: the channel closes once both streams
  // have ended, which tells the wait below that no URL can come any more.
  spec.on_stdout = [output, urls = url_tx](std::string_view line) {
    login_output_line(*output, urls, line);
  };
  spec.on_stderr = [output, urls = std::move(url_tx)](std::string_view line) {
    login_output_line(*output, urls, line);
  };
  spec.on_exit = [provider, id](int32_t) { login_exited(provider, id); };
  auto child = spawn_streaming(std::move(spec));
  if (!child) return "parley could not run " + command;

  auto attempt = std::make_shared<LoginAttempt>();
  attempt->child = std::move(*child);
  attempt->id = id;
  attempt->deadline = steady_clock::now() + kLoginLifetime;

  std::shared_ptr<LoginAttempt> replaced;
  {
    std::unique_lock lock(r.lock);
    if (r.shutdowns.load() != shutdowns_before || shutdown_noticed()) {
      lock.unlock();
      stop_login(attempt);
      return std::string(kLoginStoppedForShutdown);
    }
    replaced = std::exchange(r.attempts[provider], attempt);
  }
  try {
    std::call_once(r.sweeper_started, [] { std::thread(login_sweeper).detach(); });
  } catch (...) {
    // Without a sweeper an abandoned login lives until the next start or the shutdown;
    // the next registration tries again.
  }
  // An exit seen before the registration found nothing to remove.
  if (!attempt->child->is_running()) take_login(provider, id);
  if (replaced) {
    stop_login(replaced);
    replaced.reset();
  }

  // The daemon's shutdown does not wait out the rest of the wait: the login is stopped at once.
  auto url = recv_until_shutdown(url_rx, deadline_after(wait));
  if (!url && shutdown_noticed()) {
    take_login(provider, id);
    stop_login(attempt);
    return std::string(kLoginStoppedForShutdown);
  }
  std::string printed;
  {
    std::lock_guard lock(output->lock);
    printed = fmt::format("{}", fmt::join(output->lines, "\n"));
  }
  if (url) return *url;
  take_login(provider, id);
  stop_login(attempt);
  std::string answer =
      printed + "\n\nparley could not drive this login. Run it yourself: " + command;
  return std::string(trim_white_space(answer));
}

void finish_login(const std::string& provider, std::string_view code,
                  std::chrono::milliseconds wait) {
  auto attempt = take_login(provider, std::nullopt);
  if (!attempt) return;
  std::string_view trimmed = trim_white_space(code);
  if (!trimmed.empty()) attempt->child->write_line(trimmed);
  auto deadline = deadline_after(wait);
  while (steady_clock::now() < deadline && attempt->child->is_running() && !shutdown_noticed()) {
    std::this_thread::sleep_for(kFinishPoll);
  }
  stop_login(attempt);
}

void stop_all_logins() {
  LoginRegistry& r = registry();
  r.shutdowns.fetch_add(1);
  std::map<std::string, std::shared_ptr<LoginAttempt>> all;
  {
    std::lock_guard lock(r.lock);
    all.swap(r.attempts);
  }
  stop_in_order(std::move(all));
}

void sweep_logins(steady_clock::time_point now) {
  LoginRegistry& r = registry();
  std::map<std::string, std::shared_ptr<LoginAttempt>> done;
  {
    std::lock_guard lock(r.lock);
    for (auto it = r.attempts.begin(); it != r.attempts.end();) {
      if (it->second->deadline <= now || !it->second->child->is_running()) {
        done.insert(r.attempts.extract(it++));
      } else {
        ++it;
      }
    }
  }
  stop_in_order(std::move(done));
}

void login_sweeper() {
  for (;;) {
    std::this_thread::sleep_for(kSweepEvery);
    try {
      sweep_logins(steady_clock::now());
    } catch (...) {
      // Nothing here throws but allocation; the next sweep tries again.
    }
  }
}

}  // namespace parley
