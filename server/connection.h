// What a connection may do with the server it belongs to: the server gives each kind of
// connection a context of its own, and keeps the rest to itself.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "lobby.h"
#include "log.h"
#include "page.h"
#include "settings.h"

namespace tekervo::server {

class Cluster;

// What the server closes when it stops.
class Connection {
 public:
  virtual ~Connection() = default;
  // Ends the connection gracefully where it can.
  virtual void Stop() = 0;
  // Ends it now.
  virtual void Kill() = 0;
};

// What every connection may ask of its server.
class Context {
 public:
  virtual ~Context() = default;
  virtual const Settings& settings() const = 0;
  virtual Log& log() = 0;
  virtual bool Stopping() const = 0;
  // The server stops the connections open between these when it stops.
  virtual void Opened(Connection& connection) = 0;
  virtual void Ended(Connection& connection) = 0;
};

// A peer's: the rooms, their clock, and the count of what peers have queued.
class PeerContext : public Context {
 public:
  virtual Lobby& lobby() = 0;
  // Null for a server alone.
  virtual Cluster* cluster() = 0;
  // What the rooms' clocks read.
  virtual Clock::time_point Now() const = 0;
  // The digest of the server's steering tables, which a Hello must name.
  virtual uint64_t Tables() const = 0;
  // Why peers are sent away when the server stops.
  virtual wire::Refusal Leaving() const = 0;
  // A peer comes (+1) or goes (-1), and what the peers have queued to send grows by `queued`
  // bytes (or shrinks): the rooms' memory counts it.
  virtual void Count(int peers, ptrdiff_t queued) = 0;
};

// An HTTP session's: what its routes answer with, and the peers it may become.
class HttpContext : public Context {
 public:
  virtual const Page& page() const = 0;
  // What new connections shake hands with; null without TLS.
  virtual std::shared_ptr<boost::asio::ssl::context> Tls() const = 0;
  virtual unsigned Port() const = 0;
  virtual Addresses& addresses() = 0;
  virtual PeerContext& peers() = 0;
  // Moves the test clock on and says where every room stands.
  virtual std::string MoveClock(uint64_t ms) = 0;
};

}  // namespace tekervo::server
