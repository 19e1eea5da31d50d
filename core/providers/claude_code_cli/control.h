// Control requests to a running `claude` (model and effort changes, interrupts, the usage
// question), which the runner and the account's usage probe share: the line of a request, the
// recognition of claude's answer, and the request-and-wait exchange.
//
// A control request is a JSON line on claude's input; claude answers with a
// "control_response" line on its output, naming the request id. The runner's output callback
// hands each answer to the waiter registered under that id.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/providers/provider.h"
#include "core/providers/reply_waiters.h"
#include "core/shared/json.h"
#include "core/shared/process.h"

namespace parley {

// How long a control request waits for claude's answer.
inline constexpr std::chrono::seconds kControlRequestWait{15};

// The command line that every streaming `claude` begins with: print mode, JSON lines in and
// out, every message on the output.
std::vector<std::string> claude_stream_json_args();

// The requests of one `claude` child that wait for their answer, by request id: registered by
// its runner, completed by its output callback (which hands over the "response" object of
// the answer). Its lock is never held together with the runner's conversation lock.
using ControlWaiters = ReplyWaiters<std::string>;

// {"request": {"subtype": S, ...params}, "request_id": I, "type": "control_request"}, compact
// with sorted keys. A params object's members follow the subtype (a "subtype" among them wins);
// params that are not an object add nothing.
std::string control_request_line(std::string_view subtype, std::string_view request_id,
                                 const Json& params);

// A "control_response" line: its response's request id and a copy of the response. Lines
// without the quoted word "control_response" are answered none without being parsed.
std::optional<std::pair<std::string, Json>> parse_control_response(std::string_view line);

// Whether an answer's "subtype" is "success".
bool control_succeeded(const Json& answer);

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

}  // namespace parley
