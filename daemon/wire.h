// The socket protocol's records as the daemon reads and writes them, said once:
//
//   Request  one line from a client: a JSON object of these ten keys, in this field order,
//            or an array of them taken by position (at least id and op, at most ten):
//              id (i64; absent 0, null refused), op (text, required), session, text,
//              providers (list of texts), cwd, from (i64), what, value (any; null = absent),
//              provider. Other keys are skipped; a key given twice, a wrong type and
//              anything after the value but white space refuse the whole line.
//   Reply    written streamed: id, ok, then result (ok and not null) or error (not ok).
//   Frame    written streamed: stream ("event" or "gone"), session, event (when present, in
//            its frame form), snapshot (when present, in field order).
//   Snapshot session, status, ask, providers, provider, model, effort, cwd, seq, in_turn,
//            queued: every field always written. In a frame in that order; in a result (a
//            free-form Json value) in byte order of the keys.
//
// Every line is one compact JSON text followed by "\n". Writing never fails and never
// throws: texts that are not UTF-8 are written with U+FFFD in place of the bad bytes.
// Used by the connection reader (requests), the workers (replies) and the registry (frames).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/status_record.h"
#include "core/session/event.h"
#include "core/shared/json.h"
#include "core/shared/wire_keys.h"

namespace parley {

class ClientLink;

// The records live in their own namespace: the session engine has its own, unrelated
// command replies.
namespace wire {

struct Request {
  int64_t id = 0;
  std::string op;
  std::optional<std::string> session;
  std::optional<std::string> text;
  std::optional<std::vector<std::string>> providers;
  std::optional<std::string> cwd;
  std::optional<int64_t> from;
  std::optional<std::string> what;
  Json value;  // null when absent
  std::optional<std::string> provider;
};

// Reads one request line (white space around the value, the line's "\n" included, is
// allowed). The message describes the first fault in the JSON reader's words.
std::expected<Request, std::string> read_request(std::string_view line);

struct Reply {
  int64_t id = 0;
  bool ok = false;
  Json result;        // written only when ok and not null
  std::string error;  // written only when not ok
};

Reply success_reply(int64_t id, Json result);
Reply failure_reply(int64_t id, std::string error);

// The reply as one compact JSON text, without the "\n".
std::string reply_to_json(const Reply& reply);

// Writes the reply to the connection's outbound queue; never waits.
void write_reply(ClientLink& link, const Reply& reply);

using wire_keys::kStreamEvent;
using wire_keys::kStreamGone;

struct Frame {
  std::string stream;
  std::string session;
  std::optional<Event> event;
  std::optional<Snapshot> snapshot;
};

Frame make_event_frame(std::string session, Event event, Snapshot snapshot);
Frame make_gone_frame(std::string session, Snapshot snapshot);

// The frame as one compact JSON text, without the "\n".
std::string frame_to_json(const Frame& frame);

// The "event" frame of `event` with `snapshot`, as frame_to_json writes it, and its "\n",
// appended to `out` without copying either.
void append_event_frame_line(std::string& out, std::string_view session, const Event& event,
                             const Snapshot& snapshot);

// The snapshot in field order, appended to `out` (the form inside frames).
void append_snapshot_frame(std::string& out, const Snapshot& snapshot);

// The snapshot as a free-form object (the form inside results).
Json snapshot_to_value(const Snapshot& snapshot);

}  // namespace wire
}  // namespace parley
