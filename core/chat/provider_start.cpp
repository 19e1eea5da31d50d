#include "core/chat/provider_start.h"

#include <fmt/format.h>

#include "core/chat/failover.h"
#include "core/chat/runner_factory.h"
#include "core/chat/session_status.h"
#include "core/chat/session_store.h"
#include "core/choose/resolve.h"
#include "core/providers/driver_edge.h"

namespace parley {
namespace {

const std::string kPersistenceFailed = "session persistence failed";

std::unexpected<std::string> persistence_failure() {
  return std::unexpected(kPersistenceFailed);
}

void close_and_release(std::unique_ptr<ProviderRunner>& runner) {
  if (runner) runner->close();
  runner.reset();
}

// Keeps the running runner and changes its model or effort in place, when only they differ.
bool retuned_in_place(SessionState& state, const Pick& pick) {
  if (!state.slot.running_launch || !state.slot.runner || !state.slot.runner->up()) return false;
  LaunchRecord wanted = launch_settings(state, pick);
  const LaunchRecord& running = *state.slot.running_launch;
  if (wanted.provider != running.provider || wanted.options != running.options) return false;
  if (wanted.model == running.model && wanted.effort == running.effort) return false;
  if (!state.slot.runner->retune(pick.model, pick.effort)) return false;
  state.slot.running_launch = std::move(wanted);
  Event retune = config_event(kConfigRetune);
  retune.provider = pick.provider;
  retune.model = pick.model;
  retune.extra = Json{{kExtraEffort, pick.effort}, {kExtraFast, pick.fast}};
  // A failed append has stopped the session; the retune itself stands.
  append_event(state, std::move(retune));
  publish_status(state);
  return true;
}

// A native session whose prompts were fixed when it opened cannot take new ones: when they
// changed, it is given up and a fresh one opened. Gives false after a reported failure.
bool release_fixed_prompt_session(SessionState& state, std::unique_ptr<ProviderRunner> runner,
                                  const std::string& native) {
  const std::string name = runner->name();
  runner->close();
  runner.reset();
  if (!store_native_id(state, name, "") || !store_watermark(state, name, -1)) return false;
  // Discarded without close: a runner parked for the provider belongs to the same session.
  state.slot.parked_runners.erase(name);
  Event reopening = config_event(kConfigReopening);
  reopening.provider = name;
  reopening.extra = Json{{kExtraWas, native},
                         {kExtraWhy, "its system prompt is fixed when the session is opened"}};
  return append_event(state, std::move(reopening)).has_value();
}

bool fixed_prompts_changed(const SessionState& state, const ProviderRunner& runner) {
  if (!runner.prompts_fixed_at_open() || !state.slot.running_launch) return false;
  const RunnerOptions& opened = state.slot.running_launch->options;
  return opened.system_prompt != state.launch.system_prompt ||
         opened.append_system_prompt != state.launch.append_system_prompt;
}

// Takes the installed runner out: saves its native id and parks it (or closes it). Gives
// false after a reported failure.
bool take_out_runner(SessionState& state) {
  std::unique_ptr<ProviderRunner> runner = std::move(state.slot.runner);
  std::optional<uint64_t> epoch = state.slot.turn_epoch;
  state.slot.turn_epoch.reset();
  if (!runner) return true;
  std::string name = runner->name();
  std::string native = runner->native_id();
  if (!native.empty()) {
    if (fixed_prompts_changed(state, *runner)) {
      return release_fixed_prompt_session(state, std::move(runner), native);
    }
    if (!store_native_id(state, name, native)) {
      close_and_release(runner);
      return false;
    }
  }
  int64_t synced = provider_record(state, name).second;
  if (runner->still_up() && state.slot.running_launch) {
    // An entry already parked under the name is replaced without close.
    state.slot.parked_runners[name] =
        ParkedRunner{epoch, *state.slot.running_launch, std::move(runner), synced};
  } else {
    close_and_release(runner);
  }
  return true;
}

// Takes back the runner parked for the pick's provider, when it still fits. Gives the result
// of its launch, or none when a new runner must be opened instead.
std::optional<std::expected<void, std::string>> take_back_parked(SessionState& state,
                                                                 const Pick& pick,
                                                                 const LaunchRecord& wanted) {
  auto it = state.slot.parked_runners.find(pick.provider);
  if (it == state.slot.parked_runners.end()) return std::nullopt;
  ParkedRunner parked = std::move(it->second);
  state.slot.parked_runners.erase(it);
  if (parked.launch.options != wanted.options) {
    close_and_release(parked.runner);
    return std::nullopt;
  }
  // A parked runner that died is released without close.
  if (!parked.runner || !parked.runner->up()) return std::nullopt;
  if (!parked.runner->inject(events_for_seed(state, pick.provider, parked.synced + 1, true))) {
    close_and_release(parked.runner);
    return std::nullopt;
  }
  if (parked.runner->native_launch() &&
      !store_watermark(state, pick.provider, last_logged_seq(state))) {
    close_and_release(parked.runner);
    return persistence_failure();
  }
  if (parked.launch.model != pick.model || parked.launch.effort != pick.effort) {
    if (!parked.runner->retune(pick.model, pick.effort)) {
      close_and_release(parked.runner);
      return std::nullopt;
    }
  }
  return record_launch(state, std::move(parked.runner), parked.epoch, pick, false);
}

}  // namespace

std::expected<Pick, std::string> resolve_session_ask(const SessionState& state) {
  if (state.knobs.resolver) return state.knobs.resolver(state.ask, active_providers(state));
  return resolve_ask(state.ask, active_providers(state));
}

std::expected<void, std::string> prepare_provider(SessionState& state) {
  auto resolved = resolve_session_ask(state);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const Pick& pick = *resolved;
  if (retuned_in_place(state, pick)) {
    if (state.failed) return persistence_failure();
    return {};
  }

  std::string previous;
  if (state.slot.runner) {
    previous = state.slot.runner->name();
  } else if (state.slot.running_launch) {
    previous = state.slot.running_launch->provider;
  }
  if (!take_out_runner(state)) return persistence_failure();

  if (previous != pick.provider) {
    state.seen_notices.clear();
    if (!previous.empty()) {
      Event switched = new_event(kEventSwitchProvider);
      switched.provider = pick.provider;
      switched.model = pick.model;
      switched.extra =
          Json{{kExtraFrom, previous}, {kExtraTo, pick.provider}, {kExtraFast, pick.fast}};
      if (!append_event(state, std::move(switched))) return persistence_failure();
    }
  }

  auto [stored_id, watermark] = provider_record(state, pick.provider);
  LaunchRecord wanted = launch_settings(state, pick);
  if (auto taken = take_back_parked(state, pick, wanted)) return std::move(*taken);

  if (state.failed) return persistence_failure();
  RunnerOptions options = state.launch;
  options.model = pick.model;
  options.effort = pick.effort;
  options.fast = pick.fast;
  // The stored session is lost: start a new one and give it the whole history since the last
  // hand-off. Said in the log once the new one has started; until then the stored id stays.
  auto reseed = [&](Json lost) -> std::expected<void, std::string> {
    auto fresh = open_runner(state, pick.provider, options, "", 0);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    Event reseeded = config_event(kConfigReseed);
    reseeded.provider = pick.provider;
    reseeded.extra = std::move(lost);
    if (!append_event(state, std::move(reseeded))) {
      close_and_release(fresh->runner);
      return persistence_failure();
    }
    return record_launch(state, std::move(fresh->runner), fresh->epoch, pick, true);
  };
  // An id no agent could be given again (kept by an earlier version, or damaged) names no
  // session: nothing of it goes to the agent or into the event.
  if (!stored_id.empty()) {
    if (auto usable = check_native_id(stored_id); !usable) {
      return reseed(Json{{kExtraLost, nullptr}, {kExtraUnusable, usable.error()}});
    }
  }
  // Without a stored session the agent starts afresh and is given everything; a watermark left
  // from a session whose id was never kept counts for nothing.
  int64_t position = stored_id.empty() ? 0 : watermark + 1;
  auto opened = open_runner(state, pick.provider, options, stored_id, position);
  if (!opened) {
    if (stored_id.empty() || halted(state)) return std::unexpected(std::move(opened.error()));
    // A resume that fails on the stored id may fail for good on it: the session goes on with a
    // new native session rather than lose its agent.
    return reseed(Json{{kExtraLost, stored_id}, {kExtraFailed, opened.error()}});
  }

  std::string native = opened->runner->native_id();
  if (!stored_id.empty() && native != stored_id) {
    close_and_release(opened->runner);
    return reseed(Json{{kExtraLost, stored_id}, {kExtraNow, native}});
  }
  return record_launch(state, std::move(opened->runner), opened->epoch, pick, stored_id.empty());
}

bool start_provider(SessionState& state, std::string_view reason) {
  for (;;) {
    // A stop is on its way: nothing is started, and a start that the stop cut short is no
    // provider's failure.
    if (halted(state)) return false;
    auto prepared = prepare_provider(state);
    if (prepared) return true;
    if (state.failed || halted(state)) return false;
    auto failing = resolve_session_ask(state);
    std::string provider = failing ? failing->provider : "";
    std::string message =
        fmt::format("could not start a provider ({}): {}", reason, prepared.error());
    if (provider.empty() || !state.autoremove) {
      provider_crashed(state, message);
      return false;
    }
    Event failure = error_event(ProviderErrorKind::Crash, std::move(message));
    failure.provider = provider;
    if (!append_event(state, std::move(failure))) return false;
    if (!remove_provider(state, provider, kRemovedWouldNotStart)) return false;
  }
}

}  // namespace parley
