// The rooms a server holds, without the network: codes, each room's clock, the stamping of
// events, the steps that confirm the log, the history a joiner gets, and the digests compared.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "addresses.h"
#include "settings.h"
#include "wire.h"

namespace tekervo::server {

using Clock = std::chrono::steady_clock;
// A message encoded once and sent as it is to every peer that gets it.
using Shared = std::shared_ptr<const wire::Bytes>;

// A welcomed peer as its room sees it.
class Member {
 public:
  virtual ~Member() = default;
  // `history` marks the log from before the peer joined: shared by every joiner, it does not
  // count as the peer's own backlog.
  virtual void Tell(const Shared& bytes, bool history) = 0;
  // A live step: `bytes` is `step` encoded after `previous`, the same for every member; a member
  // that is behind may merge it with the steps it has not sent yet instead.
  virtual void Live(const Shared& bytes, const wire::Step& step, uint64_t previous) = 0;
  // The bytes the member has queued to send, as its share of the server's memory.
  virtual size_t Queued() const = 0;
  // The member is no longer in its room: the room has closed, or put it out. It must not call
  // the lobby back.
  virtual void Removed(wire::Refusal why) = 0;
};

struct Room;

// What a room keeps of a peer's ticket: its SHA-256, never the ticket itself.
using TicketHash = std::array<uint8_t, 32>;
TicketHash HashTicket(uint64_t ticket);

// Memory an encoded message takes up: its bytes, the vector and the shared pointer's block, each
// allocation rounded as the allocator does.
size_t MemoryOf(const Shared& bytes);

// Where a welcomed peer sits.
struct Seat {
  Room* room = nullptr;
  uint32_t peer = 0;
};

// Where a cluster keeps its rooms' logs beyond this server (cluster.h). With one, a room confirms
// an event only once the store has kept it, and time only as far as the store has been promised,
// so that a server taking the room over never contradicts what a peer was told.
class Store {
 public:
  virtual ~Store() = default;
  // Events newly stamped in room `code`, in order; the store answers with Lobby::Kept.
  virtual void Keep(const std::string& code, std::span<const wire::Event> events) = 0;
  // The room would confirm through `through`, beyond what it was promised; the store answers
  // with Lobby::Promised when it has noted a time at or after it.
  virtual void Promise(const std::string& code, uint64_t through) = 0;
  virtual void Closed(const std::string& code) = 0;
  // A peer's new ticket, as its hash: kept with the log, for whoever takes the room over.
  virtual void Ticket(const std::string& code, uint32_t peer, const TicketHash& ticket) = 0;
};

// A room as a server taking it over reads it from the store.
struct Restored {
  std::string code;
  uint32_t seed = 0;
  int width = 0, height = 0;
  std::vector<wire::Event> events;
  // The last ticket each peer was given, as its hash.
  std::map<uint32_t, TicketHash> tickets;
  // The room time the room goes on from: after every event and every time confirmed before.
  uint64_t from = 0;
};

// A peer of a room's log whose connection is gone, who may still come back with its ticket.
struct AwayPeer {
  std::string code;
  uint32_t peer = 0;
  Clock::time_point since;
};

// How far a room has come, for the test clock's answers.
struct RoomState {
  uint64_t number = 0;
  uint64_t confirmed = 0;  // the room millisecond its peers have been told the log is complete
  uint64_t events = 0;     // logged so far, confirmed or not
  size_t peers = 0;
  // With the test clock only: events logged for each peer, by its number.
  std::map<uint32_t, uint64_t> byPeer;
};

class Lobby {
 public:
  Lobby(const Settings& settings, std::ostream& log);
  ~Lobby();

  // Makes or joins the room a Hello asks for, for a client at address `from` (its
  // AddressKey); the member has its Welcome and the history when this returns a seat. The
  // Hello's version and tables are the caller's to check.
  std::variant<Seat, wire::Refuse> Enter(const wire::Hello& hello, Member& member,
                                         Clock::time_point now, const std::string& from);
  // Makes a room with a code already chosen (a cluster's, checked as unique across it).
  std::variant<Seat, wire::Refuse> Make(const wire::Hello& hello, const std::string& code,
                                        uint32_t seed, Member& member, Clock::time_point now,
                                        const std::string& from);
  void Input(const Seat& seat, const wire::InputMessage& m, Clock::time_point now);
  // Malformed for a digest of a time the log has not confirmed. A peer whose digest contradicts
  // its own or the room's majority is removed; a disagreement no majority settles closes the
  // room.
  std::optional<wire::Refusal> Digest(const Seat& seat, const wire::DigestMessage& m,
                                      Clock::time_point now);
  // The member has left on purpose, or was put out for a fault.
  void Leave(const Seat& seat, Clock::time_point now);
  // The member's connection has ended without a goodbye: it is away, its keys let go, and may
  // come back with its ticket within the away time.
  void Lost(const Seat& seat, Clock::time_point now);
  // The member's way here has gone (its server, in a cluster), not the peer itself: it is away,
  // and may come back with its ticket.
  void Absent(const Seat& seat, Clock::time_point now);

  // Peers away from a room: in its log, without a connection, free to resume with their ticket
  // (for a server that takes a room over from another). False when there is no such room or the
  // peer sits in it.
  bool PutAway(const std::string& code, uint32_t peer, const TicketHash& ticket,
               Clock::time_point now);
  // Oldest first.
  std::vector<AwayPeer> Away() const;
  // Every peer away since `before` or earlier has left: its Leave is logged.
  void ExpireAway(Clock::time_point before, Clock::time_point now);
  // Each ticket's hash as the room gives it, for whoever keeps a room's peers beyond this lobby.
  std::function<void(const std::string& code, uint32_t peer, const TicketHash& ticket)> onTicket =
      [](const std::string&, uint32_t, const TicketHash&) {};

  // Every room whose time has moved sends its step, through `now` (a moment of the step grid);
  // peers away for longer than the away time leave; rooms empty for too long close.
  void Step(Clock::time_point now);
  // Every room that has logged events since its last step sends them at once, through the last
  // of them: a peer's input reaches the others without waiting for the next tick.
  void Flush();
  // Called when a room first has events to send; the caller flushes soon after, outside
  // whatever handler logged them.
  std::function<void()> onNews = [] {};
  // Rooms' clocks start on this grid (the real clock only), so that every room's steps fall on
  // whole multiples of the step in its own time, where the clients' timers fall too.
  void SetGrid(Clock::time_point origin) { grid_ = origin; }
  void CloseAll(wire::Refusal why);

  // With a store (a cluster), events are confirmed once kept and time once promised.
  void SetStore(Store* store) { store_ = store; }
  // The store has kept the next `count` events handed to it.
  void Kept(const std::string& code, size_t count, Clock::time_point now);
  // The store has noted that the room may confirm through `through`.
  void Promised(const std::string& code, uint64_t through, Clock::time_point now);
  // A room this server holds, by code.
  bool Holds(const std::string& code) const { return rooms_.contains(code); }
  // A new code, unique on this server; a cluster checks it against the others' before Make.
  std::string NewCode() const;
  uint32_t NewSeed() const;
  // Takes over a room from the store: its log as history, its time going on from `from`.
  void Restore(Restored room, Clock::time_point now);
  // The room has gone elsewhere (another server holds it): its peers are told to follow.
  void Lose(const std::string& code, wire::Refusal why = wire::Refusal::Moved);

  size_t Rooms() const { return rooms_.size(); }
  // What every room's history takes up, as of the last step.
  size_t HistoryBytes() const { return history_; }
  // A line about one of a room's peers, as the room's own lines name it.
  std::string About(const Seat& seat, const std::string& what) const;

  // What every peer has queued to send grows (or shrinks) by `bytes`; the peers count it.
  void CountQueued(ptrdiff_t bytes) { queued_ += size_t(bytes); }
  size_t Queued() const { return queued_; }
  // Oldest room first.
  std::vector<RoomState> States() const;

  Addresses addresses;

 private:
  void Log(const Room& room, const std::string& what);
  std::variant<Seat, wire::Refuse> Resume(Room& room, const wire::Hello& hello, Member& member,
                                          const std::string& from);
  // The Welcome, a new ticket and the room's whole log so far; the ticket's hash is the seat's.
  TicketHash Greet(Room& room, Member& member, uint32_t peer);
  // `atOnce`: the event is sent in a step of its own soon, not with the grid's next.
  void Add(Room& room, uint32_t peer, wire::Input kind, uint8_t arg, Clock::time_point now,
           bool atOnce = true);
  void Confirm(Room& room, uint64_t through);
  // Sends the room's live step through `through` to every peer, and confirms it.
  void Broadcast(Room& room, uint64_t through);
  // How far the room may confirm towards `wanted`: with a store, only through what it has kept
  // and been promised.
  uint64_t Sendable(Room& room, uint64_t wanted);
  // Gives the store the events it has not been given yet.
  void Hand(Room& room);
  void Advance(Room& room, Clock::time_point now);
  Room* Find(const std::string& code);
  std::variant<Seat, wire::Refuse> Seated(Room& room, Member& member, Clock::time_point now);
  void Close(Room& room, wire::Refusal why);
  // `away`: the peer keeps its place and ticket, and the log line says how it went.
  void Leave(const Seat& seat, Clock::time_point now, bool settle, const char* away = nullptr);
  void PutAway(const Seat& seat, Clock::time_point now, const char* how);
  // Peers whose games have stopped are away.
  void PutAwayBehind(Clock::time_point now);
  // Takes one peer out of its room, as if it had left, and tells it why.
  void Drop(Room& room, uint32_t peer, wire::Refusal why, Clock::time_point now);
  // Judges the digests sent for one time; `final` when no more will be taken for it. False
  // when the room has closed.
  bool Judge(Room& room, uint64_t time, bool final, Clock::time_point now);
  // Judges every disputed time again once the room's peers have changed.
  bool Settle(Room& room, Clock::time_point now);
  // Closes the rooms that take up the most until the server is within its memory again.
  void KeepWithinMemory();

  const Settings& settings_;
  std::ostream& log_;
  std::unordered_map<std::string, std::unique_ptr<Room>> rooms_;
  uint64_t roomsMade_ = 0;
  size_t history_ = 0;
  size_t queued_ = 0;
  Clock::time_point swept_;
  std::optional<Clock::time_point> grid_;
  std::vector<Room*> news_;  // rooms with events not yet sent
  Store* store_ = nullptr;
};

}  // namespace tekervo::server
