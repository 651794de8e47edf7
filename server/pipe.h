// Both ends of the pipes between the servers of a cluster. A peer may connect to any server: one
// that does not own the peer's room pipes it to the room's holder, which seats it as a remote
// member of the room. Core NATS may drop a message while one of its servers goes, so the peer's
// messages up the pipe are numbered, acknowledged with the steps coming down and sent again when
// they are not; servers that pipe to each other beat, and one not heard has gone.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "between.h"
#include "lobby.h"
#include "nats.h"

namespace tekervo::server {

// The peers of this server still on their way into a room, as their pipes see them: the holder
// sends a peer its Welcome and history before it says the peer is seated.
class Entering {
 public:
  virtual ~Entering() = default;
  virtual Member* Entrant(uint64_t entry) = 0;
  // The holder has seated the entry's peer: its pipe opens.
  virtual void Piped(uint64_t entry, const std::string& holder) = 0;
  // The holder has refused it.
  virtual void Refused(uint64_t entry, const wire::Refuse& why) = 0;
};

class Pipes {
 public:
  Pipes(Nats& nats, Lobby& lobby, const std::string& server, Entering& entering,
        std::function<Clock::time_point()> now);
  ~Pipes();
  Pipes(const Pipes&) = delete;
  Pipes& operator=(const Pipes&) = delete;

  // Listens on this server's subjects.
  bool Start(std::string& error);

  // --- the peer's server ---
  // The entry's peer is seated on `holder`: its messages go there now, `pending` first.
  void Open(uint64_t entry, Member& member, const std::string& holder,
            const std::vector<wire::Bytes>& pending);
  bool IsOpen(uint64_t entry) const { return piped_.contains(entry); }
  // A message from the peer, for its holder.
  void Up(uint64_t entry, std::span<const uint8_t> message);
  // The peer's connection has ended.
  void Leave(uint64_t entry, bool away = false);

  // --- the holder ---
  // A Hello passed on to room `code`, which this server owns.
  void Knocked(const std::string& code, const Nats::Received& message);

  // Sends again what has not been acknowledged, beats, and judges who has gone quiet.
  void Tick(Clock::time_point real);
  // This server is stopping: its piped peers are away, for whoever owns their rooms.
  void Stop();

 private:
  class Remote;
  // A peer of this server piped to its room's holder.
  struct Piped {
    Member* member = nullptr;
    std::string holder;
    // Its messages numbered as sent up the pipe, those not acknowledged yet, and when the
    // holder last acknowledged one (or they were last sent again).
    uint64_t sent = 0;
    std::deque<std::pair<uint64_t, wire::Bytes>> unacked;
    Clock::time_point acked;
    // The last live step's `through`, once one has come: the next must follow on from it.
    std::optional<uint64_t> through;
  };
  using Key = std::pair<std::string, uint64_t>;  // a remote peer's server and entry there

  void FromHolder(const Nats::Received& message);
  void Unpiped(uint64_t entry, const between::DownMessage& message);
  void Live(std::map<uint64_t, Piped>::iterator it, const between::Live& live);
  void SendUp(uint64_t entry, const Piped& p, const std::pair<uint64_t, wire::Bytes>& message);
  void Acknowledged(Piped& p, uint64_t number);
  void Resend(Clock::time_point real);
  void SendBack(std::map<uint64_t, Piped>::iterator it);

  void FromPeer(const Nats::Received& message);
  void FromPeer(Remote& remote, const between::Message& message);
  Remote* SeatedRemote(const Key& key);
  void Gone(const Key& key, bool away);
  void Down(const Key& key, const wire::Bytes& bytes);
  void Remove(const Key& key, const wire::Refuse& why);
  void Forget(const Key& key);

  void Beat(Clock::time_point real, bool judge);

  Nats& nats_;
  Lobby& lobby_;
  const std::string server_;
  Entering& entering_;
  std::function<Clock::time_point()> now_;
  std::map<uint64_t, Piped> piped_;
  std::map<Key, std::unique_ptr<Remote>> remotes_;
  std::vector<std::unique_ptr<Remote>> forgotten_;  // freed outside the lobby's calls
  std::map<std::string, Clock::time_point> heard_;  // other servers, real time
  Clock::time_point beaten_, ticked_ = Clock::now();
};

}  // namespace tekervo::server
