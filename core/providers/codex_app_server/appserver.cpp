#include "core/providers/codex_app_server/appserver.h"

#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/providers/codex_app_server/agent.h"
#include "core/providers/codex_app_server/codex_home.h"
#include "core/providers/driver_events.h"
#include "core/shared/text.h"

namespace parley {
namespace {

// How long a writer that could not write waits to see whether the child has simply ended.
constexpr auto kExitSettle = std::chrono::milliseconds(200);

// The generation of the next app-server start that gets past the jail.
std::atomic<uint64_t> next_generation{1};

// Each attached thread hears one "crash", noted with the generation; the sinks are called
// with no lock held.
void tell_threads(ThreadTable& threads, uint64_t generation, const std::string& why) {
  std::vector<EventSink> sinks;
  {
    std::lock_guard lock(threads.lock);
    for (auto& [id, thread] : threads.entries) sinks.push_back(thread.sink);
  }
  for (const EventSink& sink : sinks) {
    sink(stamped_error({kCodex}, ProviderErrorKind::Crash, why),
         EventNote{.generation = generation});
  }
}

// What the child's own threads (the exit watcher, the writer) share with the app-server
// record, which they must not keep alive.
struct ChildParts {
  std::shared_ptr<PendingRequests> pending;
  std::shared_ptr<ExitPhases> exit;
  std::shared_ptr<ThreadTable> threads;
  std::shared_ptr<std::atomic<bool>> input_lost;
  uint64_t generation = 0;
};

// The exit callback: every waiting request fails with the exit code, and unless the daemon
// stopped the child (or its sessions were told already), each attached thread hears one
// "crash" noted with the generation.
void app_server_exited(const ChildParts& parts, int32_t code) {
  fail_pending(*parts.pending, fmt::format("codex app-server exited with {}", code));
  if (!parts.exit->exited(code)) return;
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
  if (!parts.exit->lost()) return;
  parts.input_lost->store(true);
  const std::string why = "codex app-server stopped taking input";
  fail_pending(*parts.pending, why);
  tell_threads(*parts.threads, parts.generation, why + "; parley ended it");
  child->terminate_process(kAppServerStopGrace);
}

// The child of `app`, in the jail: its output read by the line handler (and held while a
// session attached to it is full), its exit told to its sessions.
SpawnSpec app_server_spec(const AppServer& app, const std::string& jail, const ChildParts& parts) {
  SpawnSpec spec;
  spec.argv = {std::string(kCodex.program), "app-server", "--stdio"};
  spec.argv.insert(spec.argv.end(), app.args.begin(), app.args.end());
  spec.with_env("CODEX_HOME", to_valid_utf8(jail));
  LineContext context;
  context.replies = app.rpc.lines;
  context.pending = app.rpc.pending;
  context.notify = [threads = app.threads, latest = app.latest](std::string_view method,
                                                                const Json& params) {
    route_notification(*threads, *latest, method, params);
  };
  spec.on_stdout = [context = std::move(context)](std::string_view line) {
    app_server_line(context, line);
  };
  spec.hold_output = [pending = app.rpc.pending, threads = app.threads] {
    return app_server_output_held(*pending, *threads);
  };
  // Its standard error goes to the null device: codex warns there, and nothing reads it.
  spec.on_exit = [parts](int32_t code) { app_server_exited(parts, code); };
  return spec;
}

}  // namespace

std::vector<std::string> app_server_args(bool fast, bool disable_subagents) {
  std::vector<std::string> args;
  if (disable_subagents) {
    args = {"--disable", "apps", "--disable", "plugins", "-c", "agents.enabled=false"};
  }
  args.insert(args.end(), {"-c", "project_doc_max_bytes=0"});
  if (fast) args.insert(args.end(), {"-c", "service_tier=\"fast\""});
  return args;
}

bool app_server_output_held(PendingRequests& pending, ThreadTable& threads) {
  if (!pending.empty()) return false;
  std::lock_guard lock(threads.lock);
  for (const auto& [id, thread] : threads.entries) {
    if (thread.sink.backed_up()) return true;
  }
  return false;
}

Launched launch_app_server(const std::vector<std::string>& args, const LaunchWatch& watch) {
  const std::string jail = codex_jail_dir();
  if (auto built = build_jail(jail); !built) {
    return {std::unexpected("could not build codex jail: " + built.error()), nullptr};
  }
  auto app = std::make_shared<AppServer>();
  app->args = args;
  app->generation = next_generation.fetch_add(1);
  auto [line_sender, line_receiver] = make_channel<Json>();
  app->rpc.lines = std::make_shared<const Sender<Json>>(std::move(line_sender));
  ChildParts parts{app->rpc.pending, app->exit, app->threads, app->rpc.input_lost, app->generation};
  SpawnSpec spec = app_server_spec(*app, jail, parts);
  if (watch.cancelled()) return {std::unexpected(std::string(kStoppedWhileStarting)), nullptr};
  auto child = spawn_streaming(std::move(spec));
  if (!child) {
    return {std::unexpected("could not start codex app-server: " + child.error()), nullptr};
  }
  app->rpc.child = *child;
  // A stop that came during the spawn found no child to stop: it is stopped by the caller.
  if (watch.spawned(*child)) return {std::unexpected(std::string(kStoppedWhileStarting)), app};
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

void stop_app_server(AppServer& app, StopQuiet quiet) {
  if (quiet == StopQuiet::Always || (app.rpc.child && app.rpc.child->is_running())) {
    app.exit->stopping();
  }
  if (app.rpc.child) app.rpc.child->terminate_process(kAppServerStopGrace);
}

}  // namespace parley
