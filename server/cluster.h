// Several servers sharing their rooms through NATS with JetStream. One server at a time owns a
// room (a lease that lapses within seconds unless renewed) and stamps its events as alone; the
// log and a promise of how far its time may run are kept in JetStream before any peer hears of
// them, so that another server can take the room over from there when its holder dies. A peer
// may connect to any server: one that does not own the peer's room pipes it to the room's holder.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "lobby.h"
#include "log.h"
#include "settings.h"

namespace tekervo::server {

// A peer seated in a room another server owns.
struct Pipe {
  uint64_t number = 0;
};

class Cluster : public Store {
 public:
  Cluster(boost::asio::io_context& io, const Settings& settings, Lobby& lobby, Log& log,
          std::function<Clock::time_point()> now);
  ~Cluster() override;
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Connects (going on trying in the background while NATS is unreachable); an address it cannot
  // use at all is an error.
  bool Start(std::string& error);
  // Lets go of every room and the connection.
  void Stop();

  using Entered = std::function<void(std::variant<Seat, Pipe, wire::Refuse>)>;
  // Seats a peer wherever its room is owned: here (a Seat), on another server (a Pipe), or
  // refuses it. `done` is called once, later, unless Cancel comes first. Returns the entry's
  // number for Cancel.
  uint64_t Enter(const wire::Hello& hello, Member& member, const std::string& from, Entered done);
  // The peer has gone: before it entered, or from its pipe.
  // `away`: the peer's connection ended without a goodbye; it keeps its place for a while.
  void Cancel(uint64_t number, bool away = false);
  // A message from a piped peer, for its room's holder.
  void Up(uint64_t pipe, std::span<const uint8_t> message);

  // Store.
  void Keep(const std::string& code, std::span<const wire::Event> events) override;
  void Promise(const std::string& code, uint64_t through) override;
  void Closed(const std::string& code) override;
  void Ticket(const std::string& code, uint32_t peer, const TicketHash& ticket) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tekervo::server
