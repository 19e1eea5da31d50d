// Everything the client prints about a session: an event as readable text or a JSON line,
// a frame in any output mode, and a command's JSON result. Only the agent's own words go to
// standard output in text mode; every other event is a short line on standard error, so a
// redirected standard output holds exactly the answer.
#pragma once

#include <cstdio>
#include <string>

#include "cli/args.h"
#include "client/wire.h"

namespace parley {

// Where output goes; the program uses standard output and error, tests their own files.
struct Streams {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

CommandResult render_frame(const Frame& frame, OutputMode mode, Streams streams = {});

// `mode` is text or json (frames render through render_frame).
CommandResult render_event(const Event& event, OutputMode mode, Streams streams = {});

// A text as its bare text; any other value pretty-printed with sorted keys; then a newline.
void print_json_value(const Json& value, Streams streams = {});

// The event as a JSON object (keys sorted) with the wire's omission rules.
Json event_to_value(const Event& event);

// The frame as one compact line (no line feed), keys in the wire's field order.
std::string frame_line(const Frame& frame);

// The Ask as the daemon reads it: {"how": ..., and the variant's fields}.
Json ask_to_value(const Ask& ask);

// The snapshot as a JSON object with sorted keys (the status command prints it).
Json snapshot_to_value(const Snapshot& snapshot);

}  // namespace parley
