// Online play on a client: one game spread over several computers in deterministic lockstep.
// The server keeps one ordered log of every peer's input, each event stamped with the room's
// millisecond clock, and says how far the log is complete. Every peer runs the same core with
// the room's seed and field from a virtual clock that never passes the confirmed log, so every
// peer computes the same frames; a late message delays, it never forks. Plain C++: the desktop
// and the page each wrap it in their own event loop.
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "game.h"
#include "shown.h"
#include "wire.h"

namespace tekervo {

// Who owns which row, as the room's log says (a phone's claim), and what this peer was told.
struct RowOwners {
  std::array<uint32_t, kPlayers + 1> owner{};  // by row, 1 to kPlayers: its peer, 0 nobody
  uint32_t self = 0;                           // this peer
  int refused = 0;  // the row this peer last claimed in vain, while the menu still says so
  // How many of this peer's claims and releases the log has played: one sent is answered once
  // this has counted it.
  uint32_t answered = 0;
  bool operator==(const RowOwners&) const = default;
};

// What a peer's screen shows of the room's game: what the game shows (the View, kept by the
// session, since it carries the game's flow and must be the same on every peer, and handed over
// once the game has caught up), its field, and the room's own lines.
class RoomView : public View {
 public:
  // From now on frames come from this game (nullptr: none); its whole field is new.
  virtual void ShowField(const Game* game) = 0;
  virtual void Present(const std::vector<Rect>& changed) = 0;
  // The one line that says what the connection is doing; empty hides it.
  virtual void ShowStatus(const std::string& line) = 0;
  // The room's link for friends, with how many computers are in the room, while the menu or the
  // new-round prompt is up; empty hides it. Never shown together with a status line.
  virtual void ShowInvite(const std::string& link, size_t peers) = 0;
  // The rows' owners changed, or this peer's claim was answered; a screen without phones'
  // rows shows nothing of it.
  virtual void ShowOwners(const RowOwners&) {}
};

// What the session needs of the program around it: the connection to the room, a clock and the
// program's own events.
class RoomConnection {
 public:
  virtual ~RoomConnection() = default;
  // A steady clock in milliseconds.
  virtual double NowMs() = 0;
  virtual void Send(std::span<const uint8_t> message) = 0;
  // Handles the program's own events (the connection, local input, repaints) until NowMs()
  // reaches `untilMs` or something arrives. It must not call Session::Run.
  virtual void Pump(double untilMs) = 0;
  // Opens a new connection to the same address, dropping the old one if it is still open:
  // nothing of the old one reaches the session any more. Opened() or Closed() follows.
  virtual void Reconnect() = 0;
  // The room gave this peer a new ticket: a program that can keep it safe for a later start
  // (a page, in its browser's seat cookie) does so.
  virtual void KeepSeat(const std::string& code, uint32_t peer, uint64_t ticket) {
    (void)code, (void)peer, (void)ticket;
  }
};

// A refusal the player is told of as such is a status of its own, numbered after its refusal
// (wire::kRefusals says which these are and what each says); the others end as Refused.
constexpr int kRefusedStatus = 64;
constexpr int RefusedStatus(wire::Refusal why) {
  return kRefusedStatus + int(why);
}

enum class Status {
  Connecting,
  Joining,  // welcomed, catching up with the room
  Playing,
  Reconnecting,  // the connection was lost: coming back as the same peer
  Left,          // this peer left the room (Esc in the menu)
  Unreachable,
  Lost,
  Refused,
  Untrusted,   // the server's TLS certificate is not one this computer trusts
  RoomClosed,  // the room this peer was away from closed meanwhile
  Version = RefusedStatus(wire::Refusal::Version),
  Tables = RefusedStatus(wire::Refusal::Tables),
  NoRoom = RefusedStatus(wire::Refusal::NoRoom),
  RoomFull = RefusedStatus(wire::Refusal::RoomFull),
  ServerFull = RefusedStatus(wire::Refusal::ServerFull),
  Disagree = RefusedStatus(wire::Refusal::Disagree),
  Closing = RefusedStatus(wire::Refusal::Closing),
  LogFull = RefusedStatus(wire::Refusal::LogFull),
  TooManyRooms = RefusedStatus(wire::Refusal::TooManyRooms),
  TooManyGuesses = RefusedStatus(wire::Refusal::TooManyGuesses),
  Differs = RefusedStatus(wire::Refusal::Differs),
  OverMemory = RefusedStatus(wire::Refusal::OverMemory),
  Gone = RefusedStatus(wire::Refusal::Gone),  // the room did not take this peer back
};
// The line shown for a status, in the game's language; empty where nothing is to be said.
// `waitS` is how long the server said to wait, for the refusals that say it.
std::string StatusText(Status status, uint32_t waitS = 0);

class LockstepHost;

class Session {
 public:
  Session(RoomConnection& connection, RoomView& view, const Bitmap32& skull);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // What to ask for once the connection opens.
  void MakeRoom(int screenWidth, int screenHeight);
  void JoinRoom(const std::string& code);
  // Joining: first as the place this program held in the room before, by what it kept of it
  // (KeepSeat); where the room has no such place away, as a new peer.
  void JoinSeatFirst(const std::string& code);
  // The room's address as players share it, without the code ("http://host:8080/"); it may
  // come later, once the server has said how friends reach it.
  void SetAddress(const std::string& address);

  // From the connection.
  void Opened();
  void Received(std::span<const uint8_t> message);
  void Closed();
  // The connection was not made: the server's certificate is not trusted here.
  void Untrusted();
  // The program comes back from a frozen or hidden state and its connection is not open: back
  // to the room at once, the time it was away not counted against the tries.
  void Woke();

  // This peer's own input; it acts once the server has logged it.
  void KeyDown(int key);
  void KeyUp(int key);
  void MouseDown(MouseButton button);
  void MouseUp(MouseButton button);
  void RulesClosed();
  void Deactivated();
  // A phone's row: claimed to play it, let go, or one of its controls pressed or let go.
  void Claim(int row);
  void Unclaim(int row);
  void Steer(int row, int control, bool down);
  // The owner of the row ends the game under way for everybody, as Esc in play does.
  void Back(int row);
  // This peer goes, without a word to the room (its window closes).
  void Leave() { End(Status::Left); }

  // Plays the game as far as the clock and the log allow. Returns when to be called again
  // (RoomConnection::NowMs time); call it again sooner whenever a message arrives.
  double Run();
  // Inside Run, or inside RoomConnection::Pump called from it: Run must not be entered again.
  bool Running() const { return running_ > 0; }

  Status State() const { return status_; }
  // The status's line as the server said it (with the wait it named).
  std::string EndText() const { return StatusText(status_, waitS_); }
  bool Ended() const;
  const std::string& Code() const { return code_; }
  // The room's game, once welcomed.
  const Game* RoomGame() const;
  // The room millisecond the game has reached.
  uint64_t Now() const;
  // The room millisecond through which the game has played all it can. Tests wait for a time by
  // this.
  uint64_t Played() const { return Now(); }
  uint64_t Confirmed() const { return confirmed_; }

  // Tests: every frame's room time and digest (the field and the death marks on it).
  std::function<void(uint64_t time, uint64_t digest)> onFrame;
  // Tests: a digest sent to the server.
  std::function<void(uint64_t time, uint64_t digest)> onDigest;

 private:
  friend class LockstepHost;

  void SendToRoom(const wire::Bytes& bytes);
  void Refused(const wire::Refuse& refuse);
  void SendInput(wire::Input kind, uint8_t arg);
  // Whether the room is to hear of it: a key let go that it never heard pressed, or a repeat
  // that changes nothing, it is not.
  bool Changes(wire::Input kind, uint8_t arg);
  void Welcomed(const wire::Welcome& w);
  // The connection is gone; the next try comes after the back-off, or at once.
  void Lose(bool atOnce);
  // Coming back: the next try when it is due, or giving up.
  void Tend(double now);
  void Stepped(const wire::Step& s, double arrived);
  void End(Status status);
  void SetStatus(Status status);
  void ShowLine();
  // The paced virtual clock: where the game may be at real time `now`.
  void UpdateClock(double now);

  uint64_t Limit() const;
  // When the paced clock reaches room time t, in RoomConnection::NowMs time.
  double RealTimeFor(uint64_t t) const;
  void Yield();
  void CaughtUp();

  RoomConnection& connection_;
  RoomView& view_;
  Bitmap32 skull_;
  std::unique_ptr<LockstepHost> host_;
  Status status_ = Status::Connecting;
  uint32_t waitS_ = 0;  // what the last refusal said to wait
  std::string address_;
  std::string code_;
  wire::Hello hello_;
  bool welcomed_ = false;  // ever: the room's game is here
  bool live_ = false;      // the connection of now is welcomed
  double openedAt_ = -1;   // when the connection opened, while no welcome has come
  uint32_t peer_ = 0;
  // The keys, then the mouse's buttons, this peer holds as the room was told.
  std::bitset<256 + 3> down_;
  int stepMs_ = 10;
  uint64_t confirmed_ = 0;  // the log is complete through this room millisecond
  // Each connection's steps count from time 0: the last `through` on this one.
  uint64_t wireThrough_ = 0;
  // A resumed connection's history replays what is here already: events up to this are skipped.
  uint64_t resumeFrom_ = 0;
  std::optional<uint64_t> ticket_;  // the secret to come back with
  double lostAt_ = -1;              // while coming back: when the connection was lost
  double retryAt_ = -1;             // the next try, while waiting for it
  double triedAt_ = 0;              // the try under way
  double backoffMs_ = 0;
  // How late the steps of the last few seconds came, as local minus room time (arrival, lag),
  // and the lateness the clock keeps behind for: nearly the largest of them.
  std::deque<std::pair<double, double>> lags_;
  double lag_ = 0;
  double clock_ = 0;    // the paced virtual clock, in room milliseconds
  double clockAt_ = 0;  // the real time clock_ was set at
  double rate_ = 1;     // room milliseconds per real one
  double lastYield_ = 0;
  int running_ = 0;
};

}  // namespace tekervo
