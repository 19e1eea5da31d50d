// The user's login environment and how programs are found with it. The daemon captures the
// environment that the user's login shell sets up, keeps it for a minute, searches programs
// on a PATH that puts the login shell's directories first, and gives every child the login
// variables that its own environment lacks. Every program the daemon starts is built with
// `program_command`; the drivers' "installed" checks use `resolve_program`.
//
// Process-wide state, in lock order: the capture turn (one capture at a time; whoever asks
// meanwhile waits for its result; its mutex is held only to look at the turn, never while a
// shell runs), then the captured copy's reader-writer lock (short reads and the final store
// only). The shell runs take the spawn lock with neither held.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared/spawn.h"

namespace parley {

using EnvMap = std::map<std::string, std::string>;

// The user's home directory as the password database gives it; none when it gives none.
std::optional<std::string> account_home();

// The path of the user's shell: SHELL when absolute and an existing regular file, else the
// account's shell, else the first of /bin/zsh, /bin/bash, /bin/sh that exists, else /bin/sh.
std::string user_shell();

// Captures the login environment unless the captured copy is fresh; blocks while another
// capture runs. True when afterwards a captured copy exists and is not empty.
bool capture_login_env();

// Whether the one-step capture (an interactive login shell) has failed once; from then on
// every capture asks a login shell and then an interactive shell.
bool interactive_login_failed();

// Whether a copy was captured fewer than 60 whole seconds ago.
bool env_is_fresh();

// A copy of the captured variables (empty before the first capture). Never captures.
EnvMap captured_env();

// The captured PATH's entries, then the daemon's own, without empty or repeated entries.
std::string merged_path();

// The first `name` in the ":"-separated directories that is an existing regular file.
std::optional<std::string> search_path(std::string_view name, std::string_view dirs);

// Finds a program: a name with "/" as it is, a bare name on the merged PATH, searched once
// more after a new capture when it is missing and the copy is stale.
std::optional<std::string> resolve_program(std::string_view name);

// The command for a program with the complete environment of a child (the daemon's own,
// completed by the captured variables it lacks, PATH merged) and no arguments.
Command program_command(std::string_view name);

// One run of `shell` with `flags` and the capture script, under a 10 s time-out. `base`,
// when given, is set on the shell's environment first. None when the run yields nothing.
std::optional<EnvMap> capture_shell_env(const std::string& shell,
                                        const std::vector<std::string>& flags,
                                        const std::optional<EnvMap>& base);

// For tests that run in one process: make the captured copy stale (it stays in use), or
// forget everything, as if nothing had ever been captured.
void expire_login_env_for_testing();
void reset_login_env_for_testing();

}  // namespace parley
