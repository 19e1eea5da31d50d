// The reader thread of a connection: reads every line the daemon writes, routes replies to
// the request waiting for their id and frames to the listeners of their session, and marks
// the connection dead when the stream ends. It holds only a weak reference, so it never
// keeps a connection alive, and it is detached: nothing ever joins it.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "client/sys.h"

namespace parley {

class Connection;

// The thread body. `socket` is the reader's own duplicate of the connection's socket; it
// is closed when the thread ends.
void reader_loop(std::weak_ptr<Connection> connection, OwnedFd socket);

// Handles one complete line (without its line end): parses it and routes it. Lines that do
// not parse or match no record are dropped.
void route_line(Connection& connection, std::string_view line);

// Starts reader_loop on a detached thread named "basalt-parley:reader".
std::expected<void, std::string> start_socket_reader(const std::shared_ptr<Connection>& connection,
                                                     OwnedFd socket);

}  // namespace parley
