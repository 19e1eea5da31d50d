// The session thread: one per live session. It owns the session's state from start to end,
// runs the commands of its channel one at a time, hands the events logged meanwhile to the
// session's subscriber after every command, and ends on a stop command or after the first
// persistence failure.
//
// The daemon's `open` loads the session, queues the request's settings and the start-up
// command, and then starts the thread (spawn_session); `stop_session` sends the stop command
// and joins it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <thread>

#include "core/chat/session_state.h"

namespace parley {

// The thread body: takes the state over and returns when the session has ended, releasing
// the state (runners, channel ends) with it. Never throws.
void run_session(SessionState state);

// Starts a thread named "parley:{id}" (cut to the platform's limit) running run_session.
// The caller joins it. Fails only when the system refuses a thread.
std::expected<std::thread, std::string> spawn_session(SessionState state);

// Brings a freshly started session up to date: starts the provider and delivers what is
// pending, or carries on a context recovery that a restart interrupted. Runs once.
void startup_scan(SessionState& state);

// Answers every command queued now with `text` as its error; discards the others.
void answer_leftover_commands(SessionState& state, std::string_view text);

// Hands every event of the outbox, in order, to the subscriber and empties the outbox.
void hand_over_outbox(SessionState& state);

}  // namespace parley
