/*
 * Implements the edge that every driver shares with its agent's program. bind_to_sink ties a
 * spawned child's output reading and stuck writes to the session's sink. write_to_agent writes one
 * line and, when the write fails, uses ended_within and the exit phases to decide whether the
 * writer claims the agent's end. The rest are standalone checks: command-line flags, native ids
 * and the standard-error rule.
 */
#include "core/providers/driver_edge.h"

#include <thread>

#include <fmt/format.h>

#include "core/shared/deadline.h"
#include "core/shared/text.h"

namespace parley {

namespace {

// How often a wait for an agent's end looks again.
constexpr std::chrono::milliseconds kEndedPoll{10};

}  // namespace

void bind_to_sink(SpawnSpec& spec, const EventSink& sink, std::function<bool()> awaited) {
  // Output is held only while the sink is backed up and `awaited` is absent or answers false; the
  // lambda keeps its own copies of the sink and of `awaited`.
  spec.hold_output = [sink, awaited = std::move(awaited)] {
    return sink.backed_up() && !(awaited && awaited());
  };
  // A write stuck on a child that does not read shares the sink's halt flag, so it gives up as
  // soon as the session halts.
  spec.abandon_writes = sink.halt_flag();
}

bool ended_within(const ProcessHandle& child, std::chrono::milliseconds limit) {
  auto deadline = deadline_after(limit);
  // A child that is already gone returns true at once; otherwise it is checked every kEndedPoll
  // (10 ms) until `limit` passes.
  while (child.is_running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kEndedPoll);
  }
  return true;
}

AgentWrite write_to_agent(ProcessHandle& child, std::string_view line, ExitPhases& exit,
                          const EventSink& sink) {
  AgentWrite write;
  write.written = child.write_line(line, kStdinStallLimit, [&] {
    // The order matters: a halting session claims nothing and does not wait, a child seen to end
    // within kAgentExitSettle claims nothing, and exit.lost() is asked only after both of these
    // fail.
    write.claimed = !sink.halted() && !ended_within(child, kAgentExitSettle) && exit.lost();
  });
  return write;
}

void append_flag(std::vector<std::string>& argv, std::string_view flag, std::string_view value) {
  // An empty value drops the flag as well, so no flag is ever left without its value.
  if (value.empty()) return;
  argv.emplace_back(flag);
  argv.emplace_back(value);
}

std::expected<void, std::string> check_native_id(std::string_view id) {
  // The checks run in order and the first one that fails gives the reason, so "../x" is refused
  // for its '/' before the "." and ".." test is reached.
  if (id.empty()) return std::unexpected(std::string("it is empty"));
  if (id.size() > kNativeIdMaxBytes) {
    return std::unexpected(
        fmt::format("it is {} bytes long, more than {}", id.size(), kNativeIdMaxBytes));
  }
  if (!is_valid_utf8(id)) return std::unexpected(std::string("it is not valid UTF-8"));
  for (unsigned char c : id) {
    // Bytes of 0x80 and above belong to UTF-8 sequences already checked above and pass, so only
    // ASCII control bytes are refused.
    if (c < 0x20 || c == 0x7f) return std::unexpected(std::string("it holds a control character"));
    if (c == '/' || c == '\\') return std::unexpected(std::string("it holds a path separator"));
  }
  // front() is safe here because the empty id was refused first.
  if (id.front() == '-') return std::unexpected(std::string("it begins with '-'"));
  if (id == "." || id == "..") return std::unexpected(std::string("it names a directory"));
  return {};
}

Event unusable_native_id_event(const AgentName& agent, std::string_view why) {
  Event event =
      error_event(kErrorKindParley,
                  fmt::format("{} gave a session id that parley cannot use ({}); it was not kept",
                              agent.program, why));
  event.provider = std::string(agent.provider);
  // The session goes on without the id: the message of the turn is answered all the same.
  event.extra = Json{{kExtraNotice, true}};
  return event;
}

std::optional<Event> stderr_error(const AgentName& agent, std::string_view line) {
  constexpr std::string_view kWord = "error";
  // A line shorter than the word cannot begin with it, so "erro" and "" end here.
  if (line.size() < kWord.size()) return std::nullopt;
  // Only ASCII letters lower-case to the letters of "error", so a byte-wise comparison that
  // folds ASCII is the whole test.
  for (size_t i = 0; i < kWord.size(); ++i) {
    char c = line[i];
    // Only A to Z are folded, so a byte such as 0xC3 stays unchanged and fails the comparison.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWord[i]) return std::nullopt;
  }
  // Only the prefix was tested, so "errors are fine" matches too, and the whole line is carried.
  Event event = error_event_from_strs(kErrorKindStderr, line);
  event.provider = std::string(agent.provider);
  return event;
}

void forward_stderr_line(const EventSink& sink, const AgentName& agent, std::string_view line) {
  if (std::optional<Event> error = stderr_error(agent, line)) sink(std::move(*error));
}

}  // namespace parley
