// The process-wide table of live shared app-servers, keyed by their launch arguments and
// walked in key order, with the starts in progress (one per key, whose askers all wait for
// it) and the count of each app-server's uses besides its attached threads. The runner and
// the account ask it for an app-server; the daemon's shutdown and idle reaper stop them here.
//
// Threads: any thread may start, find or stop app-servers. Each start runs on a thread of its
// own, which the askers for its launch key wait for.
//
// Locks, outermost first: the table lock (lookups, inserts, removals, the start entries and
// the use counts; an app-server's `threads` lock may be taken inside it; nothing is waited
// for under it but the start entries' condition, which releases it); then the app-server's
// own locks (appserver.h). No child is started or stopped under the table lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/providers/codex_app_server/appserver.h"

namespace parley {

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

// A use of the live app-server of `args`, or of a new one (launch_app_server), registered.
// One start runs per launch key; whoever asks meanwhile waits for it and gets the same answer.
// Errors: those of the launch, or a wait cut short by `bounds`.
std::expected<AppServerUse, std::string> start_app_server(const std::vector<std::string>& args,
                                                          const StartBounds& bounds = {});

// A use of the first app-server in key order that is up; empty when there is none.
AppServerUse find_live_app_server();

// A use of the app-server for the account operations: any live one, else one started with the
// defaults of a new session; empty when none can be had, or when the daemon's shutdown notice
// came while it waited for the start.
AppServerUse shared_app_server();

// The daemon's end: every app-server taken out of the table and stopped, with no crash events,
// and every start in progress cancelled and its child stopped. Waits for nothing else.
void stop_every_app_server();

// The idle reaper's pass: the app-servers that nothing uses (no attached thread, no open in
// progress, no account request), or that are no longer up, taken out of the table and
// stopped. The number stopped.
size_t stop_unused_app_servers();

}  // namespace parley
