// The shared `codex app-server --stdio` processes and the JSON-RPC 2.0 connection over their
// standard streams. One app-server serves every Codex runner and account operation that needs
// the same launch arguments; they live in one process-wide table keyed by those arguments,
// inside a private Codex home (the jail, "jails/codex" in the state directory). The daemon's
// shutdown and idle reaper stop them here.
//
// Threads: any thread may start, find or stop app-servers and send requests (session threads
// through the runner, request workers and probe threads through the account). Each child has
// an output-reader thread (the line handler and the notification router), an exit-watcher
// thread (the exit callback) and a writer thread that carries only the replies to the
// app-server's own requests; a request is written by the thread that sends it.
//
// Locks, outermost first: the start lock (one start at a time, held through the spawn and the
// "initialize" wait); the table lock (lookups, inserts and removals only; an app-server's
// `threads` lock may be taken inside it); then an app-server's `skills_lock`, `threads`,
// `pending` and `latest`, each taken alone. No request is waited for under the table lock,
// and no child is stopped under it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/providers/codex_app_server/stream.h"
#include "core/shared/channel.h"
#include "core/shared/json.h"
#include "core/shared/process.h"

namespace parley {

// How long "initialize" may take before the start gives up.
inline constexpr std::chrono::seconds kInitializeTimeout{30};
// The grace of each step of an app-server's stop (input closed, SIGTERM, SIGKILL).
inline constexpr std::chrono::seconds kAppServerStopGrace{8};

// The requests that wait for their response: request id -> the sending end of a one-answer
// channel. An entry is taken out exactly once: by the line handler when the response comes,
// by the request itself when its write fails or its time runs out, or by the exit callback.
struct PendingRequests {
  std::mutex lock;
  std::map<uint64_t, Sender<Json>> entries;
};

// The daemon's side of one app-server's JSON-RPC conversation. Requests may be sent from any
// number of threads at once; each waits only for its own answer.
struct JsonRpcConnection {
  std::shared_ptr<ProcessHandle> child;
  std::shared_ptr<PendingRequests> pending = std::make_shared<PendingRequests>();
  std::atomic<uint64_t> next_id{1};  // never reused; the first request is "initialize", id 1
};

// Sends one request and waits up to `timeout` for its answer: the response's "result" (null
// when it has none), or "<method>: <message>[ (<data>)]" for an error response,
// "<method> timed out after <n>s", or "codex app-server is not running (wanted <method>)".
// Null params leave the "params" key out.
std::expected<Json, std::string> rpc_request(JsonRpcConnection& rpc, std::string_view method,
                                             Json params, std::chrono::seconds timeout);

// What the standard-output callback of an app-server holds.
struct LineContext {
  // Where replies to the app-server's own requests are queued for the writer thread; weak so
  // that the app-server record alone keeps the writer (and through it the child) alive.
  std::weak_ptr<const Sender<Json>> replies;
  std::function<void(std::string_view method, const Json& params)> notify;
  std::shared_ptr<PendingRequests> pending;
};

// Sorts one output line into a response (handed to its waiter), a request from the
// app-server (refused with -32601) or a notification (handed to `notify`). Anything that is
// not a JSON object with members is ignored. Output-reader thread only.
void app_server_line(const LineContext& context, std::string_view line);

// One shared app-server. Held by the table, by every attached runner and by an account
// operation while it runs; dropping the last reference ends the writer thread and releases
// the child (its group is killed when it still runs).
struct AppServer {
  AppServer() = default;
  AppServer(const AppServer&) = delete;
  AppServer& operator=(const AppServer&) = delete;

  std::vector<std::string> args;  // after "--stdio"; joined with spaces they are the table key
  JsonRpcConnection rpc;
  std::shared_ptr<ThreadTable> threads = std::make_shared<ThreadTable>();
  std::shared_ptr<LatestNotifications> latest = std::make_shared<LatestNotifications>();
  // Set before the daemon stops the child: its exit then sends no crash events.
  std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
  uint64_t generation = 0;
  std::mutex skills_lock;             // held through the whole skills step of a runner's open
  std::set<std::string> skills_done;  // working directories whose skills are switched off
  std::shared_ptr<const Sender<Json>> replies;  // the reply queue's only strong holder

  // Whether the child still runs.
  bool up() const { return rpc.child && rpc.child->is_running(); }
};

// The extra launch arguments for the flags, in their fixed order.
std::vector<std::string> app_server_args(bool fast, bool disable_subagents);

// The live app-server of `args`, or a new one: jail built, child spawned, "initialize"
// answered, registered. Errors: "could not build codex jail: ...", "could not start codex
// app-server: ...", or the failed "initialize" request's own message.
std::expected<std::shared_ptr<AppServer>, std::string> start_app_server(
    const std::vector<std::string>& args);

// The first app-server in key order whose child runs; null when there is none.
std::shared_ptr<AppServer> find_live_app_server();

// The app-server for the account operations: any live one, else one started with the
// defaults of a new session; null when none can be had.
std::shared_ptr<AppServer> shared_app_server();

// The private Codex home of every app-server.
std::string codex_jail_dir();

// Stops one app-server taken out of the table: `closing` set, so that its exit sends no crash
// events, then the child terminated with the stop grace.
void stop_app_server(AppServer& app);

// The daemon's end: every app-server taken out of the table and stopped, with no crash events.
void stop_every_app_server();

// The idle reaper's pass: the app-servers that no runner uses, or whose child has exited,
// taken out of the table and stopped. The number stopped.
size_t stop_unused_app_servers();

}  // namespace parley
