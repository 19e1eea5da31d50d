#include "core/providers/codex_app_server/app_server_table.h"

#include <condition_variable>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/shared/shutdown_notice.h"

namespace parley {
namespace {

// One start of an app-server under a launch key, shared by everyone who asks for that key
// while it runs: a thread of its own launches it; the askers wait for its result on the
// table's condition (which releases the table lock), each within its own bounds, and all take
// the same answer. A shutdown meanwhile cancels it: its child is stopped at once, and nothing
// is registered. Under the table lock.
struct AppServerStart {
  size_t waiting = 0;  // askers waiting now; a use is counted for each when the start succeeds
  bool cancelled = false;
  std::shared_ptr<ProcessHandle> child;  // once spawned, for a shutdown meanwhile
  std::optional<std::expected<std::shared_ptr<AppServer>, std::string>> result;
};

// The table of live app-servers and of the starts in progress, under one lock. Never
// destroyed: detached threads may still reach it while the process exits.
struct LiveTable {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<AppServer>> entries;        // walked in key order
  std::map<std::string, std::shared_ptr<AppServerStart>> starting;  // at most one per key
  std::condition_variable started;                                  // a start has its result
};

LiveTable& live_app_servers() {
  static LiveTable* table = new LiveTable;
  return *table;
}

// How often a wait that a stop may cut short looks at its halt flag.
constexpr auto kHaltPoll = std::chrono::milliseconds(20);

std::string key_of(const std::vector<std::string>& args) {
  std::string key;
  for (const std::string& word : args) {
    if (!key.empty()) key += ' ';
    key += word;
  }
  return key;
}

// The entry under `key` when it is up. Under the table lock.
std::shared_ptr<AppServer> live_entry(LiveTable& table, const std::string& key) {
  auto it = table.entries.find(key);
  if (it != table.entries.end() && it->second->up()) return it->second;
  return nullptr;
}

// Stops the app-servers at the same time: each may take up to three graces.
void stop_all(std::vector<std::shared_ptr<AppServer>> apps, StopQuiet quiet) {
  std::vector<std::thread> stoppers;
  for (auto& app : apps) {
    try {
      stoppers.emplace_back([app, quiet] { stop_app_server(*app, quiet); });
    } catch (...) {
      stop_app_server(*app, quiet);  // no thread to be had: stop it here
    }
  }
  for (std::thread& t : stoppers) t.join();
}

// The launch, told of a shutdown meanwhile under the table lock.
Launched launch_for(LiveTable& table, AppServerStart& start, const std::vector<std::string>& args) {
  LaunchWatch watch;
  watch.cancelled = [&] {
    std::lock_guard lock(table.lock);
    return start.cancelled;
  };
  watch.spawned = [&](const std::shared_ptr<ProcessHandle>& child) {
    std::lock_guard lock(table.lock);
    start.child = child;
    return start.cancelled;
  };
  return launch_app_server(args, watch);
}

// The body of a start: its result registered (unless cancelled) and handed to its askers,
// each of whom gets a use counted; then a failed child stopped, with nobody waiting for that.
void run_start(const std::string& key, std::vector<std::string> args,
               std::shared_ptr<AppServerStart> start) {
  LiveTable& table = live_app_servers();
  Launched launched{std::unexpected(std::string("could not start codex app-server")), nullptr};
  try {
    launched = launch_for(table, *start, args);
  } catch (const std::exception& e) {
    launched.outcome =
        std::unexpected(fmt::format("could not start codex app-server: {}", e.what()));
  } catch (...) {
    // The askers are answered all the same, with the default failure.
  }
  std::shared_ptr<AppServer> replaced;  // a dead one; dropped outside the lock
  {
    std::lock_guard lock(table.lock);
    if (start->cancelled) {
      if (launched.outcome) launched.to_stop = *launched.outcome;
      launched.outcome = std::unexpected(std::string(kStoppedWhileStarting));
    }
    if (launched.outcome) {
      const std::shared_ptr<AppServer>& app = *launched.outcome;
      app->uses.fetch_add(start->waiting);
      replaced = std::exchange(table.entries[key], app);
    }
    start->result = launched.outcome;
    start->child.reset();
    if (auto it = table.starting.find(key); it != table.starting.end() && it->second == start) {
      table.starting.erase(it);
    }
  }
  table.started.notify_all();
  if (launched.to_stop) stop_app_server(*launched.to_stop);
}

}  // namespace

std::expected<AppServerUse, std::string> start_app_server(const std::vector<std::string>& args,
                                                          const StartBounds& bounds) {
  LiveTable& table = live_app_servers();
  const std::string key = key_of(args);
  std::unique_lock lock(table.lock);
  if (auto live = live_entry(table, key)) return AppServerUse::count(std::move(live));
  std::shared_ptr<AppServerStart> start;
  if (auto found = table.starting.find(key); found != table.starting.end()) {
    start = found->second;
    ++start->waiting;
  } else {
    start = std::make_shared<AppServerStart>();
    table.starting.emplace(key, start);
    ++start->waiting;
    try {
      std::thread(run_start, key, args, start).detach();
    } catch (...) {
      // No thread to be had: this asker runs the start itself.
      lock.unlock();
      run_start(key, args, start);
      lock.lock();
    }
  }
  while (!start->result) {
    const auto now = std::chrono::steady_clock::now();
    const bool halted = bounds.halt && bounds.halt->load();
    if (halted || now >= bounds.deadline) {
      --start->waiting;
      if (halted) return std::unexpected(given_up_text("the start of codex app-server"));
      return std::unexpected(std::string("codex app-server did not start in time"));
    }
    if (bounds.halt) {
      table.started.wait_until(lock, std::min(bounds.deadline, now + kHaltPoll));
    } else if (bounds.deadline == std::chrono::steady_clock::time_point::max()) {
      table.started.wait(lock);
    } else {
      table.started.wait_until(lock, bounds.deadline);
    }
  }
  // Counted for this asker when the start succeeded.
  if (!*start->result) return std::unexpected(start->result->error());
  return AppServerUse::adopt(**start->result);
}

AppServerUse find_live_app_server() {
  LiveTable& table = live_app_servers();
  std::lock_guard lock(table.lock);
  for (auto& [key, app] : table.entries) {
    if (app->up()) return AppServerUse::count(app);
  }
  return {};
}

AppServerUse shared_app_server() {
  if (AppServerUse live = find_live_app_server()) return live;
  RunnerOptions defaults = app_server_defaults();
  // An account question serves no session: the daemon's shutdown is what cuts its wait short.
  StartBounds bounds;
  bounds.halt = &shutdown_notice();
  auto started =
      start_app_server(app_server_args(defaults.fast, defaults.disable_subagents), bounds);
  return started ? std::move(*started) : AppServerUse();
}

void stop_every_app_server() {
  LiveTable& table = live_app_servers();
  std::map<std::string, std::shared_ptr<AppServer>> taken;
  std::vector<std::shared_ptr<ProcessHandle>> starting;
  {
    std::lock_guard lock(table.lock);
    taken.swap(table.entries);
    // A start in progress registers nothing now; its child, once there, is stopped here or
    // by the start itself, and its "initialize" then fails at once.
    for (auto& [key, start] : table.starting) {
      start->cancelled = true;
      if (start->child) starting.push_back(start->child);
    }
  }
  std::vector<std::thread> stoppers;
  for (auto& child : starting) {
    try {
      stoppers.emplace_back([child] { child->terminate_process(kAppServerStopGrace); });
    } catch (...) {
      child->terminate_process(kAppServerStopGrace);
    }
  }
  std::vector<std::shared_ptr<AppServer>> apps;
  for (auto& [key, app] : taken) apps.push_back(std::move(app));
  stop_all(std::move(apps), StopQuiet::Always);
  for (std::thread& t : stoppers) t.join();
}

size_t stop_unused_app_servers() {
  LiveTable& table = live_app_servers();
  std::vector<std::shared_ptr<AppServer>> taken;
  {
    std::lock_guard lock(table.lock);
    for (auto it = table.entries.begin(); it != table.entries.end();) {
      AppServer& app = *it->second;
      bool unused = app.uses.load() == 0;
      if (unused) {
        std::lock_guard threads(app.threads->lock);
        unused = app.threads->entries.empty();
      }
      if (unused || !app.up()) {
        taken.push_back(std::move(it->second));
        it = table.entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  size_t stopped = taken.size();
  stop_all(std::move(taken), StopQuiet::WhileRunning);
  return stopped;
}

}  // namespace parley
