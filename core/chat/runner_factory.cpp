/*
 * Makes, opens and installs the provider runners of a session. open_runner takes a new epoch and
 * builds an EventSink that queues the runner's events, tagged with that epoch, as commands for the
 * session thread. It picks the runner from a driver, then from the extra_runners knob, then from
 * the test providers, and opens it with the seed events_for_seed chooses. record_launch installs
 * the opened runner, stores its native id and watermark in the metadata, and logs "launch". The
 * close helpers take down the installed and the parked runners.
 */
#include "core/chat/runner_factory.h"

#include <limits>

#include <fmt/format.h>

#include "core/chat/event_intake.h"
#include "core/chat/session_status.h"
#include "core/chat/session_store.h"
#include "core/providers/drivers.h"
#include "core/providers/test_provider.h"

namespace parley {

std::shared_ptr<IntakeGauge> make_intake_gauge() {
  return std::make_shared<IntakeGauge>(kIntakeEventLimit, kIntakeByteLimit);
}

void forward_provider_event(const CommandSender& sender, IntakeGauge* intake, uint64_t epoch,
                            Event event, const EventNote& note) {
  // What an agent sent is bounded here, before it takes memory in the queue.
  bound_event(event);
  // The weight is taken after bounding, so the intake counts what is actually queued.
  size_t weight = event_weight(event);
  if (intake) intake->add(weight);
  SessionCommand::ProviderEvent command{std::move(event), weight, epoch, note.generation,
                                        note.confirmed_as};
  // A session that has ended drops the event; the runner is not told.
  if (!sender.send(SessionCommand{std::move(command)}) && intake) intake->remove(weight);
}

EventSink make_event_sink(const CommandSender& sender, uint64_t epoch, SinkControls controls) {
  IntakeGauge* intake = controls.intake.get();  // kept alive by the sink's controls
  return EventSink(
      [sender, intake, epoch](Event event, EventNote note) {
        try {
          forward_provider_event(sender, intake, epoch, std::move(event), note);
        } catch (...) {
          // Runs on a runner's thread: nothing may escape into the driver.
        }
      },
      std::move(controls));
}

std::expected<OpenedRunner, std::string> open_runner(SessionState& state, const std::string& name,
                                                     const RunnerOptions& options,
                                                     const std::string& resume, int64_t position) {
  // The epoch is taken before anything can fail, so a failed open still uses it. It stops
  // advancing at the uint64_t maximum instead of wrapping to 0.
  uint64_t epoch = state.slot.next_epoch;
  if (state.slot.next_epoch < std::numeric_limits<uint64_t>::max()) ++state.slot.next_epoch;
  // Each epoch records the turn current when it was opened; bind_epoch_to_turn later moves it to
  // the turn it serves.
  state.slot.epoch_turns[epoch] = state.turns.turn;
  EventSink sink = make_event_sink(state.command_sender, epoch, {state.intake, state.halted});

  std::unique_ptr<ProviderRunner> runner;
  // A driver's id is matched before anything else, so that a test provider registered under
  // one is never opened.
  if (const DriverEntry* driver = find_driver(name)) {
    runner = driver->make_runner(options, sink);
  } else {
    // The knob may return null for a name it does not serve; the test providers are tried next.
    if (state.knobs.extra_runners)
      runner = state.knobs.extra_runners(state.id, name, options, sink);
    if (!runner) runner = make_test_runner(name, state.id, options, sink);
  }
  if (!runner) return std::unexpected(fmt::format("unknown provider {}", name));

  // A resumed native session already holds this provider's own events, so only a non-empty resume
  // leaves them out of the seed.
  std::vector<Event> seed = events_for_seed(state, name, position, !resume.empty());
  // On a failed open the runner is destroyed here and the caller gets the runner's own error text.
  if (auto opened = runner->open(resume, std::move(seed)); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  return OpenedRunner{std::move(runner), epoch};
}

std::vector<Event> history_since(const std::vector<Event>& events, int64_t from) {
  std::vector<Event> out;
  for (const Event& e : events) {
    if (e.seq >= from && is_turn_content(e.type)) out.push_back(e);
  }
  return out;
}

std::vector<Event> events_for_seed(const SessionState& state, const std::string& name,
                                   int64_t position, bool exclude_own) {
  // The seed never starts before the last hand-off. For example, position 1 with history_start 3
  // starts at seq 3.
  int64_t from = std::max(position, state.recovering.history_start);
  std::vector<Event> seed = history_since(logged_events_since(state, from), from);
  if (exclude_own) {
    std::erase_if(
        seed, [&](const Event& e) { return e.provider == name && !extra_flag(e.extra, "late"); });
  }
  return seed;
}

void close_runner(SessionState& state) {
  // Moving the runner out first leaves the slot empty before interrupt and close run.
  if (auto runner = std::move(state.slot.runner)) {
    if (state.turns.in_turn) runner->interrupt();
    runner->close();
  }
  // The epoch is forgotten even when no runner was installed.
  state.slot.turn_epoch.reset();
}

void close_parked_runners(SessionState& state) {
  for (auto& [name, parked] : state.slot.parked_runners) {
    if (parked.runner) parked.runner->close();
  }
  state.slot.parked_runners.clear();
}

void close_parked_runner(SessionState& state, std::string_view provider) {
  auto it = state.slot.parked_runners.find(std::string(provider));
  if (it == state.slot.parked_runners.end()) return;
  // The entry is erased before close runs, so the map no longer holds the runner being closed.
  std::unique_ptr<ProviderRunner> runner = std::move(it->second.runner);
  state.slot.parked_runners.erase(it);
  if (runner) runner->close();
}

void empty_slot(SessionState& state) {
  close_runner(state);
  close_parked_runners(state);
  state.slot.running_launch.reset();
}

void bind_epoch_to_turn(SessionState& state) {
  if (state.slot.turn_epoch) state.slot.epoch_turns[*state.slot.turn_epoch] = state.turns.turn;
}

void hold_watermark_below(SessionState& state, int64_t seq) {
  // The lowest mark is kept. With seq 10 the mark is 9; a held mark of 7 stays 7, while a held
  // mark of 12 drops to 9.
  int64_t below = seq - 1;
  state.slot.watermark_override = std::min(below, state.slot.watermark_override.value_or(below));
}

LaunchRecord launch_settings(const SessionState& state, const Pick& pick) {
  return LaunchRecord{pick.provider, pick.model, pick.effort, state.launch};
}

int64_t last_logged_seq(const SessionState& state) {
  return state.log.last_seq;
}

// A missing or ill-typed providers map, entry, id or synced yields "" and -1.
std::pair<std::string, int64_t> provider_record(const SessionState& state,
                                                const std::string& provider) {
  std::string id;
  int64_t synced = -1;
  const Json& doc = state.meta.document;
  auto providers = doc.find("providers");
  if (providers == doc.end() || !providers->is_object()) return {id, synced};
  auto entry = providers->find(provider);
  if (entry == providers->end() || !entry->is_object()) return {id, synced};
  if (auto it = entry->find("id"); it != entry->end() && it->is_string()) {
    id = it->get<std::string>();
  }
  if (auto it = entry->find("synced"); it != entry->end() && json_is_i64(*it)) {
    synced = it->get<int64_t>();
  }
  return {id, synced};
}

std::expected<void, std::string> record_launch(SessionState& state,
                                               std::unique_ptr<ProviderRunner> runner,
                                               std::optional<uint64_t> epoch, const Pick& pick,
                                               bool new_session) {
  // The native id and launch kind are read before the runner is moved into the slot.
  std::string native = runner->native_id();
  bool native_launch = runner->native_launch();
  // The runner is installed before anything is persisted, so it stays installed when a write below
  // fails.
  state.slot.runner = std::move(runner);
  state.slot.turn_epoch = epoch;
  state.slot.watermark_override.reset();
  if (epoch) state.slot.epoch_turns[*epoch] = state.turns.turn;
  state.slot.running_launch = launch_settings(state, pick);

  const std::string failed = "session persistence failed";
  if (!store_native_id(state, pick.provider, native)) return std::unexpected(failed);
  // The watermark is the last seq logged before this launch event, and is stored only when
  // native_launch reports true.
  if (native_launch && !store_watermark(state, pick.provider, last_logged_seq(state))) {
    return std::unexpected(failed);
  }
  Event launch = config_event(kConfigLaunch);
  launch.provider = pick.provider;
  launch.model = pick.model;
  launch.extra = Json{{kExtraEffort, pick.effort}, {kExtraFast, pick.fast}, {kExtraNative, native}};
  if (!append_event(state, std::move(launch))) return std::unexpected(failed);
  if (new_session) {
    Event fresh = new_event(kEventNewSession);
    fresh.provider = pick.provider;
    fresh.model = pick.model;
    fresh.extra = Json{{kExtraNative, native}};
    if (!append_event(state, std::move(fresh))) return std::unexpected(failed);
  }
  publish_status(state);
  return {};
}

}  // namespace parley
