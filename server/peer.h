// A peer of the rooms on its WebSocket: greeted, then seated in a room, then ending with a
// refusal and a close. Each message is checked for kind, state, size and rate before the lobby
// sees it; what is sent to it waits in its queue, within its share of memory.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <variant>

#include "addresses.h"
#include "cluster.h"
#include "connection.h"
#include "http.h"
#include "lobby.h"
#include "seat.h"
#include "stream.h"

namespace tekervo::server {

// Messages a second, with a burst of twice that.
class Bucket {
 public:
  explicit Bucket(uint32_t rate) : rate_(rate), tokens_(2.0 * rate) {}
  bool Take(Clock::time_point now, double n = 1);

 private:
  double rate_;
  double tokens_;
  Clock::time_point last_ = Clock::now();
};

class Peer : public std::enable_shared_from_this<Peer>, public Member, public Connection {
 public:
  // `slot` counts the client's connection against its address while the peer lives.
  Peer(Stream&& stream, PeerContext& context, Slot slot);
  ~Peer() override;

  // The WebSocket's handshake, then the Hello.
  void Accept(Request request);

  // Member: what the room sends the peer.
  void Tell(const Shared& bytes, bool history) override;
  void Live(const Shared& bytes, const wire::Step& step, uint64_t previous) override;
  size_t Queued() const override { return queued_; }
  void Removed(wire::Refusal why) override;

  // Connection.
  void Stop() override;
  void Kill() override;

 private:
  enum class State { Accepting, Greeting, Seated, Ending, Gone };
  // A message waiting to be written.
  struct Out {
    Shared bytes;    // null while it is the steps merged in behind_
    size_t counted;  // what it counts against the queue
    bool merged;
  };

  bool Open() const { return state_ == State::Greeting || state_ == State::Seated; }
  void Framed(uint64_t payload);
  void Greet();
  void Read();
  void Received(boost::beast::error_code ec);
  void Handle(std::span<const uint8_t> bytes, Clock::time_point now);
  void Greeted(wire::Hello hello, Clock::time_point now);
  void Entered(const std::variant<Seat, Pipe, wire::Refuse>& result);
  void End(wire::Refusal why, const char* text);
  void End(const wire::Refuse& refuse, const char* text);
  // `away`: the connection ended without a goodbye, and the peer may come back as itself.
  void Finish(bool away = false);
  void LeaveRoom(bool away = false);
  void Cut(bool away);
  void Enqueue(const Shared& bytes, bool own);
  void CountQueued(ptrdiff_t bytes);
  void Push(Out out);
  void Pop(const Out& out);
  bool TooMuch();
  void Drop(const char* why);
  void WatchWrite();
  void Write();

  boost::beast::websocket::stream<Scanned> ws_;
  Slot slot_;
  PeerContext& context_;
  boost::asio::steady_timer hello_;  // the Hello's time, then the end's
  boost::asio::steady_timer stall_;
  Bucket bucket_;
  State state_ = State::Accepting;
  Seat seat_;
  // The seat cookies its upgrade brought: what a Hello that asks for its seat comes back as.
  std::map<std::string, SeatTicket> seats_;
  // In a cluster: the peer's way into its room, while it is found, and its pipe to another
  // server that has the room.
  uint64_t entry_ = 0;
  boost::beast::flat_buffer in_;
  std::deque<Out> out_;
  size_t queued_ = 0;  // what out_ counts, as counted in the rooms' memory too
  wire::Step behind_;  // live steps not yet sent, merged, after the step through behindFrom_
  uint64_t behindFrom_ = 0;
  bool writing_ = false;
  bool watching_ = false;  // the stall timer runs
  bool closing_ = false;
  bool flooded_ = false;  // a frame went over the rate; the refusal is on its way
  boost::beast::websocket::close_reason close_;
};

}  // namespace tekervo::server
