/*
 * Turns one parsed wire request into a JSON result or an error string. `dispatch_request`
 * validates any session id, refuses every operation but `shutdown` once the registry is closing,
 * then finds the operation by name in `kOperations` and runs its handler. The session operations
 * share `require_session_id` and `find_live`. `send`, `set` and `open` hold the id's gate
 * (`GateHold`) while they look the session up and act on it. `open` either reuses the live entry,
 * applying its settings and attaching the connection, or builds one through `create_session`; any
 * stop it takes out is kept in a `StopInFlight` declared before the gate, so it finishes only once
 * the gate is given back.
 */
#include "daemon/dispatch.h"

#include <unistd.h>

#include <fmt/format.h>

#include "core/chat/session_loading.h"
#include "core/chat/session_thread.h"
#include "core/providers/probe.h"
#include "core/session/event_log.h"
#include "core/session/session_paths.h"
#include "core/shared/shutdown_notice.h"
#include "core/shared/state_dir.h"
#include "core/shared/text.h"
#include "core/shared/wire_keys.h"
#include "daemon/provider_ops.h"
#include "daemon/setting_request.h"

namespace parley {
namespace {

namespace keys = wire_keys;
using Result = std::expected<Json, std::string>;

// The refusal `status`, `send` and `set` give when `find_live` finds no entry for the id.
std::string not_open(const std::string& id) {
  return fmt::format("session {} is not open; open it first", id);
}

// The request's session, or "{op} needs a session" when it is absent or empty.
std::expected<std::string, std::string> require_session_id(const wire::Request& request) {
  if (!request.session || request.session->empty()) {
    return std::unexpected(fmt::format("{} needs a session", request.op));
  }
  return *request.session;
}

// Wraps a value as a one-member object, the shape of most replies here, e.g. {kAccepted: true}.
Json one_key(std::string_view key, Json value) {
  Json object = Json::object();
  object[key] = std::move(value);
  return object;
}

// The state directory goes through `to_valid_utf8` because a path's bytes need not be UTF-8, and
// JSON text must be.
Result op_ping(Registry& registry) {
  Json info = Json::object();
  info[keys::kHome] = to_valid_utf8(state_dir());
  info[keys::kPid] = static_cast<uint64_t>(::getpid());
  info[keys::kProtocol] = keys::kProtocolVersion;
  info[keys::kStarted] = registry.started;
  info[keys::kVersion] = PARLEY_VERSION;
  return info;
}

// One row per live entry, each with its listener count and a snapshot read at that moment; an
// empty registry gives an empty array.
Result op_sessions(Registry& registry) {
  Json sessions = Json::array();
  for (const auto& entry : live_entries(registry)) {
    Json row = Json::object();
    row[keys::kListeners] = static_cast<uint64_t>(listener_count(*entry));
    row[keys::kSnapshot] = wire::snapshot_to_value(read_snapshot(entry->handle));
    sessions.push_back(std::move(row));
  }
  return one_key(keys::kSessions, std::move(sessions));
}

// Needs no live session: the reply carries whatever `remove_session` returns for the id.
Result op_stop(Registry& registry, const wire::Request& request) {
  auto id = require_session_id(request);
  if (!id) return std::unexpected(std::move(id.error()));
  return one_key(keys::kStopped, remove_session(registry, *id));
}

// Answers with the id whether or not the session is live; only this connection's listener is
// removed.
Result op_detach(Registry& registry, const wire::Request& request, const ClientLink& link) {
  auto id = require_session_id(request);
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto entry = find_live(registry, *id)) detach_listener(*entry, link.id());
  return one_key(keys::kDetached, *id);
}

Result op_status(Registry& registry, const wire::Request& request) {
  auto id = require_session_id(request);
  if (!id) return std::unexpected(std::move(id.error()));
  auto entry = find_live(registry, *id);
  if (!entry) return std::unexpected(not_open(*id));
  Json status = Json::object();
  status[keys::kSnapshot] = wire::snapshot_to_value(read_snapshot(entry->handle));
  status[keys::kListeners] = static_cast<uint64_t>(listener_count(*entry));
  return status;
}

// Reads the event log from disk, so it answers for sessions that are not open; a corrupt log is
// refused whole rather than returned in part.
Result op_events(const wire::Request& request) {
  auto id = require_session_id(request);
  if (!id) return std::unexpected(std::move(id.error()));
  EventLog log = read_event_log(*id);
  if (log.corrupt) {
    return std::unexpected(
        fmt::format("session {} has a corrupt event log: {}", *id, *log.corrupt));
  }
  Json events = Json::array();
  // An absent `from` counts as 0 and is passed to `events_since` to pick the events.
  for (const Event& event : events_since(log.events, request.from.value_or(0))) {
    events.push_back(event_to_value(event));
  }
  return one_key(keys::kEvents, std::move(events));
}

Result op_send(Registry& registry, const wire::Request& request) {
  auto id = require_session_id(request);
  if (!id) return std::unexpected(std::move(id.error()));
  if (!request.text) return std::unexpected(fmt::format("{} needs text", keys::kOpSend));
  // Held from the lookup through the submit, so other gated work on this id waits until the
  // message is queued.
  GateHold gate(registry, *id);
  auto entry = find_live(registry, *id);
  if (!entry) return std::unexpected(not_open(*id));
  if (auto sent = submit_message(entry->handle, *request.text); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  return one_key(keys::kAccepted, true);
}

Result op_set(Registry& registry, const wire::Request& request) {
  auto id = require_session_id(request);
  if (!id) return std::unexpected(std::move(id.error()));
  if (!request.what)
    return std::unexpected(fmt::format("{} needs a `{}`", keys::kOpSet, keys::kWhat));
  // Parsed before the gate is taken, so a malformed value is refused without waiting on the
  // session.
  auto setting = parse_setting(*request.what, request.value);
  if (!setting) return std::unexpected(std::move(setting.error()));
  GateHold gate(registry, *id);
  auto entry = find_live(registry, *id);
  if (!entry) return std::unexpected(not_open(*id));
  if (auto applied = submit_setting(entry->handle, std::move(*setting)); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  return one_key(keys::kAccepted, true);
}

// Loads the session, queues its settings and start-up, starts its thread and registers it;
// then waits for both answers and attaches the connection. Runs under the session's gate, so
// no other `open` of the id runs meanwhile; the loading (the session's files, read and
// synced) happens before the registry lock is taken, which only guards the insertion. A
// session that fails after its insertion is taken out again, and its stop left in `failed`
// for the caller to finish once the gate is given back.
std::expected<std::shared_ptr<LiveEntry>, std::string> create_session(
    Registry& registry, const std::string& id, const wire::Request& request,
    std::vector<Setting> settings, const std::shared_ptr<ClientLink>& link, StopInFlight& failed) {
  // An explicit non-empty list wins; otherwise the providers are probed.
  std::vector<std::string> providers;
  if (request.providers && !request.providers->empty()) {
    providers = *request.providers;
  } else {
    providers = probe_providers();
  }
  // A client that hung up during the probe gets no session started for it.
  if (!link->open()) {
    return std::unexpected(fmt::format("connection closed while session {} was being opened", id));
  }
  // Once a shutdown has begun no session starts: the halt of the live sessions would miss it.
  if (registry.shutting_down || shutdown_noticed())
    return std::unexpected(std::string(kShuttingDown));

  auto listeners = std::make_shared<ListenerList>();
  auto slot = std::make_shared<HandleSlot>();
  std::optional<std::string> cwd;
  if (request.cwd && !request.cwd->empty()) cwd = request.cwd;
  // The files are read and synced here, outside the registry lock, which only the insertion below
  // takes.
  auto [state, handle] = load_session(id, std::move(providers), std::move(cwd),
                                      make_fan_out(id, listeners, slot), registry.knobs);
  {
    // The fan-out was built before the handle existed, so it reaches the handle through this slot,
    // filled under the slot's lock.
    std::lock_guard slot_lock(slot->lock);
    slot->handle = handle;
  }
  // Settings and start-up are queued before the thread exists; their answers are awaited only
  // after the insertion.
  auto settings_reply = submit_settings(handle, std::move(settings));
  if (!settings_reply) return std::unexpected(std::move(settings_reply.error()));
  auto startup_reply = request_startup(handle);
  if (!startup_reply) return std::unexpected(std::move(startup_reply.error()));

  std::shared_ptr<LiveEntry> entry;
  {
    std::lock_guard lock(registry.live_lock);
    // Checked again under the lock: shutdown_registry empties `live` under it, and the halt
    // at the start of a shutdown looks at `live` under it after the notice is given.
    if (registry.shutting_down || shutdown_noticed())
      return std::unexpected(std::string(kShuttingDown));
    // Spawned under the registry lock, so a thread starts only for an entry that is then inserted
    // and that a shutdown will see.
    auto thread = spawn_session(std::move(state));
    if (!thread) {
      return std::unexpected(
          fmt::format("session {} could not be started: {}", id, thread.error()));
    }
    entry =
        std::make_shared<LiveEntry>(std::move(handle), std::move(listeners), std::move(*thread));
    registry.live[id] = entry;
  }

  // Every failure from here on takes the inserted entry out again and leaves its stop in `failed`.
  auto fail = [&](std::string message) -> std::expected<std::shared_ptr<LiveEntry>, std::string> {
    failed = take_out_session(registry, id, entry.get());
    return std::unexpected(std::move(message));
  };
  // No answer means the session ended before replying; an answer that holds an error means a
  // setting was refused.
  if (auto answer = settings_reply->recv(); !answer) {
    return fail(fmt::format("session {} stopped while opening durable state", id));
  } else if (!*answer) {
    return fail(std::move(answer->error()));
  }
  if (auto started = starting_provider_error(*startup_reply, id); !started) {
    return fail(std::move(started.error()));
  }
  return entry;
}

Json opened_result(const std::string& id, uint64_t replayed, LiveEntry& entry) {
  Json opened = Json::object();
  opened[keys::kSession] = id;
  opened[keys::kReplayed] = replayed;
  opened[keys::kListeners] = static_cast<uint64_t>(listener_count(entry));
  opened[keys::kSnapshot] = wire::snapshot_to_value(read_snapshot(entry.handle));
  return opened;
}

Result op_open(Registry& registry, const wire::Request& request,
               const std::shared_ptr<ClientLink>& link) {
  auto id = require_session_id(request);
  if (!id) return std::unexpected(std::move(id.error()));
  // Active providers come first, then the listed settings in their given order.
  std::vector<Setting> settings;
  if (request.providers && !request.providers->empty()) {
    settings.push_back(Setting{Setting::ActiveProviders{*request.providers}});
  }
  if (request.value.is_array()) {
    auto listed = parse_setting_list(request.value.get_ref<const Json::array_t&>());
    if (!listed) return std::unexpected(std::move(listed.error()));
    std::move(listed->begin(), listed->end(), std::back_inserter(settings));
  }
  int64_t from = request.from.value_or(0);

  // Loops again only after a stopped entry was taken out, so the next pass opens the id afresh.
  for (;;) {
    // Declared before the gate: a stop taken out here is waited for after the gate is given
    // back, and only then does the reply leave.
    StopInFlight leftover;
    // This `open` may start the id's session thread: not while a stop of the id is in flight.
    GateHold gate(registry, *id, GateHold::Stops::waited_for);
    // Checked under the gate, so no session is created or attached once the shutdown flag is seen
    // here.
    if (registry.shutting_down) return std::unexpected(std::string(kShuttingDown));
    std::shared_ptr<LiveEntry> entry = find_live(registry, *id);
    // The entry is still in `live` although its thread has ended; attaching to it would serve
    // nothing.
    if (entry && read_snapshot(entry->handle).status == kStatusStopped) {
      // Its session thread has ended: let it go, then open afresh.
      leftover = take_out_session(registry, *id, entry.get());
      continue;
    }
    uint64_t replayed = 0;
    if (entry) {
      // Settings are applied before attaching, so the snapshot in the reply already reflects them.
      if (auto applied = await_settings(entry->handle, std::move(settings)); !applied) {
        return std::unexpected(std::move(applied.error()));
      }
      auto attached = attach_listener(entry, link, from);
      if (!attached) return std::unexpected(std::move(attached.error()));
      replayed = *attached;
    } else {
      auto created = create_session(registry, *id, request, std::move(settings), link, leftover);
      if (!created) return std::unexpected(std::move(created.error()));
      entry = std::move(*created);
      auto attached = attach_listener(entry, link, from);
      // A session created for this request but left with no listener is taken out rather than left
      // running.
      if (!attached) {
        leftover = take_out_session(registry, *id, entry.get());
        return std::unexpected(std::move(attached.error()));
      }
      replayed = *attached;
    }
    return opened_result(*id, replayed, *entry);
  }
}

// The operations the daemon speaks, in the order its refusal of an unknown one lists them.
// Each handler gets the request's own context; `shutdown` sets the closing flag only, the
// connection does the rest.
struct Call {
  // Borrowed references, valid only while the handler runs.
  Registry& registry;
  const wire::Request& request;
  const std::shared_ptr<ClientLink>& link;
};

struct Operation {
  std::string_view name;
  // A plain function pointer: the captureless lambdas below convert to it, which lets the table be
  // constexpr.
  Result (*run)(const Call& call);
};

// Searched in order by `dispatch_request`; `unknown_op` lists the names in this same order.
constexpr Operation kOperations[] = {
    {keys::kOpPing, [](const Call& c) { return op_ping(c.registry); }},
    {keys::kOpOpen, [](const Call& c) { return op_open(c.registry, c.request, c.link); }},
    {keys::kOpSend, [](const Call& c) { return op_send(c.registry, c.request); }},
    {keys::kOpSet, [](const Call& c) { return op_set(c.registry, c.request); }},
    {keys::kOpStop, [](const Call& c) { return op_stop(c.registry, c.request); }},
    {keys::kOpDetach, [](const Call& c) { return op_detach(c.registry, c.request, *c.link); }},
    {keys::kOpStatus, [](const Call& c) { return op_status(c.registry, c.request); }},
    {keys::kOpEvents, [](const Call& c) { return op_events(c.request); }},
    {keys::kOpSessions, [](const Call& c) { return op_sessions(c.registry); }},
    {keys::kOpProviders, [](const Call& c) { return op_providers(c.request); }},
    {keys::kOpDial, [](const Call& c) { return op_dial(c.request); }},
    {keys::kOpAccount, [](const Call& c) { return op_account(c.request); }},
    {keys::kOpTest, [](const Call& c) { return op_test(c.request); }},
    {keys::kOpShutdown,
     [](const Call& c) -> Result {
       // Only the flag is set here; the connection acts on it after this reply.
       c.registry.closing = true;
       return one_key(keys::kStopping, true);
     }},
};

// Joins every name in the table with ", "; for an op "x" the message reads "unknown op x; parley
// speaks: " followed by that list.
std::string unknown_op(const std::string& op) {
  std::string names;
  for (const Operation& operation : kOperations) {
    if (!names.empty()) names += ", ";
    names += operation.name;
  }
  return fmt::format("unknown op {}; parley speaks: {}", op, names);
}

}  // namespace

std::expected<Json, std::string> dispatch_request(Registry& registry, const wire::Request& request,
                                                  const std::shared_ptr<ClientLink>& link) {
  try {
    // Validated before the op is looked up, so a malformed id is refused even with an unknown op.
    if (request.session) {
      if (auto valid = validate_session_id(*request.session); !valid) {
        return std::unexpected(std::move(valid.error()));
      }
    }
    const std::string& op = request.op;
    // `shutdown` stays allowed while closing, so a repeated shutdown still gets its reply.
    if (registry.closing && op != keys::kOpShutdown)
      return std::unexpected(std::string(kShuttingDown));
    for (const Operation& operation : kOperations) {
      if (operation.name == op) return operation.run(Call{registry, request, link});
    }
    return std::unexpected(unknown_op(op));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("{} failed inside the daemon: {}", request.op, e.what()));
  } catch (...) {
    return std::unexpected(fmt::format("{} failed inside the daemon", request.op));
  }
}

}  // namespace parley
