// Helpers shared by the command handlers: one request to a daemon that is started when
// needed, the options every streaming command opens a session with, and the replayed
// backlog printed after an open.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "client/live_session.h"

namespace parley {

// Connects (starting the daemon when nothing listens) and makes one request; the error is
// the text the command fails with.
std::expected<Json, std::string> one_request(Request request,
                                             std::uint64_t seconds = kRequestSeconds);

// The current directory, the provider list when given and the replay start.
OpenOptions stream_open_options(const std::optional<std::vector<std::string>>& providers,
                                std::int64_t from);

// Prints the frames the daemon replayed before its open reply.
CommandResult render_backlog(LiveSessionHandle& session, OutputMode mode);

// Lower-cases the ASCII letters A to Z; everything else stays.
std::string ascii_lower(std::string_view text);

}  // namespace parley
