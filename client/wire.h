// The wire records as the client holds them, and their readers: every reply, pushed frame
// and operation result the daemon sends is parsed into a JSON value first and then read
// into one of these records. The readers are lenient where the daemon leaves things out
// (unknown keys ignored, most event fields optional) and strict about kinds (a text must
// be a string, a count a non-negative whole number). Each reader accepts an object or a
// positional array; a failure is a message naming the first problem found.
//
// The request line the client writes is here too, so the whole wire layout sits in one file.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/json_value.h"

namespace parley {

// How a session's model is chosen, tagged by "how".
struct Ask {
  struct Key {
    std::string key;
  };
  struct Intelligence {
    std::int64_t value = 0;
    std::optional<std::string> bench;
  };
  struct Model {
    std::optional<std::string> provider;
    std::string model;
    std::string effort;
    bool fast = false;
  };
  std::variant<Key, Intelligence, Model> how;
};

// What the model choice picked.
struct Pick {
  std::string provider;
  std::string model;
  std::string effort;
  bool fast = false;
};

// One normalized session event. Absent fields hold exactly what the daemon leaves out.
struct Event {
  std::int64_t v = 1;
  std::string type;
  std::string session;
  std::string provider;
  std::string model;
  std::string text;
  std::string tool;
  std::string id;
  Json args = Json::object();
  Json result = nullptr;
  bool ok = true;
  std::string kind;
  std::string error;
  std::string at;
  std::int64_t seq = -1;
  std::int64_t turn = -1;
  Json native = Json::object();
  Json extra = Json::object();
};

// A session's public state.
struct Snapshot {
  std::string session;
  std::string status;
  Ask ask;
  std::vector<std::string> providers;
  std::string provider;
  std::string model;
  std::string effort;
  std::string cwd;
  std::int64_t seq = -1;
  bool in_turn = false;
  std::uint64_t queued = 0;
};

// The daemon's answer to one request.
struct Reply {
  std::int64_t id = 0;
  bool ok = false;
  Json result = nullptr;
  std::optional<std::string> error;
};

// A line pushed for a session this connection listens to: "event" or "gone".
struct Frame {
  std::string stream;
  std::string session;
  std::optional<Event> event;
  std::optional<Snapshot> snapshot;
};

struct DaemonInfo {
  std::uint32_t protocol = 0;
  std::string version;
  std::uint32_t pid = 0;
  std::string started;
  std::string home;
};

struct Opened {
  std::string session;
  std::uint64_t replayed = 0;
  std::uint64_t listeners = 0;
  Snapshot snapshot;
};

struct Accepted {
  bool accepted = false;
};

struct Stopped {
  bool stopped = false;
};

struct Status {
  Snapshot snapshot;
  std::uint64_t listeners = 0;
};

struct LiveSession {
  Snapshot snapshot;
  std::uint64_t listeners = 0;
};

struct Sessions {
  std::vector<LiveSession> sessions;
};

struct History {
  std::vector<Event> events;
};

// The "dial" result: intelligence level to its pick, in ascending order of the level.
using DialTable = std::map<std::int64_t, Pick>;

// Record readers. Their message is the bare reason ("missing field `id`", ...).
std::expected<Reply, std::string> reply_from_value(const Json& value);
std::expected<Frame, std::string> frame_from_value(const Json& value);
std::expected<Event, std::string> event_from_value(const Json& value);
std::expected<Snapshot, std::string> snapshot_from_value(const Json& value);
std::expected<Ask, std::string> ask_from_value(const Json& value);
std::expected<Pick, std::string> pick_from_value(const Json& value);

// Result readers. Their message is the whole text the command reports:
// "bad <op> reply from daemon: <reason>".
std::expected<DaemonInfo, std::string> daemon_info_from_value(const Json& value);
std::expected<Opened, std::string> opened_from_value(const Json& value);
std::expected<Accepted, std::string> accepted_from_value(const Json& value, std::string_view op);
std::expected<Stopped, std::string> stopped_from_value(const Json& value);
std::expected<Status, std::string> status_from_value(const Json& value);
std::expected<Sessions, std::string> sessions_from_value(const Json& value);
std::expected<History, std::string> history_from_value(const Json& value);
std::expected<std::vector<std::string>, std::string> provider_names_from_value(const Json& value);
std::expected<DialTable, std::string> dial_from_value(const Json& value);

// One request as the client fills it. Unset members are left out of the line.
struct Request {
  std::int64_t id = 0;
  std::string op;
  std::optional<std::string> session;
  std::optional<std::string> text;
  std::optional<std::vector<std::string>> providers;
  std::optional<std::string> cwd;
  std::optional<std::int64_t> from;
  std::optional<std::string> what;
  Json value = nullptr;  // null: left out
  std::optional<std::string> provider;
};

// The request with its session set to `session`. Every request naming a session is built so.
Request request_with_session(Request request, std::string_view session);

// Reads a free-form object (the raw `request` command's fields) as a Request; the message
// is the reader's ("invalid type: integer `5`, expected a string").
std::expected<Request, std::string> request_from_value(const Json& value);

// The request as one compact JSON object, members in the order id, op, session, text,
// providers, cwd, from, what, value, provider, without the line feed. Fails only when a
// text is not UTF-8, with the JSON writer's message.
std::expected<std::string, std::string> encode_request(const Request& request);

}  // namespace parley
