// The shared `codex app-server --stdio` processes and the JSON-RPC 2.0 connection over their
// standard streams. One app-server serves every Codex runner and account operation that needs
// the same launch arguments; they live in one process-wide table keyed by those arguments,
// inside a private Codex home (the jail, "jails/codex" in the state directory). The daemon's
// shutdown and idle reaper stop them here.
//
// Threads: any thread may start, find or stop app-servers and send requests (session threads
// through the runner, request workers and probe threads through the account). Each child has
// an output-reader thread (the line handler and the notification router), an exit-watcher
// thread (the exit callback) and a writer thread that writes every line of its input, the
// requests and the replies to the app-server's own requests: no caller ever waits on a write.
// Each start runs on a thread of its own, which the askers for its launch key wait for.
//
// Locks, outermost first: the table lock (lookups, inserts, removals and the start entries;
// an app-server's `threads` lock may be taken inside it; nothing is waited for under it but
// the start entries' condition, which releases it); then an app-server's `skills_lock`,
// `threads`, `pending` and `latest`, each taken alone. No child is started or stopped under
// the table lock.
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
// by the request itself when it cannot be sent, its time runs out or its session is being
// stopped, or by the exit callback (or the writer, when the child's input is gone).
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
  // The writer thread's queue of lines for the child's input. Its only strong holder; the line
  // handler holds it weakly, so that the app-server record alone keeps the writer alive.
  std::shared_ptr<const Sender<Json>> lines;
  // Set once a line could not be written to a child that still ran: its input is gone for
  // good, and the child is being ended.
  std::shared_ptr<std::atomic<bool>> input_lost = std::make_shared<std::atomic<bool>>(false);

  // Whether the child runs and still takes input.
  bool usable() const { return child && child->is_running() && !input_lost->load(); }
};

// Sends one request and waits up to `timeout` for its answer: the response's "result" (null
// when it has none), or "<method>: <message>[ (<data>)]" for an error response,
// "<method> timed out after <n>s", or "codex app-server is not running (wanted <method>)".
// Null params leave the "params" key out. Once `halt` reads true (a session being stopped)
// nothing is waited for: a request is still sent, and then given up at once.
std::expected<Json, std::string> rpc_request(JsonRpcConnection& rpc, std::string_view method,
                                             Json params, std::chrono::seconds timeout,
                                             const std::atomic<bool>* halt = nullptr);

// The text of a wait given up because the caller's session is being stopped.
std::string given_up_text(std::string_view what);

// What the standard-output callback of an app-server holds.
struct LineContext {
  // Where replies to the app-server's own requests are queued for the writer thread.
  std::weak_ptr<const Sender<Json>> replies;
  std::function<void(std::string_view method, const Json& params)> notify;
  std::shared_ptr<PendingRequests> pending;
};

// Sorts one output line into a response (handed to its waiter), a request from the
// app-server (refused with -32601) or a notification (handed to `notify`). Anything that is
// not a JSON object with members is ignored. Output-reader thread only.
void app_server_line(const LineContext& context, std::string_view line);

// Whether an app-server's output reader must read no more for now: a session attached to it
// holds as many events as it may. Never while a request waits for its answer, which may be
// in that output: the session whose thread waits for it could not take its events meanwhile.
bool app_server_output_held(PendingRequests& pending, ThreadTable& threads);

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
  // Set before the daemon stops the child (or once its input is found gone and its sessions
  // have been told): its exit then sends no crash events.
  std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
  uint64_t generation = 0;
  std::timed_mutex skills_lock;       // held through the whole skills step of a runner's open
  std::set<std::string> skills_done;  // working directories whose skills are switched off
  // The uses besides the attached threads (see AppServerUse); changed only under the table
  // lock, where the idle reaper reads it.
  std::atomic<size_t> uses{0};

  // Whether the child still runs and takes input: only such an app-server serves anyone.
  bool up() const { return rpc.usable(); }
};

// A counted use of a shared app-server by something other than an attached thread: an open in
// progress, an account request. While any is held the idle reaper leaves the app-server alone.
// Handed out only under the table lock, where the reaper looks, so that the two never cross;
// the count drops when the use goes. Move-only; any thread.
class AppServerUse {
 public:
  AppServerUse() = default;
  ~AppServerUse() { release(); }
  AppServerUse(AppServerUse&& other) noexcept : app_(std::move(other.app_)) {}
  AppServerUse& operator=(AppServerUse&& other) noexcept {
    if (this != &other) {
      release();
      app_ = std::move(other.app_);
    }
    return *this;
  }
  AppServerUse(const AppServerUse&) = delete;
  AppServerUse& operator=(const AppServerUse&) = delete;

  // A new use of `app`, counted now. Under the table lock only.
  static AppServerUse count(std::shared_ptr<AppServer> app) {
    app->uses.fetch_add(1);
    return AppServerUse(std::move(app));
  }
  // A use that was counted for its taker before (when a start it waited for succeeded).
  static AppServerUse adopt(std::shared_ptr<AppServer> app) { return AppServerUse(std::move(app)); }

  explicit operator bool() const { return app_ != nullptr; }
  AppServer& operator*() const { return *app_; }
  AppServer* operator->() const { return app_.get(); }
  // The app-server itself, for a holder that outlives the use (an attached runner).
  const std::shared_ptr<AppServer>& shared() const { return app_; }

 private:
  explicit AppServerUse(std::shared_ptr<AppServer> app) : app_(std::move(app)) {}
  void release() {
    if (app_) app_->uses.fetch_sub(1);
    app_.reset();
  }

  std::shared_ptr<AppServer> app_;
};

// How long a caller may wait for an app-server to start: until `deadline`, and not once
// `halt` reads true (its session is being stopped).
struct StartBounds {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  const std::atomic<bool>* halt = nullptr;
};

// The extra launch arguments for the flags, in their fixed order.
std::vector<std::string> app_server_args(bool fast, bool disable_subagents);

// A use of the live app-server of `args`, or of a new one: jail built, child spawned,
// "initialize" answered, registered. One start runs per launch key; whoever asks meanwhile
// waits for it and gets the same answer. Errors: "could not build codex jail: ...", "could
// not start codex app-server: ...", the failed "initialize" request's own message, or a wait
// cut short by `bounds`.
std::expected<AppServerUse, std::string> start_app_server(const std::vector<std::string>& args,
                                                          const StartBounds& bounds = {});

// A use of the first app-server in key order that is up; empty when there is none.
AppServerUse find_live_app_server();

// A use of the app-server for the account operations: any live one, else one started with the
// defaults of a new session; empty when none can be had.
AppServerUse shared_app_server();

// The private Codex home of every app-server.
std::string codex_jail_dir();

// Whose stop it is: the daemon's end quiets every exit; the reaper leaves an exit that came
// before its stop to be reported.
enum class StopQuiet { Always, WhileRunning };

// Stops one app-server taken out of the table: `closing` set (see StopQuiet), so that the
// exit sends no crash events, then the child terminated with the stop grace.
void stop_app_server(AppServer& app, StopQuiet quiet = StopQuiet::Always);

// The daemon's end: every app-server taken out of the table and stopped, with no crash events,
// and every start in progress cancelled and its child stopped. Waits for nothing else.
void stop_every_app_server();

// The idle reaper's pass: the app-servers that nothing uses (no attached thread, no open in
// progress, no account request), or that are no longer up, taken out of the table and
// stopped. The number stopped.
size_t stop_unused_app_servers();

}  // namespace parley
