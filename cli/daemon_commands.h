// The commands that manage the daemon itself or ask it about providers: daemon
// start|status|stop, ping, providers, dial, account, and the raw protocol call.
#pragma once

#include "cli/args.h"
#include "client/wire.h"

namespace parley {

CommandResult cmd_daemon(Args args);
CommandResult cmd_ping();
CommandResult cmd_providers(Args args);
CommandResult cmd_dial(Args args);
CommandResult cmd_account(Args args);
CommandResult cmd_request(Args args);

// {home, pid, protocol, started, version}.
Json daemon_info_json(const DaemonInfo& info);

// The dial table as printed: a header, then one aligned line per level.
std::string dial_table_text(const DialTable& table);

}  // namespace parley
