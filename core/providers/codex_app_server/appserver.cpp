#include "core/providers/codex_app_server/appserver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The table of live app-servers, with the lock order of the header: `start_lock`, then `lock`.
// Never destroyed: detached threads may still reach it while the process exits.
struct LiveTable {
  std::mutex start_lock;
  std::mutex lock;
  std::map<std::string, std::shared_ptr<AppServer>> entries;  // walked in key order
};

LiveTable& live_app_servers() {
  static LiveTable* table = new LiveTable;
  return *table;
}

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

// The exit callback: every waiting request fails with the exit code, and unless the daemon
// stopped the child, each attached thread hears one "crash" stamped with the generation.
void app_server_exited(PendingRequests& pending, const std::atomic<bool>& closing,
                       ThreadTable& threads, uint64_t generation, int32_t code) {
  std::map<uint64_t, Sender<Json>> taken;
  {
    std::lock_guard lock(pending.lock);
    taken.swap(pending.entries);
  }
  for (auto& [id, waiter] : taken) {
    Json answer = Json::object();
    answer["error"]["message"] = fmt::format("codex app-server exited with {}", code);
    waiter.send(std::move(answer));
  }
  if (closing.load()) return;
  std::vector<EventSink> sinks;
  {
    std::lock_guard lock(threads.lock);
    for (auto& [id, thread] : threads.entries) sinks.push_back(thread.sink);
  }
  for (const EventSink& sink : sinks) {
    Event crash = error_event(ProviderErrorKind::Crash,
                              fmt::format("codex app-server exited unexpectedly with {}", code));
    crash.provider = std::string(kCodexId);
    crash.extra["_parley_generation"] = generation;
    sink(std::move(crash));
  }
}

std::shared_ptr<AppServer> live_entry(LiveTable& table, const std::string& key) {
  std::lock_guard lock(table.lock);
  auto it = table.entries.find(key);
  if (it != table.entries.end() && it->second->up()) return it->second;
  return nullptr;
}

// Stops the app-servers at the same time: each may take up to three graces.
void stop_all(std::vector<std::shared_ptr<AppServer>> apps) {
  std::vector<std::thread> stoppers;
  for (auto& app : apps) {
    try {
      stoppers.emplace_back([app] { stop_app_server(*app); });
    } catch (...) {
      stop_app_server(*app);  // no thread to be had: stop it here
    }
  }
  for (std::thread& t : stoppers) t.join();
}

}  // namespace

std::expected<Json, std::string> rpc_request(JsonRpcConnection& rpc, std::string_view method,
                                             Json params, std::chrono::seconds timeout) {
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
  if (!rpc.child || !rpc.child->write_line(dump_json(request))) {
    take_pending(*rpc.pending, id);
    return std::unexpected(fmt::format("codex app-server is not running (wanted {})", method));
  }
  std::optional<Json> response = answer.recv_until(deadline_after(timeout));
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

std::expected<std::shared_ptr<AppServer>, std::string> start_app_server(
    const std::vector<std::string>& args) {
  LiveTable& table = live_app_servers();
  const std::string key = key_of(args);
  std::lock_guard start(table.start_lock);
  if (auto live = live_entry(table, key)) return live;

  const std::string jail = codex_jail_dir();
  if (auto built = build_jail(jail); !built) {
    return std::unexpected("could not build codex jail: " + built.error());
  }
  auto app = std::make_shared<AppServer>();
  app->args = args;
  app->generation = next_generation.fetch_add(1);
  auto [reply_sender, reply_receiver] = make_channel<Json>();
  app->replies = std::make_shared<const Sender<Json>>(std::move(reply_sender));

  SpawnSpec spec;
  spec.argv = {"codex", "app-server", "--stdio"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.with_env("CODEX_HOME", to_valid_utf8(jail));
  LineContext context;
  context.replies = app->replies;
  context.pending = app->rpc.pending;
  context.notify = [threads = app->threads, latest = app->latest](std::string_view method,
                                                                  const Json& params) {
    route_notification(*threads, *latest, method, params);
  };
  spec.on_stdout = [context = std::move(context)](std::string_view line) {
    app_server_line(context, line);
  };
  // Its standard error goes to the null device: codex warns there, and nothing reads it.
  spec.on_exit = [pending = app->rpc.pending, closing = app->closing, threads = app->threads,
                  generation = app->generation](int32_t code) {
    app_server_exited(*pending, *closing, *threads, generation, code);
  };
  auto child = spawn_streaming(std::move(spec));
  if (!child) return std::unexpected("could not start codex app-server: " + child.error());
  app->rpc.child = *child;
  try {
    std::thread(json_line_writer, std::move(reply_receiver), *child).detach();
  } catch (const std::exception& e) {
    (*child)->terminate_process(kAppServerStopGrace);
    return std::unexpected(
        fmt::format("could not start codex app-server: cannot start its writer: {}", e.what()));
  }

  Json init = Json::object();
  init["capabilities"] = Json::object();
  init["clientInfo"]["name"] = "basalt-parley";
  init["clientInfo"]["version"] = PARLEY_VERSION;
  if (auto answered = rpc_request(app->rpc, "initialize", std::move(init), kInitializeTimeout);
      !answered) {
    app->rpc.child->terminate_process(kAppServerStopGrace);
    return std::unexpected(std::move(answered.error()));
  }

  std::shared_ptr<AppServer> replaced;  // a dead one; dropped outside the lock
  {
    std::lock_guard lock(table.lock);
    auto& slot = table.entries[key];
    replaced = std::exchange(slot, app);
  }
  return app;
}

std::shared_ptr<AppServer> find_live_app_server() {
  LiveTable& table = live_app_servers();
  std::lock_guard lock(table.lock);
  for (auto& [key, app] : table.entries) {
    if (app->up()) return app;
  }
  return nullptr;
}

std::shared_ptr<AppServer> shared_app_server() {
  if (auto live = find_live_app_server()) return live;
  RunnerOptions defaults = app_server_defaults();
  auto started = start_app_server(app_server_args(defaults.fast, defaults.disable_subagents));
  return started ? *started : nullptr;
}

void stop_app_server(AppServer& app) {
  app.closing->store(true);
  if (app.rpc.child) app.rpc.child->terminate_process(kAppServerStopGrace);
}

void stop_every_app_server() {
  LiveTable& table = live_app_servers();
  std::map<std::string, std::shared_ptr<AppServer>> taken;
  {
    // After a start in progress has registered its app-server, so that none escapes.
    std::lock_guard start(table.start_lock);
    std::lock_guard lock(table.lock);
    taken.swap(table.entries);
  }
  std::vector<std::shared_ptr<AppServer>> apps;
  for (auto& [key, app] : taken) apps.push_back(std::move(app));
  stop_all(std::move(apps));
}

size_t stop_unused_app_servers() {
  LiveTable& table = live_app_servers();
  std::vector<std::shared_ptr<AppServer>> taken;
  {
    std::lock_guard lock(table.lock);
    for (auto it = table.entries.begin(); it != table.entries.end();) {
      bool unused;
      {
        std::lock_guard threads(it->second->threads->lock);
        unused = it->second->threads->entries.empty();
      }
      if (unused || !it->second->up()) {
        taken.push_back(std::move(it->second));
        it = table.entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  size_t stopped = taken.size();
  stop_all(std::move(taken));
  return stopped;
}

}  // namespace parley
