// Control requests to a running `claude` (model and effort changes, interrupts, the usage
// question) and the account operations of the provider "claude-code-cli": installed, logged
// in (`claude auth status`), login through the shared login driver, and the two usage windows
// learned from a short-lived `claude` asked "get_usage".
//
// A control request is a JSON line on claude's input; claude answers with a
// "control_response" line on its output, naming the request id. The runner's output callback
// hands each answer to the ControlWaiter registered under that id.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/providers/provider.h"
#include "core/providers/provider_lookup.h"
#include "core/shared/channel.h"
#include "core/shared/json.h"
#include "core/shared/process.h"

namespace parley {

inline constexpr std::string_view kClaudeProgram = "claude";

// How long a control request waits for claude's answer.
inline constexpr std::chrono::seconds kControlRequestWait{15};
// `claude auth status`, the login, and the usage probe.
inline constexpr std::chrono::seconds kClaudeStatusTimeout{20};
inline constexpr std::chrono::seconds kClaudeLoginUrlWait{45};
inline constexpr std::chrono::seconds kClaudeLoginFinishWait{180};
inline constexpr std::chrono::seconds kUsageProbeWait{30};
inline constexpr std::chrono::seconds kUsageProbeStopGrace{5};

// The command line that every streaming `claude` begins with: print mode, JSON lines in and
// out, every message on the output.
std::vector<std::string> claude_stream_json_args();

// One requester waiting for the answer to its request id.
struct ControlWaiter {
  std::string request_id;
  Sender<Json> reply;  // carries the "response" object of the answer
};

// The waiters of one `claude` child, shared by its runner (which registers) and its output
// callback (which completes). One mutex guards the list; it is never held while waiting and
// never together with the runner's conversation lock.
class ControlWaiters {
 public:
  void add(ControlWaiter waiter);
  // drop_control_waiter: removes every waiter of the id; the others keep their order.
  void drop(std::string_view request_id);
  // Takes the first waiter of the id out and sends it the response (a requester that gave up
  // is ignored). False when no waiter has the id.
  bool complete(std::string_view request_id, Json response);

 private:
  std::mutex lock_;
  std::vector<ControlWaiter> list_;
};

// {"request": {"subtype": S, ...params}, "request_id": I, "type": "control_request"}, compact
// with sorted keys. A params object's members follow the subtype (a "subtype" among them wins);
// params that are not an object add nothing.
std::string control_request_line(std::string_view subtype, std::string_view request_id,
                                 const Json& params);

// A "control_response" line: its response's request id and a copy of the response. Lines
// without the quoted word "control_response" are answered none without being parsed.
std::optional<std::pair<std::string, Json>> parse_control_response(std::string_view line);

// How a control request went.
enum class ControlOutcome {
  Success,     // answered with the subtype "success"
  Failed,      // answered otherwise, not answered in time, or given up
  NotWritten,  // the request could not be written (claude's input is closed or not read)
};

// claude_control_request: writes one request numbered from `next_request` ("parley-" +
// subtype + "-" + n) to `child` and waits up to kControlRequestWait for its answer, also for
// room in claude's input. It gives up at once when the child ends or the session of `sink`
// is being stopped. The waiter is registered before the write and removed afterwards in
// every case. Blocks the caller; takes no other lock.
ControlOutcome claude_control_request(ProcessHandle* child, ControlWaiters& waiters,
                                      std::atomic<uint64_t>& next_request, std::string_view subtype,
                                      const Json& params, const EventSink& sink);

// The usage report made from the first answer to "get_usage" (none when nothing came): the
// windows "5h" and "7d" from rate_limits "five_hour" and "seven_day"; empty windows for
// everything that is missing or not understood.
LimitsReport claude_limits_from_answer(const std::optional<Json>& answer);

// Holds nothing; every call starts from scratch and may come from any thread at once.
class ClaudeCodeAccount final : public ProviderAccount {
 public:
  std::string name() const override { return std::string(kClaudeCodeId); }
  std::string program() const override { return std::string(kClaudeProgram); }
  bool installed() override;
  // "authenticated" only when `claude auth status` exits 0 within 20 s and prints a JSON
  // object whose "loggedIn" is true.
  AuthStatus auth_status() override;
  std::string start_auth() override;
  AuthStatus finish_auth(const std::string& code) override;
  // Asks a fresh `claude` for its usage: at most 30 s for the answer and 5 s for its stop.
  LimitsReport limits() override;
};

}  // namespace parley
