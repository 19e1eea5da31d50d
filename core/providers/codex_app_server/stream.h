// What a Codex app-server's notifications become: the router sends each notification that
// names a thread to the session attached to that thread (keeping the thread's active turn and
// token usage), and keeps every other notification as the latest of its method for the
// account operations. The translation turns one thread notification into zero, one or two
// Events. Used by the app-server's standard-output reader thread (appserver.cpp).
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/providers/provider.h"
#include "core/session/event.h"
#include "core/shared/json.h"

namespace parley {

// How many turn ids a thread keeps as late, and how many let-go threads keep theirs: late
// events come only from the last few turns, and the oldest are forgotten first.
inline constexpr size_t kLateTurnsKept = 32;
inline constexpr size_t kLetGoThreadsKept = 256;

// The turns of a thread whose events are no answer to anything current: those seen to end,
// and those of a runner that let the thread go. Only the most recent kLateTurnsKept are kept.
// Any turn not among them, a malformed or unknown id included, is not late.
class LateTurns {
 public:
  void add(const std::string& turn);
  void add_all(const LateTurns& other);
  bool contains(std::string_view turn) const;

 private:
  std::deque<std::string> turns_;  // oldest first
};

// One runner's thread on an app-server, stored under Codex's thread id.
struct CodexThread {
  std::string model;        // stamped into every event; set by the runner (open, retune)
  std::string active_turn;  // the turn seen started, and no turn seen to end since; empty = none
  Json usage;               // the params of the latest "thread/tokenUsage/updated"; null at first
  EventSink sink;           // the attached runner's sink
  LateTurns late;           // whose notifications are dropped; see ThreadTable
};

// The attached threads of one app-server, and the late turns of the threads that runners let
// go, handed to the next runner that attaches the same thread. The lock is held only for one
// lookup or update and while one notification is translated; never while a sink is called or
// a request waits. The members below are called with the lock held.
struct ThreadTable {
  std::mutex lock;
  std::map<std::string, CodexThread> entries;
  // Oldest first, at most kLetGoThreadsKept.
  std::deque<std::pair<std::string, LateTurns>> let_go;

  // Puts `thread` under `id`, replacing an entry stored there, with the late turns of a runner
  // that let the same thread go before.
  void attach(const std::string& id, CodexThread thread);
  // Removes the entry of `id`. Its turns, the one in flight and `last_started` (the runner's
  // last started turn, which may not have been seen start yet) are kept as late, and so is any
  // turn named on the thread until a runner attaches it again.
  void let_go_of(const std::string& id, const std::string& last_started);
  // The late turns kept for the let-go thread `id`; none when it was not let go.
  LateTurns* let_go_turns(std::string_view id);
};

// The params of the latest notification of each method that named no thread. Written by the
// router (and by the login start, which removes "account/login/completed"), read by the
// account operations.
struct LatestNotifications {
  mutable std::shared_mutex lock;
  std::map<std::string, Json, std::less<>> entries;
};

// A copy of the params recorded for `method`, or none.
std::optional<Json> latest_notification(const LatestNotifications& latest, std::string_view method);

// Routes one notification: a thread's to its sink (with no lock held), anything else into
// `latest`. Notifications for a thread nobody holds are dropped, and so are those of a late
// turn. A thread's active turn is set by a "turn/started" while none is in flight (a start
// that names another turn, or none by an id parley can use, leaves it) and ended by any
// "turn/completed" that is not late: that notice ends the session's turn, so the turn in
// flight becomes late with it.
void route_notification(ThreadTable& threads, LatestNotifications& latest, std::string_view method,
                        const Json& params);

// The events of one thread notification, in delivery order; updates the thread's usage.
std::vector<Event> translate_notification(CodexThread& thread, std::string_view method,
                                          const Json& params);

// A new event of `type` stamped with the provider "codex-app-server" and `model`.
Event codex_event(std::string_view model, std::string_view type);

// "shell" for a "commandExecution" item, the item's own type for any other, "tool" when it
// has no text type.
std::string codex_tool_name(const Json& item);

// The item's members except `keys`; an empty object when the item is not an object.
Json item_fields_without(const Json& item, std::initializer_list<std::string_view> keys);

// An error event from a Codex error object: its "message" (else `fallback`) as the error, its
// kind classified from the message and its "codexErrorInfo", the object's members as extra.
Event codex_error_event(std::string_view model, const Json& error, std::string_view fallback);

}  // namespace parley
