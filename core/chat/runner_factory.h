// The runner factory and the adoption of an opened runner: every runner a session holds is
// made here (with its epoch and EventSink), seeded with the logged history it has not seen,
// and, once opened, installed by record_launch, which persists its native id and watermark
// and logs "launch". Session thread only, except the EventSink body, which runs on the
// runner's own threads and touches nothing but the event it is given and the channel.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/chat/session_state.h"
#include "core/choose/ask.h"

namespace parley {

// How much a session may hold of provider events read but not yet taken by its thread. The
// sinks never wait (an event read is always queued); the agents' output readers read no more
// while the intake is at either limit, so the agent waits on its full pipe. What the session
// thread takes at once for one shared write and sync of the log is bounded too, far below
// the outbound queue of a listener (which gets a whole batch at once).
inline constexpr size_t kIntakeEventLimit = 4096;
inline constexpr size_t kIntakeByteLimit = size_t{16} << 20;
inline constexpr size_t kIntakeBatchEvents = 512;
inline constexpr size_t kIntakeBatchBytes = size_t{4} << 20;

// The gauge of a session's intake, with the limits above.
std::shared_ptr<IntakeGauge> make_intake_gauge();

// The sink of one runner: a clone of the session's command sender, the runner's epoch, and
// the session's intake gauge and stop request.
EventSink make_event_sink(const CommandSender& sender, uint64_t epoch, SinkControls controls);

// The EventSink body: brings the event within the log's limits and queues it for the session
// thread with the runner's epoch and the driver's note beside it, its weight added to the
// intake (never waiting); an event whose session has ended is dropped.
void forward_provider_event(const CommandSender& sender, IntakeGauge* intake, uint64_t epoch,
                            Event event, const EventNote& note);

struct OpenedRunner {
  std::unique_ptr<ProviderRunner> runner;
  uint64_t epoch = 0;
};

// Makes the runner for provider `name` with a new epoch and opens it with `resume` (empty:
// a new native session) and the history from `position` on. "unknown provider {name}" when
// nothing serves the name; the runner's own error when its open fails.
std::expected<OpenedRunner, std::string> open_runner(SessionState& state, const std::string& name,
                                                     const RunnerOptions& options,
                                                     const std::string& resume, int64_t position);

// The logged turn content a runner is seeded with, from `position` (never before the last
// hand-off); with `exclude_own`, without the provider's own events except late ones.
std::vector<Event> events_for_seed(const SessionState& state, const std::string& name,
                                   int64_t position, bool exclude_own);

// Copies of the turn-content events whose seq is at least `from`.
std::vector<Event> history_since(const std::vector<Event>& events, int64_t from);

// Installs an opened runner, persists its native id (and watermark when its native session
// holds everything), logs "launch" (and "new_session"), publishes the status. On failure the
// session is stopping and the text is "session persistence failed".
std::expected<void, std::string> record_launch(SessionState& state,
                                               std::unique_ptr<ProviderRunner> runner,
                                               std::optional<uint64_t> epoch, const Pick& pick,
                                               bool new_session);

// Closes the installed runner, interrupting a running turn first, and forgets the current
// epoch. The running launch stays: it says what the next start compares with.
void close_runner(SessionState& state);

// Closes every parked runner and forgets them.
void close_parked_runners(SessionState& state);

// Closes the runner parked for `provider`, if any, and forgets it.
void close_parked_runner(SessionState& state, std::string_view provider);

// close_runner and close_parked_runners, and the running launch forgotten: the session ends.
void empty_slot(SessionState& state);

// The current epoch serves the current turn (after a message was handed over).
void bind_epoch_to_turn(SessionState& state);

// Keeps the provider's next watermark below `seq` (late turn content the provider has not
// seen); the lowest such mark counts until the next launch.
void hold_watermark_below(SessionState& state, int64_t seq);

// What a runner opened for `pick` now would be opened with.
LaunchRecord launch_settings(const SessionState& state, const Pick& pick);

// The seq of the last logged event, -1 for an empty log.
int64_t last_logged_seq(const SessionState& state);

// The provider's stored native id ("" when none) and watermark (-1 when none).
std::pair<std::string, int64_t> provider_record(const SessionState& state,
                                                const std::string& provider);

}  // namespace parley
