// Session loading: a session's two files turned into the state its thread owns, the handle
// the daemon keeps, and the status record they share. Also the default recovery texts and the
// path canonicalization that the settings use.
//
// load_session runs on the caller's thread (the `open` worker, which holds the session's
// gate), touches only this session's files and never fails: the first failure it meets is
// kept in the state's `load_error` and reported by the session thread when it starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/chat/session_handle.h"
#include "core/chat/session_state.h"

namespace parley {

// The error that closes a turn the session stopped in, of kind "crash": the daemon was killed,
// or a failed write stopped the session while the daemon went on.
inline constexpr std::string_view kTurnCutShort =
    "the session stopped during this turn; its message was not answered";

// Reads, validates and normalizes the session's log and metadata, closes a last turn that has
// no "end" (kTurnCutShort, then the "end"), drops pending messages the log shows delivered,
// writes the effective settings back, and builds the state (status "idle") and its handle.
// `providers` are the active providers of a session that has none stored; `cwd` the working
// directory asked for, if any; `knobs` stay with the state.
std::pair<SessionState, SessionHandle> load_session(std::string id,
                                                    std::vector<std::string> providers,
                                                    std::optional<std::string> cwd,
                                                    EventSubscriber subscriber,
                                                    EngineKnobs knobs = {});

// The three texts a context recovery uses unless the session says otherwise.
ContextRecovery default_recovery_texts();

// The canonical absolute form of `path` (links, "." and ".." resolved), or `path` unchanged
// when it cannot be had (the path does not exist, holds a NUL byte, ...). Never fails.
std::string canonical_path_or_given(const std::string& path);

}  // namespace parley
