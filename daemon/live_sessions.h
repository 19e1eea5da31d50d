// The daemon's table of live sessions (Registry): sessions that `open` loaded and whose session
// thread runs, until they are let go. It serialises the operations on one session id through
// per-id gates, keeps each live session's listeners (the connections attached to it), replays a
// session's log to a connection that attaches, pushes every new event to the listeners as an
// "event" frame on the session thread itself, and sends "gone" when a session stops. Nothing of
// it is persisted and nothing here writes to the daemon's log.
//
// Lock order, outermost first: a session's gate; the registry lock (`live` and `stopping`); an
// entry's listener lock; its idle-time lock; a session's status-record lock innermost. The gate
// table's lock is taken alone, or under a held gate when the gate is released. An entry's
// `thread` lock is taken with no other lock of the entry held. A session's handle-slot lock is
// taken alone (by `open`, which fills it) or by the fan-out with no lock of the entry held, and
// only the status-record lock inside it. No lock is held while anything waits for a session
// thread or its agents: a stop is begun under the gate and waited for after the gate is given
// back (StopInFlight), and an `open` waits for a stop of its id in flight before it takes the
// gate. Nothing here waits for a client: a replay is written by the connection's own writer (a
// LineFeed).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/chat/engine_knobs.h"
#include "core/chat/session_handle.h"
#include "daemon/client_link.h"

namespace parley {

// How long the replay of an attach may take, all its frames together, from the attach on: a
// connection that does not take the backlog in that time loses the listener, with "gone".
inline constexpr std::chrono::seconds kReplayWait{30};

// One attached connection of one session. Every field but `link` is under the session's
// listener lock.
struct Listener {
  std::shared_ptr<ClientLink> link;
  // The lowest sequence number that may still be sent to this listener: what keeps the
  // replay and the fan-out from sending an event twice or leaving a gap.
  int64_t next_seq = 0;
  // While the listener's replay is written, the frames for it wait here in order (the JSON
  // text with its event's seq, negative when not logged) rather than in the outbound queue,
  // and the replay writes them after the backlog. As in the queue, nobody who holds a frame
  // waits: a listener that lets kOutboundQueueLimit frames pile up here loses its replay.
  bool replaying = false;
  bool overrun = false;
  std::deque<std::pair<int64_t, std::string>> held;
};

// A live session's listeners, in order of attachment, under the listener lock. Shared by the
// entry and the session's EventSubscriber.
struct ListenerList {
  std::mutex lock;
  std::vector<std::shared_ptr<Listener>> listeners;
};

// The session's handle as the fan-out sees it: empty until `open` has loaded the session. Its
// lock is taken alone, and only the status-record lock inside it.
struct HandleSlot {
  std::mutex lock;
  std::optional<SessionHandle> handle;
};

struct LiveEntry {
  LiveEntry(SessionHandle handle, std::shared_ptr<ListenerList> listeners, std::thread thread);
  ~LiveEntry();
  LiveEntry(const LiveEntry&) = delete;
  LiveEntry& operator=(const LiveEntry&) = delete;

  SessionHandle handle;
  std::shared_ptr<ListenerList> listeners;
  std::mutex thread_lock;
  std::thread thread;  // joined by the stop of the entry, which takes it out
  std::mutex idle_lock;
  // Set when a detach finds or leaves the list empty, cleared when a listener attaches; an
  // entry without one is never cold.
  std::optional<std::chrono::steady_clock::time_point> idle_since;
  std::atomic<bool> stopping{false};  // set once, under the listener lock, when its stop begins
};

struct Registry {
  explicit Registry(std::string started, EngineKnobs knobs = {})
      : started(std::move(started)), knobs(std::move(knobs)) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  const std::string started;  // the daemon's start time text
  const EngineKnobs knobs;    // given to every session `open` loads; tests stand in for providers

  std::mutex live_lock;  // the registry lock
  std::map<std::string, std::shared_ptr<LiveEntry>> live;
  // Entries taken out of `live` whose stop has begun and whose session thread has not been
  // waited for yet. An entry moves from `live` to here in one step under the registry lock, so
  // that an id's session thread is always found in one of the two: no `open` starts a second
  // thread on an id's files while the first still runs. `stopped` is signalled whenever one
  // leaves.
  std::vector<std::shared_ptr<LiveEntry>> stopping;
  std::condition_variable stopped;

  std::mutex gates_lock;
  std::map<std::string, std::shared_ptr<std::mutex>> gates;

  std::atomic<bool> shutting_down{false};  // `open` creates no session once set
  std::atomic<bool> closing{false};        // the daemon's closing flag; never cleared
};

// The gate of one session id, locked for the holder's whole operation. Its release drops the
// id's table entry when nobody else holds or waits for the gate.
class GateHold {
 public:
  // Whether the gate is taken only once no stop of the id is in flight: what an operation that
  // may start the id's session thread needs. The wait for the stop holds no lock, and since
  // every stop but the daemon's last begins under the gate, none begins while it is held.
  enum class Stops { ignored, waited_for };

  GateHold(Registry& registry, std::string id, Stops stops = Stops::ignored);
  // Takes the gate only if nobody holds it: `held()` says whether it did.
  GateHold(Registry& registry, std::string id, std::try_to_lock_t);
  ~GateHold();
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;

  bool held() const { return held_; }

 private:
  Registry& registry_;
  std::string id_;
  std::shared_ptr<std::mutex> gate_;
  bool held_ = true;
};

// The shared gate of an id, created when missing; not locked.
std::shared_ptr<std::mutex> session_gate(Registry& registry, const std::string& id);

std::shared_ptr<LiveEntry> find_live(Registry& registry, const std::string& id);

// The stop of one entry, begun: the entry has left `live` for `stopping` and its session has
// been told to stop. `finish` waits for the session thread (and so for its agents' stop), sends
// "gone" to the listeners and takes the entry off `stopping`; destruction finishes a stop not
// yet finished. Whoever holds one must hold no lock when it finishes: declared before a
// GateHold in the same scope, it is finished after the gate is given back. Movable; empty when
// made by default or when there was nothing to stop.
class StopInFlight {
 public:
  StopInFlight() = default;
  StopInFlight(StopInFlight&& other) noexcept;
  StopInFlight& operator=(StopInFlight&& other) noexcept;
  ~StopInFlight();

  explicit operator bool() const { return entry_ != nullptr; }
  const std::shared_ptr<LiveEntry>& entry() const { return entry_; }
  void finish() noexcept;

 private:
  friend StopInFlight take_out_session(Registry&, const std::string&, const LiveEntry*);
  StopInFlight(Registry& registry, std::shared_ptr<LiveEntry> entry);

  Registry* registry_ = nullptr;
  std::shared_ptr<LiveEntry> entry_;
};

// Takes the id's entry out of `live` (only when it is `*only`, if given) and begins its stop.
// Called under the id's gate, or at the daemon's end. Empty when there was no such entry.
StopInFlight take_out_session(Registry& registry, const std::string& id,
                              const LiveEntry* only = nullptr);

// Waits, holding no lock, until no stop of the id is in flight.
void wait_for_stops(Registry& registry, const std::string& id);

// Stops the id's live session: true when it was live. Returns once its session thread has
// ended and "gone" was sent; when it was not live, once a stop of it already in flight has
// ended.
bool remove_session(Registry& registry, const std::string& id);

// "gone" with the session's final snapshot to every listener.
void broadcast_gone(LiveEntry& entry);

// Attaches the connection (replacing its earlier listener of the session) and queues the
// replay of the logged events from `from` on (negative: none, only what is logged from now
// on), without waiting for the client: its writer writes the backlog and then what was fanned
// out meanwhile, all within `limit`, or drops the listener and writes "gone" in place of the
// rest. The number of logged events found from the start on, or a failure text.
std::expected<uint64_t, std::string> attach_listener(
    const std::shared_ptr<LiveEntry>& entry, std::shared_ptr<ClientLink> link, int64_t from,
    std::chrono::steady_clock::duration limit = kReplayWait);

void detach_listener(LiveEntry& entry, uint64_t connection_id);

// detach_listener for every live session: the end of a connection. The registry lock is
// only held while the entries are looked up.
void detach_everywhere(Registry& registry, uint64_t connection_id);

// The live entries in id order, looked up under the registry lock.
std::vector<std::shared_ptr<LiveEntry>> live_entries(Registry& registry);

size_t listener_count(LiveEntry& entry);

// Not busy, not in a turn, and idle strictly longer than `limit_seconds` since the last
// detach that left no listener.
bool is_cold(LiveEntry& entry, uint64_t limit_seconds);

// The subscriber a session's thread hands its new events to: its body is fan_out_events,
// which sends nothing while `slot` is empty.
EventSubscriber make_fan_out(std::string id, std::shared_ptr<ListenerList> listeners,
                             std::shared_ptr<HandleSlot> slot);

// Hands the events of one hand-over as "event" frames to every listener that has not seen
// them, each listener's frames queued together as one item. Each frame carries the snapshot
// of the session right after its event (the current one for an event that has none). Runs on
// the session thread and never waits for a client.
void fan_out_events(const std::string& id, ListenerList& listeners, HandleSlot& slot,
                    std::vector<LoggedEvent> events);

// Waits for the answer to the session's start-up command.
std::expected<void, std::string> starting_provider_error(ReplyReceiver& startup,
                                                         const std::string& id);

// Tells every live session that it is being stopped, before the requests in flight are
// drained: nothing they wait on an agent for (its start, a write it does not read) holds up the
// shutdown. The sessions are stopped afterwards, by shutdown_registry.
void halt_live_sessions(Registry& registry);

// The daemon's end: no new sessions, every live session told to stop (in id order) and then
// waited for, together with the stops already in flight, the shared agent processes stopped.
void shutdown_registry(Registry& registry);

}  // namespace parley
