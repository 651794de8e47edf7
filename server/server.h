// The room server on the network: one thread of Boost.Asio serving the page over HTTP and the
// rooms over WebSocket, every peer's message checked before the lobby sees it.
#pragma once

#include <ostream>
#include <string>

#include "page.h"
#include "settings.h"

namespace tekervo::server {

// Listens, prints the address it serves on `out` in one line, and serves until SIGTERM or
// SIGINT. Returns the exit code; a failure to listen is one line on `log`, as is whatever the
// server has to say while it serves.
int Serve(const Settings& settings, Page page, std::ostream& out, std::ostream& log);

}  // namespace tekervo::server
