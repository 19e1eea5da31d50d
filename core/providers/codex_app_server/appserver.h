// One shared `codex app-server --stdio` process: the record that its table, every attached
// runner and its other users share; the start of its child in the private Codex home (the
// spawn, the writer thread that writes every line of its input, the "initialize" handshake);
// what its exit or the loss of its input tells the attached sessions; and its stop. The table
// of live app-servers that hands them out is app_server_table.h.
//
// Threads: a start runs on a thread of its own (the table's). Each child has an output-reader
// thread (the line handler and the notification router), an exit-watcher thread (the exit
// callback) and the writer thread: no caller ever waits on a write. The locks of an app-server
// (`skills.lock`, `threads`, `pending`, `latest`) are each taken alone, and none of them
// through a request to the child.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/providers/codex_app_server/json_rpc.h"
#include "core/providers/codex_app_server/stream.h"
#include "core/providers/exit_phases.h"
#include "core/shared/process.h"

namespace parley {

// How long "initialize" may take before the start gives up.
inline constexpr std::chrono::seconds kInitializeTimeout{30};
// The grace of each step of an app-server's stop (input closed, SIGTERM, SIGKILL).
inline constexpr std::chrono::seconds kAppServerStopGrace{8};

// One shared app-server. Held by the table, by every attached runner and by whoever uses it
// meanwhile (through an AppServerUse); dropping the last reference ends the writer thread and
// releases the child (its group is killed when it still runs).
struct AppServer {
  AppServer() = default;
  AppServer(const AppServer&) = delete;
  AppServer& operator=(const AppServer&) = delete;

  std::vector<std::string> args;  // after "--stdio"; joined with spaces they are the table key
  JsonRpcConnection rpc;
  std::shared_ptr<ThreadTable> threads = std::make_shared<ThreadTable>();
  std::shared_ptr<LatestNotifications> latest = std::make_shared<LatestNotifications>();
  // Who tells the attached sessions of the child's end: its exit, or the writer that finds its
  // input gone; nobody once the daemon stops it.
  std::shared_ptr<ExitPhases> exit = std::make_shared<ExitPhases>();
  uint64_t generation = 0;
  // The skills step of runners' opens, once per working directory: an open that finds the
  // step of its directory under way waits for it; opens in other directories do not.
  struct Skills {
    std::mutex lock;
    std::condition_variable changed;
    std::set<std::string> running;  // working directories whose step is under way
    std::set<std::string> done;     // working directories whose skills are switched off
  } skills;
  // The uses besides the attached threads (see AppServerUse); changed only under the table
  // lock, where the idle reaper reads it.
  std::atomic<size_t> uses{0};

  // Whether the child still runs and takes input: only such an app-server serves anyone.
  bool up() const { return rpc.usable(); }
};

// The extra launch arguments for the flags, in their fixed order.
std::vector<std::string> app_server_args(bool fast, bool disable_subagents);

// Whether an app-server's output reader must read no more for now: a session attached to it
// holds as many events as it may. Never while a request waits for its answer, which may be
// in that output: the session whose thread waits for it could not take its events meanwhile.
bool app_server_output_held(PendingRequests& pending, ThreadTable& threads);

// What a start is told by its table of a daemon's stop meanwhile: `cancelled` is asked right
// before the spawn; `spawned` is handed the child (a stop that comes later stops it) and
// answers whether the start was cancelled meanwhile.
struct LaunchWatch {
  std::function<bool()> cancelled;
  std::function<bool(const std::shared_ptr<ProcessHandle>&)> spawned;
};

// The failure of a start that the daemon's stop cut short.
inline constexpr std::string_view kStoppedWhileStarting =
    "codex app-server was stopped while it started";

// What one start attempt gives: the app-server, or why not; and, for a failure after the
// spawn, the app-server to stop once the askers have their answer.
struct Launched {
  std::expected<std::shared_ptr<AppServer>, std::string> outcome;
  std::shared_ptr<AppServer> to_stop;
};

// One start of the app-server of `args`: jail built, generation taken, child spawned with its
// writer thread, "initialize" answered. Errors: "could not build codex jail: ...", "could not
// start codex app-server: ...", "codex app-server was stopped while it started", or the failed
// "initialize" request's own message.
Launched launch_app_server(const std::vector<std::string>& args, const LaunchWatch& watch);

// Whose stop it is: the daemon's end quiets every exit; the reaper leaves an exit that came
// before its stop to be reported.
enum class StopQuiet { Always, WhileRunning };

// Stops one app-server taken out of the table: its end told by nobody (see StopQuiet), then
// the child terminated with the stop grace.
void stop_app_server(AppServer& app, StopQuiet quiet = StopQuiet::Always);

}  // namespace parley
