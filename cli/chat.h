// The chat and send commands: open a session as a live session, send a message and print
// the session's events until that message's turn has settled; chat then goes on reading
// messages from standard input. The session keeps running in the daemon afterwards.
#pragma once

#include <string>
#include <string_view>

#include "cli/args.h"
#include "client/live_session.h"

namespace parley {

CommandResult cmd_chat_send(Args args, bool chat);

// Sends one message and prints frames until its turn is done, failed or the session gone.
// Fails with the last error the session reported, unless the agent answered after it was a
// context limit the session recovered from.
CommandResult send_and_wait(LiveSessionHandle& session, const std::string& message,
                            OutputMode mode);

// Reads messages from standard input, one per line, until end of input, "/quit" or "/exit".
CommandResult chat_loop(LiveSessionHandle& session, OutputMode mode);

// Building an Ask from the model options.
Ask ask_key_option(std::string_view word);
Ask ask_model_option(std::string_view name);
Ask ask_with_bench(Ask ask, std::string_view bench);
Ask ask_with_effort(Ask ask, std::string_view effort);
Ask ask_with_provider(Ask ask, std::string_view provider);

}  // namespace parley
