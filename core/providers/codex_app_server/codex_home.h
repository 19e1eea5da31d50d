// The private Codex home (the jail, "jails/codex" in the state directory) that every
// app-server runs in as its CODEX_HOME: a link to the user's own Codex credentials and a
// config.toml of one comment line, so that codex runs with its own defaults and never with the
// user's personal configuration. Rebuilt at every app-server start, on the starting thread.
#pragma once

#include <expected>
#include <string>

namespace parley {

// The jail's path.
std::string codex_jail_dir();

// Makes the jail at `jail`: its directory (durably), "auth.json" linked to the user's
// ~/.codex/auth.json (whether or not that exists; a home that is not absolute is taken from
// the password database instead), and "config.toml" written anew with mode 0600. Whatever
// stood at the link's path is replaced; a link or FIFO at the config's path is refused. The
// error names the path and what failed.
std::expected<void, std::string> build_jail(const std::string& jail);

}  // namespace parley
