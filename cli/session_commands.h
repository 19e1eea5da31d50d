// The commands that read or change sessions without sending messages: history (stored
// events, once), logs (backlog, then follow until the session is gone), status, stop,
// sessions and set.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "cli/args.h"
#include "client/wire.h"

namespace parley {

CommandResult cmd_history(Args args);
CommandResult cmd_logs(Args args);
CommandResult cmd_status(const std::string& session);
CommandResult cmd_stop(const std::string& session);
CommandResult cmd_sessions();
CommandResult cmd_set(Args args);

// The short text of an Ask in the sessions table: "code", "7 on swe", "opus high fast".
std::string display_ask(const Ask& ask);

// The setting name sent and its JSON value, from the setting as typed and the value text.
std::expected<std::pair<std::string, Json>, std::string> setting_value(const std::string& typed,
                                                                       const std::string& text);

}  // namespace parley
