#include "daemon/live_sessions.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/providers/drivers.h"
#include "core/session/event_log.h"
#include "daemon/wire.h"

namespace parley {
namespace {

using Clock = std::chrono::steady_clock;

std::string closed_while_opening(const std::string& id) {
  return fmt::format("connection closed while session {} was being opened", id);
}

std::string stopped_while_opening(const std::string& id) {
  return fmt::format("session {} stopped while it was being opened", id);
}

// Removes every listener of the connection; under the listener lock.
void remove_connection(ListenerList& list, uint64_t connection_id) {
  std::erase_if(list.listeners,
                [&](const auto& listener) { return listener->link->id() == connection_id; });
}

// Under the listener lock.
void mark_idle_now(LiveEntry& entry) {
  std::lock_guard idle(entry.idle_lock);
  entry.idle_since = Clock::now();
}

// Hands one frame to a listener: held while its replay runs, else queued (which never waits).
// Under the listener lock.
void deliver(Listener& listener, int64_t seq, const std::string& text) {
  if (seq >= 0 && seq < listener.next_seq) return;
  if (listener.replaying) {
    if (listener.held.size() >= kOutboundQueueLimit) {
      listener.overrun = true;
    } else {
      listener.held.emplace_back(seq, text);
    }
    return;
  }
  if (seq >= 0) listener.next_seq = seq + 1;
  queue_line(*listener.link, text);
}

// Whether the listener is still in the list; under the listener lock.
bool listed(const ListenerList& list, const std::shared_ptr<Listener>& listener) {
  return std::ranges::find(list.listeners, listener) != list.listeners.end();
}

// The replay of one attach, written by the connection's writer as it comes to it: the logged
// events from the start, then what was held for the listener meanwhile, each logged event at
// most once and in order; the listener then takes its frames straight into the queue. The
// feed holds the listener list, not the entry, so that a "gone" held for the listener is
// still written after the entry was let go.
class BacklogFeed final : public LineFeed {
 public:
  BacklogFeed(std::string id, std::weak_ptr<LiveEntry> entry, std::shared_ptr<ListenerList> list,
              std::shared_ptr<Listener> listener, std::vector<Event> kept, Snapshot snapshot,
              int64_t start, Clock::time_point deadline)
      : id_(std::move(id)),
        entry_(std::move(entry)),
        list_(std::move(list)),
        listener_(std::move(listener)),
        kept_(std::move(kept)),
        snapshot_(std::move(snapshot)),
        next_seq_(start),
        deadline_(deadline) {}

  Clock::time_point deadline() const override { return deadline_; }

  std::optional<std::string> next() override {
    while (!done_) {
      if (next_kept_ < kept_.size()) {
        Event& event = kept_[next_kept_++];
        if (!first_time(event.seq)) continue;
        try {
          return line(
              wire::frame_to_json(wire::make_event_frame(id_, std::move(event), snapshot_)));
        } catch (...) {
          continue;  // a frame that cannot be serialised is skipped
        }
      }
      if (!held_.empty()) {
        auto [seq, text] = std::move(held_.front());
        held_.pop_front();
        if (first_time(seq)) return line(std::move(text));
        continue;
      }
      std::lock_guard lock(list_->lock);
      if (!listed(*list_, listener_)) break;  // detached meanwhile
      if (listener_->overrun) return drop();
      if (listener_->held.empty()) {
        listener_->replaying = false;
        listener_->next_seq = std::max(listener_->next_seq, next_seq_);
        break;
      }
      held_.swap(listener_->held);
    }
    done_ = true;
    return std::nullopt;
  }

  std::optional<std::string> late() override {
    std::lock_guard lock(list_->lock);
    return drop();
  }

 private:
  bool first_time(int64_t seq) {
    if (seq < 0) return true;
    if (seq < next_seq_) return false;
    next_seq_ = seq + 1;
    return true;
  }

  static std::string line(std::string text) {
    text.push_back('\n');
    return text;
  }

  // Under the listener lock: the listener leaves the list, and "gone" ends the feed.
  std::optional<std::string> drop() {
    done_ = true;
    if (!listed(*list_, listener_)) return std::nullopt;
    std::erase(list_->listeners, listener_);
    Snapshot now = snapshot_;
    if (auto entry = entry_.lock()) {
      if (list_->listeners.empty()) mark_idle_now(*entry);
      now = read_snapshot(entry->handle);
    }
    return line(wire::frame_to_json(wire::make_gone_frame(id_, std::move(now))));
  }

  const std::string id_;
  const std::weak_ptr<LiveEntry> entry_;
  const std::shared_ptr<ListenerList> list_;
  const std::shared_ptr<Listener> listener_;
  std::vector<Event> kept_;
  size_t next_kept_ = 0;
  std::deque<std::pair<int64_t, std::string>> held_;  // taken over from the listener
  const Snapshot snapshot_;                           // carried by every replayed frame
  int64_t next_seq_;
  const Clock::time_point deadline_;
  bool done_ = false;
};

}  // namespace

LiveEntry::LiveEntry(SessionHandle handle, std::shared_ptr<ListenerList> listeners,
                     std::thread thread)
    : handle(std::move(handle)), listeners(std::move(listeners)), thread(std::move(thread)) {}

LiveEntry::~LiveEntry() {
  // Every entry is stopped (and its thread joined) before it is let go; a thread left over
  // here would end the process if destroyed joinable.
  if (thread.joinable()) thread.detach();
}

std::shared_ptr<std::mutex> session_gate(Registry& registry, const std::string& id) {
  std::lock_guard lock(registry.gates_lock);
  auto& gate = registry.gates[id];
  if (!gate) gate = std::make_shared<std::mutex>();
  return gate;
}

namespace {

// Whether a stop of the id is in flight; under the registry lock.
bool stop_in_flight(const Registry& registry, const std::string& id) {
  return std::ranges::any_of(registry.stopping,
                             [&](const auto& entry) { return entry->handle.id == id; });
}

}  // namespace

GateHold::GateHold(Registry& registry, std::string id, Stops stops)
    : registry_(registry), id_(std::move(id)), gate_(session_gate(registry, id_)) {
  for (;;) {
    if (stops == Stops::waited_for) wait_for_stops(registry_, id_);
    gate_->lock();
    if (stops == Stops::ignored) return;
    std::lock_guard lock(registry_.live_lock);
    if (!stop_in_flight(registry_, id_)) return;
    // A stop began between the wait and the gate: wait for that one too.
    gate_->unlock();
  }
}

GateHold::GateHold(Registry& registry, std::string id, std::try_to_lock_t)
    : registry_(registry),
      id_(std::move(id)),
      gate_(session_gate(registry, id_)),
      held_(gate_->try_lock()) {}

GateHold::~GateHold() {
  {
    std::lock_guard lock(registry_.gates_lock);
    auto it = registry_.gates.find(id_);
    // Shares are only taken under the gate table's lock: the table's and this one left means
    // nobody else holds or waits for the gate.
    if (it != registry_.gates.end() && it->second == gate_ && gate_.use_count() == 2) {
      registry_.gates.erase(it);
    }
  }
  if (held_) gate_->unlock();
}

std::shared_ptr<LiveEntry> find_live(Registry& registry, const std::string& id) {
  std::lock_guard lock(registry.live_lock);
  auto it = registry.live.find(id);
  return it == registry.live.end() ? nullptr : it->second;
}

namespace {

// The first half of a stop: the session is told, nothing waits for it. False when another stop
// of the entry began first.
bool begin_stop(LiveEntry& entry) {
  {
    std::lock_guard lock(entry.listeners->lock);
    if (entry.stopping.exchange(true)) return false;
  }
  request_stop(entry.handle);  // a thread that has ended already needs no stop
  return true;
}

// The second half: the wait for the session thread, then "gone" to the listeners.
void finish_stop(LiveEntry& entry) {
  std::thread thread;
  {
    std::lock_guard lock(entry.thread_lock);
    thread = std::move(entry.thread);
  }
  if (thread.joinable()) thread.join();
  broadcast_gone(entry);
}

}  // namespace

StopInFlight::StopInFlight(Registry& registry, std::shared_ptr<LiveEntry> entry)
    : registry_(&registry), entry_(std::move(entry)) {}

StopInFlight::StopInFlight(StopInFlight&& other) noexcept
    : registry_(other.registry_), entry_(std::move(other.entry_)) {}

StopInFlight& StopInFlight::operator=(StopInFlight&& other) noexcept {
  if (this != &other) {
    finish();
    registry_ = other.registry_;
    entry_ = std::move(other.entry_);
  }
  return *this;
}

StopInFlight::~StopInFlight() {
  finish();
}

void StopInFlight::finish() noexcept {
  if (!entry_) return;
  try {
    finish_stop(*entry_);
  } catch (...) {
    // A "gone" that cannot be built is lost; the stop itself has ended.
  }
  {
    std::lock_guard lock(registry_->live_lock);
    std::erase(registry_->stopping, entry_);
  }
  registry_->stopped.notify_all();
  entry_.reset();
}

StopInFlight take_out_session(Registry& registry, const std::string& id, const LiveEntry* only) {
  StopInFlight stop;
  {
    std::lock_guard lock(registry.live_lock);
    auto it = registry.live.find(id);
    if (it == registry.live.end() || (only != nullptr && it->second.get() != only)) return stop;
    registry.stopping.push_back(it->second);
    stop = StopInFlight(registry, std::move(it->second));
    registry.live.erase(it);
  }
  // Only the one who took an entry out of `live` stops it: this is its first stop.
  begin_stop(*stop.entry_);
  return stop;
}

void wait_for_stops(Registry& registry, const std::string& id) {
  std::unique_lock lock(registry.live_lock);
  registry.stopped.wait(lock, [&] { return !stop_in_flight(registry, id); });
}

bool remove_session(Registry& registry, const std::string& id) {
  // An `open` of the id holds the gate while its agent starts: the session hears of the stop
  // first, so that the start gives up instead of holding the stop up.
  if (auto live = find_live(registry, id); live && live->handle.halted) {
    live->handle.halted->store(true);
  }
  StopInFlight stop;  // finished after the gate is given back
  {
    GateHold gate(registry, id);
    stop = take_out_session(registry, id);
  }
  if (!stop) {
    // Stopped already, or being stopped by someone else: answered once that stop has ended.
    wait_for_stops(registry, id);
    return false;
  }
  stop.finish();
  return true;
}

void broadcast_gone(LiveEntry& entry) {
  std::string text =
      wire::frame_to_json(wire::make_gone_frame(entry.handle.id, read_snapshot(entry.handle)));
  std::lock_guard lock(entry.listeners->lock);
  for (const auto& listener : entry.listeners->listeners) deliver(*listener, -1, text);
}

std::expected<uint64_t, std::string> attach_listener(const std::shared_ptr<LiveEntry>& entry,
                                                     std::shared_ptr<ClientLink> link, int64_t from,
                                                     Clock::duration limit) {
  auto deadline = Clock::now() + limit;
  const std::string& id = entry->handle.id;
  ListenerList& list = *entry->listeners;
  auto listener = std::make_shared<Listener>();
  int64_t start = 0;
  {
    std::lock_guard lock(list.lock);
    if (!link->open()) return std::unexpected(closed_while_opening(id));
    if (entry->stopping.load()) return std::unexpected(stopped_while_opening(id));
    Snapshot before = read_snapshot(entry->handle);
    if (before.status == kStatusStopped) return std::unexpected(stopped_while_opening(id));
    remove_connection(list, link->id());
    listener->link = link;
    start = from >= 0 ? from : before.seq + 1;
    listener->next_seq = start;
    listener->replaying = true;
    list.listeners.push_back(listener);
    std::lock_guard idle(entry->idle_lock);
    entry->idle_since.reset();
  }

  // The log is read after the listener was attached: an event is either in what is read here
  // or held for the listener, and the feed writes it once.
  std::vector<Event> kept = events_since(read_event_log(id).events, start);
  uint64_t found = kept.size();
  auto feed = std::make_shared<BacklogFeed>(id, entry, entry->listeners, listener, std::move(kept),
                                            read_snapshot(entry->handle), start, deadline);
  if (queue_feed(*link, std::move(feed))) return found;
  std::lock_guard lock(list.lock);
  std::erase(list.listeners, listener);
  if (list.listeners.empty()) mark_idle_now(*entry);
  return std::unexpected(closed_while_opening(id));
}

void detach_listener(LiveEntry& entry, uint64_t connection_id) {
  std::lock_guard lock(entry.listeners->lock);
  remove_connection(*entry.listeners, connection_id);
  if (entry.listeners->listeners.empty()) mark_idle_now(entry);
}

void detach_everywhere(Registry& registry, uint64_t connection_id) {
  for (const auto& entry : live_entries(registry)) detach_listener(*entry, connection_id);
}

std::vector<std::shared_ptr<LiveEntry>> live_entries(Registry& registry) {
  std::vector<std::shared_ptr<LiveEntry>> entries;
  std::lock_guard lock(registry.live_lock);
  entries.reserve(registry.live.size());
  for (const auto& [id, entry] : registry.live) entries.push_back(entry);
  return entries;
}

size_t listener_count(LiveEntry& entry) {
  std::lock_guard lock(entry.listeners->lock);
  return entry.listeners->listeners.size();
}

bool is_cold(LiveEntry& entry, uint64_t limit_seconds) {
  Snapshot snapshot = read_snapshot(entry.handle);
  if (snapshot.status == kStatusBusy || snapshot.in_turn) return false;
  std::lock_guard idle(entry.idle_lock);
  if (!entry.idle_since) return false;
  auto elapsed = std::max(Clock::duration::zero(), Clock::now() - *entry.idle_since);
  // Compared in nanoseconds against the whole seconds, saturating for huge limits.
  auto limit = std::chrono::duration<long double>(static_cast<long double>(limit_seconds));
  return std::chrono::duration<long double>(elapsed) > limit;
}

EventSubscriber make_fan_out(std::string id, std::shared_ptr<ListenerList> listeners,
                             std::shared_ptr<HandleSlot> slot) {
  return EventSubscriber([id = std::move(id), listeners = std::move(listeners),
                          slot = std::move(slot)](std::vector<LoggedEvent> events) {
    try {
      fan_out_events(id, *listeners, *slot, std::move(events));
    } catch (...) {
      // Nothing a client does may stop the session thread; the frames are lost.
    }
  });
}

void fan_out_events(const std::string& id, ListenerList& list, HandleSlot& slot,
                    std::vector<LoggedEvent> events) {
  if (events.empty()) return;
  {
    std::lock_guard lock(list.lock);
    if (list.listeners.empty()) return;
  }
  Snapshot current_snapshot;
  {
    std::lock_guard lock(slot.lock);
    if (!slot.handle) return;
    current_snapshot = read_snapshot(*slot.handle);
  }
  const Snapshot* current = &current_snapshot;
  // Serialised once for all, into one text that every listener's queue shares. A listener that
  // attaches after the look above finds the events in the log (they are logged before they are
  // handed over), unless they were not logged: an event that was not logged (negative seq)
  // reaches those listening now and moves no mark.
  struct Frame {
    int64_t seq;
    size_t begin;
    size_t end;
  };
  std::vector<Frame> frames;
  frames.reserve(events.size());
  auto text = std::make_shared<std::string>();
  text->reserve(events.size() * 512);
  for (const LoggedEvent& logged : events) {
    size_t begin = text->size();
    wire::append_event_frame_line(*text, id, logged.event, logged.after ? *logged.after : *current);
    frames.push_back({logged.event.seq, begin, text->size()});
  }
  std::shared_ptr<const std::string> shared = std::move(text);
  auto frame_text = [&](const Frame& f) {
    return shared->substr(f.begin, f.end - f.begin - 1);  // without its "\n"
  };

  std::lock_guard lock(list.lock);
  for (const auto& listener : list.listeners) {
    if (listener->replaying) {
      for (const Frame& f : frames) deliver(*listener, f.seq, frame_text(f));
      continue;
    }
    // The frames this listener has not seen: normally all of them, or all but a prefix that
    // its replay already wrote; one range of the shared text then serves.
    std::vector<const Frame*> wanted;
    for (const Frame& f : frames) {
      if (f.seq >= 0 && f.seq < listener->next_seq) continue;
      if (f.seq >= 0) listener->next_seq = f.seq + 1;
      wanted.push_back(&f);
    }
    if (wanted.empty()) continue;
    bool contiguous = true;
    for (size_t i = 1; i < wanted.size() && contiguous; ++i) {
      contiguous = wanted[i]->begin == wanted[i - 1]->end;
    }
    if (contiguous) {
      queue_lines(*listener->link, shared, wanted.front()->begin, wanted.back()->end,
                  wanted.size());
      continue;
    }
    auto own = std::make_shared<std::string>();
    for (const Frame* f : wanted) own->append(*shared, f->begin, f->end - f->begin);
    size_t size = own->size();
    queue_lines(*listener->link, std::move(own), 0, size, wanted.size());
  }
}

std::expected<void, std::string> starting_provider_error(ReplyReceiver& startup,
                                                         const std::string& id) {
  if (auto answer = startup.recv()) return std::move(*answer);
  return std::unexpected(fmt::format("session {} stopped while starting its provider", id));
}

void halt_live_sessions(Registry& registry) {
  std::lock_guard lock(registry.live_lock);
  for (auto& [id, entry] : registry.live) {
    if (entry->handle.halted) entry->handle.halted->store(true);
  }
}

void shutdown_registry(Registry& registry) {
  registry.shutting_down = true;
  // Every session is told first, in id order, then waited for: their agents' graces run side by
  // side, and the daemon's stop takes as long as the slowest, not their sum.
  // No `open` adds an entry once `shutting_down` is set.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(registry.live_lock);
    for (const auto& [id, entry] : registry.live) ids.push_back(id);
  }
  std::vector<StopInFlight> stops;
  std::vector<std::shared_ptr<ListenerList>> lists;
  for (const std::string& id : ids) {
    if (auto stop = take_out_session(registry, id)) {
      lists.push_back(stop.entry()->listeners);
      stops.push_back(std::move(stop));
    }
  }
  for (auto& stop : stops) stop.finish();
  // So do the stops that began elsewhere (the idle reaper's): the process must not end under a
  // session thread that is still writing its files.
  {
    std::unique_lock lock(registry.live_lock);
    registry.stopped.wait(lock, [&] { return registry.stopping.empty(); });
  }
  // The process ends soon after: let the writers deliver the "gone" frames first.
  std::vector<std::shared_ptr<ClientLink>> links;
  for (const auto& list : lists) {
    std::lock_guard lock(list->lock);
    for (const auto& listener : list->listeners) links.push_back(listener->link);
  }
  std::vector<ClientLink*> raw;
  for (const auto& link : links) raw.push_back(link.get());
  finish_connections(raw);
  stop_shared_agents();
}

}  // namespace parley
