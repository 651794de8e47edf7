// The room protocol's messages and their binary form, shared by the server and every client.
// One message per WebSocket binary message; docs/protocol.md describes the bytes.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "bytes.h"

namespace tekervo::wire {

constexpr uint8_t kVersion = 3;
constexpr std::array<uint8_t, 4> kMagic = {'T', 'K', 'V', 'O'};
// Room codes: letters and digits that cannot be mistaken for one another when read out.
constexpr char kCodeAlphabet[] = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
constexpr size_t kCodeLength = 6;
// Every message a client sends is far smaller than this.
constexpr size_t kMaxClientMessage = 64;
// Screens a room may be made for.
constexpr int kMinScreen = 240, kMaxScreen = 8192;
// Room times are milliseconds since the room was made; far beyond any room's life.
constexpr uint64_t kMaxTime = uint64_t(1) << 40;

enum class Kind : uint8_t {
  // client to server
  Hello = 0x01,
  Input = 0x02,
  Digest = 0x03,
  // server to client
  Welcome = 0x81,
  Step = 0x82,
  Refuse = 0x83,
  Ticket = 0x84,
};

// What happened in a room: what peers press, and who comes and goes.
enum class Input : uint8_t {
  KeyDown = 1,     // arg: Windows virtual-key code
  KeyUp = 2,       // arg: Windows virtual-key code
  MouseDown = 3,   // arg: 0 left, 1 right, 2 middle
  MouseUp = 4,     // arg: as MouseDown
  RulesClose = 5,  // the peer closed the rules box
  Deactivate = 6,  // the peer's window lost the keyboard: its keys are released
  Join = 7,        // stamped by the server only
  Leave = 8,       // stamped by the server only
  Claim = 9,       // arg: a row, 1 to kRows, that the peer would play as its owner
  Release = 10,    // arg: the row the peer owns and lets go
  Steer = 11,      // arg: SteerArg, one control of the row the peer owns, pressed or let go
  Back = 12,       // arg: the row the peer owns: Esc in play, as a phone's "Vissza"
};
constexpr Input kLastInput = Input::Back;
constexpr int kRows = 7;
// A row's controls, in the order of its keys: the first (left), the second (right), fire.
constexpr int kControls = 3;
constexpr uint8_t SteerArg(int row, int control, bool down) {
  return uint8_t(row | control << 3 | (down ? 1 : 0) << 5);
}
struct Steering {
  int row = 0, control = 0;
  bool down = false;
};
constexpr Steering FromSteerArg(uint8_t arg) {
  return {arg & 7, arg >> 3 & 3, (arg >> 5 & 1) != 0};
}
// Whether a client may send this input.
bool FromPeer(Input kind);

struct Event {
  uint64_t time = 0;  // room milliseconds
  uint32_t peer = 0;
  Input kind = Input::KeyDown;
  uint8_t arg = 0;
  bool operator==(const Event&) const = default;
};

// Why the server refuses a peer or ends its connection; kRefusals says what each means.
enum class Refusal : uint8_t {
  Version = 1,
  Tables = 2,
  NoRoom = 3,
  RoomFull = 4,
  ServerFull = 5,
  Malformed = 6,
  Flood = 7,
  Disagree = 8,
  Closing = 9,
  LogFull = 10,
  TooManyRooms = 11,
  TooManyGuesses = 12,
  Differs = 13,
  OverMemory = 14,
  Gone = 15,
  Moved = 16,
};
constexpr uint8_t kMaxRefusal = 16;

// The WebSocket close codes the server ends a refused peer's connection with.
enum class CloseCode : uint16_t {
  Normal = 1000,
  GoingAway = 1001,
  ProtocolError = 1002,
  PolicyError = 1008,
  ServiceRestart = 1012,
  TryAgainLater = 1013,
};

// What a refusal means, and every text it is told with.
struct RefusalMeaning {
  Refusal refusal;
  // The Refuse carries `waitS`, how long to wait before trying again.
  bool waits;
  CloseCode closeCode;
  // The WebSocket close's reason, for whoever reads the connection.
  const char* closeText;
  // How the server's log names a room closed for it; null where no room closes for it.
  const char* roomClosed;
  // The player's line, in the game's language; null where the player is told only that the
  // server ended the connection.
  const char* shown;
  // For a refusal that waits: the line's start when the wait is said, before its seconds. Used
  // for a wait of 0 too where there is no `shown`.
  const char* waited;
};

constexpr RefusalMeaning kRefusals[] = {
    // Another protocol version.
    {Refusal::Version, false, CloseCode::PolicyError, "another protocol version", nullptr,
     "A szerver a játék másik változatát futtatja.", nullptr},
    // The client's steering tables differ.
    {Refusal::Tables, false, CloseCode::PolicyError, "steering tables differ", nullptr,
     "Ez a gép másként számol, mint a többi: nem léphet be.", nullptr},
    // No room has that code; also a room closed for having nobody in it for too long.
    {Refusal::NoRoom, false, CloseCode::Normal, "no such room", "empty", "Nincs ilyen szoba.",
     nullptr},
    // The room has its most peers.
    {Refusal::RoomFull, false, CloseCode::Normal, "room full", nullptr, "A szoba megtelt.",
     nullptr},
    // The server has its most rooms.
    {Refusal::ServerFull, false, CloseCode::TryAgainLater, "server full", nullptr,
     "A szerver megtelt, próbálja később.", nullptr},
    // A message that is not of the protocol.
    {Refusal::Malformed, false, CloseCode::ProtocolError, "malformed message", nullptr, nullptr,
     nullptr},
    // More messages than the rate allows.
    {Refusal::Flood, false, CloseCode::PolicyError, "too many messages", nullptr, nullptr, nullptr},
    // Two peers' games differ: the room is closed.
    {Refusal::Disagree, false, CloseCode::Normal, "peers disagree", "peers disagree",
     "Eltérés: a gépek nem ugyanazt a játékot látják. A szoba bezárult.", nullptr},
    // The server is stopping.
    {Refusal::Closing, false, CloseCode::GoingAway, "server stopping", "server stopping",
     "A szerver leállt.", nullptr},
    // The room's log reached its limit: the room is closed.
    {Refusal::LogFull, false, CloseCode::Normal, "room log full", "log full",
     "A szoba betelt, a játék véget ért.", nullptr},
    // The client's address has made or has open as many rooms as it may.
    {Refusal::TooManyRooms, true, CloseCode::TryAgainLater, "too many rooms from this address",
     nullptr, "Erről a címről túl sok szoba van nyitva; próbálja újra, ha valamelyik bezárult.",
     "Erről a címről most nem nyitható több szoba; próbálja újra "},
    // Too many wrong room codes from the client's address.
    {Refusal::TooManyGuesses, true, CloseCode::TryAgainLater,
     "too many wrong room codes from this address", nullptr, nullptr,
     "Túl sok hibás szobakód erről a címről; próbálja újra "},
    // This peer's digest contradicts its own earlier one or the room's majority: it is dropped,
    // the room plays on.
    {Refusal::Differs, false, CloseCode::Normal, "this peer's game differs from the room's",
     nullptr,
     "Ez a gép nem ugyanazt a játékot látja, mint a szoba többi gépe: kilépett a szobából.",
     nullptr},
    // The room took more than its share of the server's memory: the room is closed.
    {Refusal::OverMemory, false, CloseCode::Normal,
     "the room holds too much of the server's memory", "over its share of memory",
     "A szoba túl sok memóriát foglalt a szerveren, a játék véget ért.", nullptr},
    // A resume of a peer the room does not have: it left, its ticket is wrong, or there is none.
    {Refusal::Gone, false, CloseCode::Normal, "no such peer in the room", nullptr,
     "Nem sikerült visszatérni a szobába.", nullptr},
    // The room has moved on to another connection of this peer, or to another server: come back.
    {Refusal::Moved, false, CloseCode::ServiceRestart, "the peer goes on elsewhere",
     "moved to another server", nullptr, nullptr},
};
static_assert(std::size(kRefusals) == kMaxRefusal);
static_assert(
    [] {
      for (uint8_t r = 0; r < kMaxRefusal; ++r)
        if (uint8_t(kRefusals[r].refusal) != r + 1) return false;
      return true;
    }(),
    "kRefusals is in the order of the refusals' numbers");

// `why` is one of the refusals: decoding takes no other.
constexpr const RefusalMeaning& Meaning(Refusal why) {
  return kRefusals[uint8_t(why) - 1];
}
// Whether a refusal says how long to wait, and the longest wait it may say.
constexpr bool Waits(Refusal why) {
  return Meaning(why).waits;
}
constexpr uint32_t kMaxWaitS = 86'400;

// client to server
struct Hello {
  uint8_t version = kVersion;
  uint64_t tables = 0;  // Digest of the client's sine and cosine tables
  bool make = false;    // make a room, or join the one named by `code`
  bool resume = false;  // come back to it as `peer`, with its ticket
  // Come back to a place that is away, never one still connected: by the ticket the browser's
  // seat cookie holds for `code` (no peer or ticket in the Hello), or, once the server has put
  // the cookie's in, as `peer` with its ticket (`resume` too).
  bool seat = false;
  int screenWidth = 0, screenHeight = 0;  // when making: the room's field is taken from them
  std::string code;                       // when joining or resuming
  uint32_t peer = 0;                      // when resuming
  uint64_t ticket = 0;                    // when resuming
  bool operator==(const Hello&) const = default;
};
struct InputMessage {
  Input kind = Input::KeyDown;
  uint8_t arg = 0;
  // The peer's game is in a round, where input shows only at the next tick: the server may send
  // it with the next step of its grid, on which the ticks fall, instead of in one of its own.
  bool inRound = false;
  bool operator==(const InputMessage&) const = default;
};
struct DigestMessage {
  uint64_t time = 0;  // the room millisecond the game was digested at
  uint64_t value = 0;
  bool operator==(const DigestMessage&) const = default;
};

// server to client
struct Welcome {
  uint8_t version = kVersion;
  std::string code;
  uint32_t peer = 0;  // the receiver's own peer number
  uint32_t seed = 0;
  int screenWidth = 0, screenHeight = 0;
  int stepMs = 0;  // how often the server confirms the log
  bool operator==(const Welcome&) const = default;
};
// The log is complete through `through`; `events` are the ones since the last step. A history
// step carries the log from before the peer joined.
struct Step {
  bool history = false;
  uint64_t through = 0;
  std::vector<Event> events;
  bool operator==(const Step&) const = default;
};
// The secret with which this peer may come back as itself once its connection is lost.
struct Ticket {
  uint64_t ticket = 0;
  bool operator==(const Ticket&) const = default;
};
struct Refuse {
  Refusal reason = Refusal::Malformed;
  // Seconds to wait before trying again, for the refusals that wait: 0 until one of the
  // address's rooms has closed.
  uint32_t waitS = 0;
  bool operator==(const Refuse&) const = default;
};

using ClientMessage = std::variant<Hello, InputMessage, DigestMessage>;
using ServerMessage = std::variant<Welcome, Step, Refuse, Ticket>;

Bytes Encode(const Hello& m);
Bytes Encode(const InputMessage& m);
Bytes Encode(const DigestMessage& m);
Bytes Encode(const Welcome& m);
Bytes Encode(const Refuse& m);
Bytes Encode(const Ticket& m);
// Event times are sent relative to the last step's `through` (`previous`), which both ends
// know; events must lie after it, in order, and no later than `through`.
Bytes Encode(const Step& m, uint64_t previous);

// Decoding checks every field; nullopt for anything that is not exactly a valid message.
std::optional<ClientMessage> DecodeClient(std::span<const uint8_t> bytes);
std::optional<ServerMessage> DecodeServer(std::span<const uint8_t> bytes, uint64_t previous);

bool ValidCode(const std::string& code);
// Upper case, and the code's letters only; empty when it cannot be a code.
std::string NormalizeCode(const std::string& text);

// A digest of the steering tables, so that hosts that would steer differently meet only to be
// refused.
uint64_t TablesDigest(std::span<const double> sines, std::span<const double> cosines);

// FNV-1a over 64 bits, word by word: small, and the same everywhere.
class Hasher {
 public:
  void Add(uint64_t v);
  void AddReal(double v);
  void Add(std::span<const uint8_t> bytes);
  uint64_t Value() const { return h_; }

 private:
  uint64_t h_ = 0xcbf29ce484222325ULL;
};

}  // namespace tekervo::wire
