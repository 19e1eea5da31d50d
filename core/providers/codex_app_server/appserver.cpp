#include "core/providers/codex_app_server/appserver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/providers/error_classifier.h"
#include "core/providers/provider_lookup.h"
#include "core/shared/deadline.h"
#include "core/shared/fd.h"
#include "core/shared/file_io.h"
#include "core/shared/login_env.h"
#include "core/shared/os_error.h"
#include "core/shared/platform.h"
#include "core/shared/state_dir.h"
#include "core/shared/text.h"

namespace parley {
namespace {

// The whole of the jail's config.toml: codex then runs with its own defaults and whatever the
// system-wide configuration says, never with the user's personal configuration.
constexpr std::string_view kJailConfig =
    "# written by basalt parley \xE2\x80\x94 deliberately almost empty\n";

// JSON-RPC's "method not found": the answer to every request the app-server makes of us.
constexpr int kMethodNotFound = -32601;

// One start of an app-server under a launch key, shared by everyone who asks for that key
// while it runs: a thread of its own builds the jail, spawns the child and waits for
// "initialize"; the askers wait for its result on the table's condition (which releases the
// table lock), each within its own bounds, and all take the same answer. A shutdown meanwhile
// cancels it: its child is stopped at once, and nothing is registered. Under the table lock.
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
// How long a writer that could not write waits to see whether the child has simply ended.
constexpr auto kExitSettle = std::chrono::milliseconds(200);

// The generation of the next app-server start that gets past the jail.
std::atomic<uint64_t> next_generation{1};

std::string key_of(const std::vector<std::string>& args) {
  std::string key;
  for (const std::string& word : args) {
    if (!key.empty()) key += ' ';
    key += word;
  }
  return key;
}

// The user's home for the credentials link: HOME when it is an absolute path, else the
// account's home from the password database; none when neither gives one. A relative home
// would make the link resolve inside the jail instead of the user's own ~/.codex.
std::optional<std::string> credentials_home() {
  const char* env = std::getenv("HOME");
  if (env && env[0] == '/') return std::string(env);
  std::optional<std::string> home = account_home();
  if (home && home->starts_with('/')) return home;
  return std::nullopt;
}

// A link or a FIFO planted at the config's path is refused, never written through.
std::expected<void, std::string> write_jail_config(const std::string& path) {
  auto opened = open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!opened) return std::unexpected(fmt::format("cannot open {}: {}", path, opened.error()));
  UniqueFd fd = std::move(*opened);
  // Also corrects the mode of a file that was there before.
  if (auto mode = set_file_mode(fd.get(), 0600); !mode) {
    return std::unexpected(fmt::format("cannot set the mode of {}: {}", path, mode.error()));
  }
  if (auto written = write_all(fd.get(), kJailConfig); !written) {
    return std::unexpected(fmt::format("cannot write {}: {}", path, written.error()));
  }
  return {};
}

// The jail: its directory, a link to the user's credentials (made whether or not they exist)
// and the one-line config.toml, rewritten at every start.
std::expected<void, std::string> build_jail(const std::string& jail) {
  if (auto made = create_dir_durable(jail); !made) {
    return std::unexpected(fmt::format("cannot create {}: {}", jail, made.error()));
  }
  std::string link = join_path(jail, "auth.json");
  struct stat st;
  if (::lstat(link.c_str(), &st) == 0 && ::unlink(link.c_str()) != 0) {
    return std::unexpected(fmt::format("cannot remove {}: {}", link, last_os_error()));
  }
  if (std::optional<std::string> home = credentials_home()) {
    std::string target = join_path(join_path(*home, ".codex"), "auth.json");
    std::error_code ec;
    std::filesystem::create_directories(parent_path(target), ec);
    if (ec) {
      return std::unexpected(
          fmt::format("cannot create {}: {}", parent_path(target), os_error_text(ec.value())));
    }
    if (::symlink(target.c_str(), link.c_str()) != 0) {
      return std::unexpected(fmt::format("cannot link {}: {}", link, last_os_error()));
    }
  }
  return write_jail_config(join_path(jail, "config.toml"));
}

// Takes the waiter of `id` out of the table; an empty sender when it is gone.
Sender<Json> take_pending(PendingRequests& pending, uint64_t id) {
  std::lock_guard lock(pending.lock);
  auto it = pending.entries.find(id);
  if (it == pending.entries.end()) return {};
  Sender<Json> waiter = std::move(it->second);
  pending.entries.erase(it);
  return waiter;
}

// Every waiting request ends with `message`, in id order.
void fail_pending(PendingRequests& pending, const std::string& message) {
  std::map<uint64_t, Sender<Json>> taken;
  {
    std::lock_guard lock(pending.lock);
    taken.swap(pending.entries);
  }
  for (auto& [id, waiter] : taken) {
    Json answer = Json::object();
    answer["error"]["message"] = message;
    waiter.send(std::move(answer));
  }
}

// Each attached thread hears one "crash" stamped with the generation; the sinks are called
// with no lock held.
void tell_threads(ThreadTable& threads, uint64_t generation, const std::string& why) {
  std::vector<EventSink> sinks;
  {
    std::lock_guard lock(threads.lock);
    for (auto& [id, thread] : threads.entries) sinks.push_back(thread.sink);
  }
  for (const EventSink& sink : sinks) {
    Event crash = error_event(ProviderErrorKind::Crash, why);
    crash.provider = std::string(kCodexId);
    crash.extra["_parley_generation"] = generation;
    sink(std::move(crash));
  }
}

// What the child's own threads (the exit watcher, the writer) share with the app-server
// record, which they must not keep alive.
struct ChildParts {
  std::shared_ptr<PendingRequests> pending;
  std::shared_ptr<std::atomic<bool>> closing;
  std::shared_ptr<ThreadTable> threads;
  std::shared_ptr<std::atomic<bool>> input_lost;
  uint64_t generation = 0;
};

// The exit callback: every waiting request fails with the exit code, and unless the daemon
// stopped the child (or its sessions were told already), each attached thread hears one
// "crash" stamped with the generation.
void app_server_exited(const ChildParts& parts, int32_t code) {
  fail_pending(*parts.pending, fmt::format("codex app-server exited with {}", code));
  if (parts.closing->load()) return;
  tell_threads(*parts.threads, parts.generation,
               fmt::format("codex app-server exited unexpectedly with {}", code));
}

// The writer thread: every line of the app-server's input, in the order queued. A line that
// cannot be written to a child that still runs (it has stopped reading for the write's stall
// limit, or closed its input) means that the child takes no input any more: it can serve
// nobody, and is ended as a crash, so that its sessions hear of it and the next start gets a
// fresh one instead of a process that answers nothing.
void write_lines(Receiver<Json> lines, std::weak_ptr<const Sender<Json>> queue,
                 std::shared_ptr<ProcessHandle> child, ChildParts parts) {
  json_line_writer(std::move(lines), child);
  if (queue.expired()) return;  // every sender is gone: the app-server was let go
  // A child that has just died fails writes too: its exit callback tells of that.
  auto settle = std::chrono::steady_clock::now() + kExitSettle;
  while (child->is_running() && std::chrono::steady_clock::now() < settle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!child->is_running()) return;
  // Before anything else, so that only one of the daemon's stop and this tells (or quiets).
  if (parts.closing->exchange(true)) return;
  parts.input_lost->store(true);
  const std::string why = "codex app-server stopped taking input";
  fail_pending(*parts.pending, why);
  tell_threads(*parts.threads, parts.generation, why + "; parley ended it");
  child->terminate_process(kAppServerStopGrace);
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

// What one start attempt gives: the app-server, or why not; and, for a failure after the
// spawn, the app-server to stop once the askers have their answer.
struct Launched {
  std::expected<std::shared_ptr<AppServer>, std::string> outcome;
  std::shared_ptr<AppServer> to_stop;
};

Launched launch_app_server(LiveTable& table, AppServerStart& start,
                           const std::vector<std::string>& args) {
  const std::string jail = codex_jail_dir();
  if (auto built = build_jail(jail); !built) {
    return {std::unexpected("could not build codex jail: " + built.error()), nullptr};
  }
  auto app = std::make_shared<AppServer>();
  app->args = args;
  app->generation = next_generation.fetch_add(1);
  auto [line_sender, line_receiver] = make_channel<Json>();
  app->rpc.lines = std::make_shared<const Sender<Json>>(std::move(line_sender));
  ChildParts parts{app->rpc.pending, app->closing, app->threads, app->rpc.input_lost,
                   app->generation};

  SpawnSpec spec;
  spec.argv = {"codex", "app-server", "--stdio"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.with_env("CODEX_HOME", to_valid_utf8(jail));
  LineContext context;
  context.replies = app->rpc.lines;
  context.pending = app->rpc.pending;
  context.notify = [threads = app->threads, latest = app->latest](std::string_view method,
                                                                  const Json& params) {
    route_notification(*threads, *latest, method, params);
  };
  spec.on_stdout = [context = std::move(context)](std::string_view line) {
    app_server_line(context, line);
  };
  spec.hold_output = [pending = app->rpc.pending, threads = app->threads] {
    return app_server_output_held(*pending, *threads);
  };
  // Its standard error goes to the null device: codex warns there, and nothing reads it.
  spec.on_exit = [parts](int32_t code) { app_server_exited(parts, code); };
  {
    std::lock_guard lock(table.lock);
    if (start.cancelled) {
      return {std::unexpected(std::string("codex app-server was stopped while it started")),
              nullptr};
    }
  }
  auto child = spawn_streaming(std::move(spec));
  if (!child) {
    return {std::unexpected("could not start codex app-server: " + child.error()), nullptr};
  }
  app->rpc.child = *child;
  {
    // A shutdown that came during the spawn found no child to stop: it is stopped below.
    std::lock_guard lock(table.lock);
    start.child = *child;
    if (start.cancelled) {
      return {std::unexpected(std::string("codex app-server was stopped while it started")), app};
    }
  }
  try {
    std::thread(write_lines, std::move(line_receiver),
                std::weak_ptr<const Sender<Json>>(app->rpc.lines), *child, parts)
        .detach();
  } catch (const std::exception& e) {
    return {std::unexpected(fmt::format(
                "could not start codex app-server: cannot start its writer: {}", e.what())),
            app};
  }

  Json init = Json::object();
  init["capabilities"] = Json::object();
  init["clientInfo"]["name"] = "basalt-parley";
  init["clientInfo"]["version"] = PARLEY_VERSION;
  if (auto answered = rpc_request(app->rpc, "initialize", std::move(init), kInitializeTimeout);
      !answered) {
    return {std::unexpected(std::move(answered.error())), app};
  }
  return {app, nullptr};
}

// The body of a start: its result registered (unless cancelled) and handed to its askers,
// each of whom gets a use counted; then a failed child stopped, with nobody waiting for that.
void run_start(const std::string& key, std::vector<std::string> args,
               std::shared_ptr<AppServerStart> start) {
  LiveTable& table = live_app_servers();
  Launched launched{std::unexpected(std::string("could not start codex app-server")), nullptr};
  try {
    launched = launch_app_server(table, *start, args);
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
      launched.outcome =
          std::unexpected(std::string("codex app-server was stopped while it started"));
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

std::string given_up_text(std::string_view what) {
  return fmt::format("{} was given up: the session is being stopped", what);
}

std::expected<Json, std::string> rpc_request(JsonRpcConnection& rpc, std::string_view method,
                                             Json params, std::chrono::seconds timeout,
                                             const std::atomic<bool>* halt) {
  const uint64_t id = rpc.next_id.fetch_add(1);
  auto [waiter, answer] = make_channel<Json>();
  {
    std::lock_guard lock(rpc.pending->lock);
    rpc.pending->entries.emplace(id, std::move(waiter));
  }
  Json request = Json::object();
  request["id"] = id;
  request["jsonrpc"] = "2.0";
  request["method"] = std::string(method);
  if (!params.is_null()) request["params"] = std::move(params);
  // Looked at after the entry is in: an exit after this look still finds it and answers it.
  if (!rpc.usable() || !rpc.lines || !rpc.lines->send(std::move(request))) {
    take_pending(*rpc.pending, id);
    return std::unexpected(fmt::format("codex app-server is not running (wanted {})", method));
  }
  const auto deadline = deadline_after(timeout);
  std::optional<Json> response;
  RecvStatus status = RecvStatus::timeout;
  for (;;) {
    if (halt && halt->load()) {
      take_pending(*rpc.pending, id);  // an answer that comes later is dropped
      return std::unexpected(given_up_text(method));
    }
    auto until = halt ? std::min(deadline, std::chrono::steady_clock::now() + kHaltPoll) : deadline;
    response = answer.recv_until(until, &status);
    if (response || status == RecvStatus::closed || std::chrono::steady_clock::now() >= deadline) {
      break;
    }
  }
  if (!response) {
    // A response that comes later finds no waiter and is dropped.
    take_pending(*rpc.pending, id);
    return std::unexpected(fmt::format("{} timed out after {}s", method, timeout.count()));
  }
  if (const Json* error = json_member(*response, "error")) {
    std::string message = json_text_member(*error, "message").value_or("failed");
    std::string data;
    if (const Json* given = json_member(*error, "data"); given && !given->is_null()) {
      data = " (" + dump_json(*given) + ")";
    }
    return std::unexpected(fmt::format("{}: {}{}", method, message, data));
  }
  const Json* result = json_member(*response, "result");
  return result ? *result : Json();
}

void app_server_line(const LineContext& context, std::string_view line) {
  auto parsed = parse_json(line);
  if (!parsed || !parsed->is_object() || parsed->empty()) return;
  Json& message = *parsed;
  std::optional<std::string> method = json_text_member(message, "method");
  const Json* id = json_member(message, "id");
  if (method && id) {
    Json reply = Json::object();
    reply["error"]["code"] = kMethodNotFound;
    reply["error"]["message"] = *method + " not handled by parley";
    reply["id"] = *id;
    reply["jsonrpc"] = "2.0";
    if (auto replies = context.replies.lock()) replies->send(std::move(reply));
    return;
  }
  if (method) {
    const Json* params = json_member(message, "params");
    context.notify(*method, params ? *params : Json());
    return;
  }
  if (!id || !id->is_number_integer()) return;
  if (!id->is_number_unsigned() && id->get<int64_t>() < 0) return;
  Sender<Json> waiter = take_pending(*context.pending, id->get<uint64_t>());
  if (waiter) waiter.send(std::move(message));
}

bool app_server_output_held(PendingRequests& pending, ThreadTable& threads) {
  {
    std::lock_guard lock(pending.lock);
    if (!pending.entries.empty()) return false;
  }
  std::lock_guard lock(threads.lock);
  for (const auto& [id, thread] : threads.entries) {
    if (thread.sink.backed_up()) return true;
  }
  return false;
}

std::vector<std::string> app_server_args(bool fast, bool disable_subagents) {
  std::vector<std::string> args;
  if (disable_subagents) {
    args = {"--disable", "apps", "--disable", "plugins", "-c", "agents.enabled=false"};
  }
  args.insert(args.end(), {"-c", "project_doc_max_bytes=0"});
  if (fast) args.insert(args.end(), {"-c", "service_tier=\"fast\""});
  return args;
}

std::string codex_jail_dir() {
  return join_path(join_path(state_dir(), "jails"), "codex");
}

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
  auto started = start_app_server(app_server_args(defaults.fast, defaults.disable_subagents));
  return started ? std::move(*started) : AppServerUse();
}

void stop_app_server(AppServer& app, StopQuiet quiet) {
  if (quiet == StopQuiet::Always || (app.rpc.child && app.rpc.child->is_running())) {
    app.closing->store(true);
  }
  if (app.rpc.child) app.rpc.child->terminate_process(kAppServerStopGrace);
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
