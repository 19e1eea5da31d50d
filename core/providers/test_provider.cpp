/*
 * Holds two process-wide tables, the registered test-provider names and one shared
 * TestProviderState per name, and implements TestRunner on top of a state. open resets the state.
 * send records the message and, with autoreply on, emits a thinking event, a call and result pair
 * per tool marker, the reply text and an end. Every event passes through test_emit, which stamps
 * the name and model and then calls the sink it copied out under sink_lock, so no lock is held
 * during the call. Registering a name creates no state, and test_state_for creates one for any
 * name, registered or not.
 */
#include "core/providers/test_provider.h"

#include <map>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/providers/transcript.h"
#include "core/shared/text.h"

namespace parley {
namespace {

// The TestProviderRegistry. Never destroyed: runner and reaper threads may still look names
// up while the process exits. Neither lock is held while the other is taken.
struct RegisteredNames {
  std::shared_mutex lock;
  std::set<std::string, std::less<>> names;
};
struct StateTable {
  std::shared_mutex lock;
  std::map<std::string, std::shared_ptr<TestProviderState>, std::less<>> states;
};

// The heap object is never deleted, so no static destructor runs on it and its lock stays usable
// by threads still running at exit.
RegisteredNames& registered() {
  static auto* table = new RegisteredNames;
  return *table;
}

StateTable& state_table() {
  static auto* table = new StateTable;
  return *table;
}

constexpr std::string_view kToolMarker = "[tool:";

// The loop has no increment of its own, so it relies on decode_utf8 moving pos past each character
// it decodes. Non-ASCII spaces such as U+00A0 count as white space.
bool holds_white_space(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    if (is_white_space(decode_utf8(text, pos))) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<TestProviderState> test_state_for(const std::string& name) {
  StateTable& table = state_table();
  std::unique_lock guard(table.lock);
  // operator[] inserts an empty pointer for a new name, which is why this takes the unique lock.
  // Two racing callers still get the same state, because the second sees the slot already filled.
  auto& slot = table.states[name];
  if (!slot) slot = std::make_shared<TestProviderState>(name);
  return slot;
}

std::shared_ptr<TestProviderState> find_test_state(const std::string& name) {
  StateTable& table = state_table();
  std::shared_lock guard(table.lock);
  auto it = table.states.find(name);
  return it == table.states.end() ? nullptr : it->second;
}

void register_test_providers(const std::vector<std::string>& names) {
  RegisteredNames& table = registered();
  std::unique_lock guard(table.lock);
  // The set keeps one copy of each name, so registering {"b", "a", "b"} adds two names.
  table.names.insert(names.begin(), names.end());
}

bool is_test_provider(std::string_view name) {
  RegisteredNames& table = registered();
  std::shared_lock guard(table.lock);
  return table.names.contains(name);
}

std::vector<std::string> registered_test_names() {
  RegisteredNames& table = registered();
  std::shared_lock guard(table.lock);
  return {table.names.begin(), table.names.end()};
}

void forget_all_test_providers() {
  // The states are swapped out into a local map. They are destroyed at the end of the function,
  // after both guards are gone, so no registry lock is held while they are destroyed.
  std::map<std::string, std::shared_ptr<TestProviderState>, std::less<>> released;
  {
    StateTable& table = state_table();
    std::unique_lock guard(table.lock);
    released.swap(table.states);
  }
  RegisteredNames& names = registered();
  std::unique_lock guard(names.lock);
  // Clearing the names after the states means is_test_provider can still say yes for a moment
  // while the table is already empty. test_state_for then just creates a fresh state.
  names.names.clear();
}

TestKnobs test_knobs(TestProviderState& state) {
  std::lock_guard guard(state.knob_lock);
  return state.knobs;
}

void set_test_knobs(TestProviderState& state, const TestKnobs& knobs) {
  std::lock_guard guard(state.knob_lock);
  state.knobs = knobs;
}

void test_emit(TestProviderState& state, Event event) {
  {
    std::lock_guard guard(state.state_lock);
    // The model is read under the state lock, and the sink is copied under the sink lock in a
    // separate block, so the two locks are never held at once.
    event.model = state.model;
  }
  event.provider = state.name;
  std::optional<EventSink> sink;
  {
    std::lock_guard guard(state.sink_lock);
    sink = state.sink;
  }
  // The copy is called with no lock held, so the sink may take this state's locks. A sink swapped
  // in by a concurrent factory call takes effect from the next event on.
  if (sink) (*sink)(std::move(event));
}

std::vector<std::string> test_heard(TestProviderState& state) {
  std::lock_guard guard(state.state_lock);
  std::vector<std::string> heard;
  // Only the texts of transcript lines are kept. A thinking event in the history yields no line,
  // as the recall test shows.
  for (TranscriptLine& line : transcript_lines(state.transcript)) {
    heard.push_back(std::move(line.text));
  }
  // History lines come before sent messages, whatever order they arrived in.
  heard.insert(heard.end(), state.sent.begin(), state.sent.end());
  return heard;
}

std::vector<std::string> test_tool_names(std::string_view message) {
  std::vector<std::string> names;
  // The next search starts right after the marker, not after the "]". That is why "[tool:[tool:y]"
  // yields both "[tool:y" and "y".
  for (size_t at = message.find(kToolMarker); at != std::string_view::npos;
       at = message.find(kToolMarker, at + kToolMarker.size())) {
    std::string_view rest = message.substr(at + kToolMarker.size());
    size_t close = rest.find(']');
    // A marker with no "]" after it is skipped, and the scan goes on from just past that marker.
    if (close == std::string_view::npos) continue;
    std::string_view name = rest.substr(0, close);
    if (name.empty() || holds_white_space(name)) continue;
    names.emplace_back(name);
  }
  return names;
}

std::string TestRunner::native_id() const {
  std::lock_guard guard(state_->state_lock);
  return state_->native_id;
}

std::expected<void, std::string> TestRunner::open(const std::string& resume,
                                                  std::vector<Event> prior) {
  // The knobs are read under their own lock before the state lock is taken. A refused open returns
  // before it touches any field.
  const TestKnobs knobs = test_knobs(*state_);
  if (!knobs.startable) return std::unexpected(fmt::format("{} would not start", state_->name));
  // "gone-..." stands for a native session the provider no longer has.
  bool usable = !resume.empty() && !resume.starts_with("gone-");
  std::lock_guard guard(state_->state_lock);
  state_->resumed = usable;
  // Without a usable resume id, the native id is name and session, for example "t1-s".
  state_->native_id = usable ? resume : fmt::format("{}-{}", state_->name, session_);
  // Only a non-empty history with defer on makes the launch deferred. Empty history never defers.
  state_->deferred = !prior.empty() && knobs.defer;
  state_->transcript = std::move(prior);
  state_->sent.clear();
  state_->retuned = 0;
  state_->up = true;
  return {};
}

bool TestRunner::native_launch() const {
  std::lock_guard guard(state_->state_lock);
  return !state_->deferred;
}

std::expected<SendOutcome, std::string> TestRunner::send(const std::string& text) {
  if (!up()) return std::unexpected(fmt::format("{} is not running; start it first", state_->name));
  std::string reply;
  if (text.find("[recall]") != std::string::npos) {
    // The reply is built before this text is recorded. Recall therefore lists earlier messages
    // only, and the first message after an open gives "nothing yet". test_heard takes the state
    // lock, which is not held at this point.
    reply = fmt::format("{}", fmt::join(test_heard(*state_), " | "));
    if (reply.empty()) reply = "nothing yet";
  } else {
    reply = "echo: " + text;
  }
  size_t number;  // this message's place among those sent since the last open
  {
    std::lock_guard guard(state_->state_lock);
    state_->sent.push_back(text);
    // A send ends any deferral, so native_launch reads true again afterwards.
    state_->deferred = false;
    // Counting from 1 since the last open, the second message gets number 2, and its tool ids look
    // like "t1-s-2-ls".
    number = state_->sent.size();
  }
  // With autoreply off, the message is still recorded and counted, but nothing is emitted.
  if (!test_knobs(*state_).autoreply) return SendOutcome::SameTurn;

  test_emit(*state_, new_event(kEventThinking));
  for (const std::string& tool : test_tool_names(text)) {
    // native_id() takes the state lock itself, so it is called here with no lock held.
    std::string id = fmt::format("{}-{}-{}", native_id(), number, tool);
    Event call = new_event(kEventToolCall);
    call.tool = tool;
    call.id = id;
    call.args = Json{{"input", tool}};
    test_emit(*state_, std::move(call));
    Event result = new_event(kEventToolResult);
    result.tool = tool;
    result.id = std::move(id);
    result.result = "ran " + tool;
    test_emit(*state_, std::move(result));
  }
  Event answer = new_event(kEventText);
  answer.text = std::move(reply);
  test_emit(*state_, std::move(answer));
  test_emit(*state_, set_extra_text(new_event(kEventEnd), "stop", "complete"));
  return SendOutcome::SameTurn;
}

bool TestRunner::retune(const std::string& model, const std::string&) {
  // When not tunable, the model and the counter stay as they are.
  if (!test_knobs(*state_).tunable) return false;
  std::lock_guard guard(state_->state_lock);
  state_->model = model;
  ++state_->retuned;
  // Before any open, the model is stored and counted, but up is false, so the call returns false.
  // A later open zeroes the counter and keeps the model.
  return state_->up;
}

bool TestRunner::inject(std::vector<Event> events) {
  {
    std::lock_guard guard(state_->state_lock);
    bool given = !events.empty();
    state_->transcript.insert(state_->transcript.end(), std::make_move_iterator(events.begin()),
                              std::make_move_iterator(events.end()));
    // This reads the knob lock while the state lock is held. That is the one nesting allowed,
    // state lock before knob lock.
    if (given && test_knobs(*state_).defer) state_->deferred = true;
  }
  // The state lock is released before up() runs, because up() takes the same std::mutex again and
  // that mutex is not recursive.
  return up();
}

void TestRunner::close() {
  std::lock_guard guard(state_->state_lock);
  state_->up = false;
}

bool TestRunner::up() const {
  std::lock_guard guard(state_->state_lock);
  return state_->up;
}

std::unique_ptr<TestRunner> make_test_runner(const std::string& name, const std::string& session,
                                             const RunnerOptions& options, EventSink sink) {
  // An unregistered name returns null before any state is created or any sink is replaced.
  if (!is_test_provider(name)) return nullptr;
  std::shared_ptr<TestProviderState> state = test_state_for(name);
  {
    std::lock_guard guard(state->sink_lock);
    // This replaces the sink for every runner that shares the state, not just the new one.
    state->sink = std::move(sink);
  }
  {
    std::lock_guard guard(state->state_lock);
    // The model is overwritten for the whole state, so other runners' events carry it from now on.
    state->model = options.model;
    state->effort = options.effort;
  }
  return std::make_unique<TestRunner>(session, std::move(state));
}

}  // namespace parley
