// The server's HTTP answers, without the connection: each route takes a request and what the
// server and the connection know, and makes the answer that the session then writes.
#pragma once

#include <boost/beast/http.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "invite.h"
#include "lobby.h"
#include "page.h"
#include "settings.h"

namespace tekervo::server {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;

// An answer ready to write. Its body is the page's, which outlives it, or one made for it.
struct Reply {
  http::response<http::span_body<const char>> message;
  std::unique_ptr<const std::string> made;  // on the heap, so that the body stays put on a move
  std::string_view text;  // a plain answer's body, which a HEAD's message does not carry
  std::string_view Body() const { return {message.body().data(), message.body().size()}; }
};

// What the routes know beyond the request.
struct Served {
  const Settings& settings;
  const Page& page;
  bool tls = false;       // the server speaks TLS itself
  bool stopping = false;  // answers close their connections
  // The trusted proxy the connection comes through, whose requests name their client; empty
  // for a client's own connection.
  std::string proxy;
  bool fromLoopback = false;  // the connection comes from this machine's loopback
  unsigned port = 0;          // the port the server listens on
  std::function<std::vector<InterfaceAddress>()> interfaces = MachineAddresses;
  // Counts a connection of a proxy's client against its address; false when it has its most.
  std::function<bool(const std::string& from)> admit = [](const std::string&) { return true; };
  // Moves the test clock on by this many milliseconds and answers where the rooms stand.
  std::function<std::string(uint64_t ms)> moveClock = [](uint64_t) { return std::string(); };
};

// The request is to become a peer's WebSocket; `from` is the address a proxy's client was
// counted against (admitted), empty for a client's own connection.
struct Upgrade {
  std::string from;
};

// The page at /, the link at /invite, the upgrade at /room, the test clock, nothing else.
std::variant<Reply, Upgrade> Route(const Request& request, const Served& served);

// Another site's page must not open rooms from its visitors' browsers.
bool OriginAllowed(const Request& request, const std::vector<std::string>& allowed, bool tls);

// The client a trusted proxy speaks for, as an address key: the last address of
// X-Forwarded-For; the proxy's own when there is none. Empty when the header names no address.
std::string Forwarded(const Request& request, const std::string& proxy);

// Where friends open the page, for a room's link.
std::string InviteUrl(const Request& request, const Served& served);

// The page in the coding the browser takes best, or 304 when its copy is still the page.
Reply ServePage(const Request& request, const Served& served, bool head);

// POST /test/clock?advance=MS moves the test clock; GET reads it.
Reply MoveClock(const Request& request, const Served& served);

// The test clock's answer: its time and where each room stands, with what the server has in
// memory, so that a test knows what to wait for.
std::string ClockAnswer(uint64_t nowMs, const std::vector<RoomState>& rooms, size_t history,
                        size_t queued, size_t peers);

// An answer with a plain body; `allow` is the Allow of a 405.
Reply Plain(const Request& request, http::status status, std::string_view body, bool head,
            bool stopping, const char* type = "text/plain", const char* allow = "GET, HEAD");

// The server's line about an answer that says something about its client: empty for a success,
// and for a missing path, which says little (every browser asks for a missing /favicon.ico).
std::string Noted(const Request& request, const Reply& reply);

// A request's target for the log: printable, without its query, and short.
std::string Printable(std::string_view target);

// What a client that speaks plain HTTP on the TLS port is told, in plain HTTP.
extern const std::string_view kHttpsOnly;

}  // namespace tekervo::server
