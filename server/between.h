// What the servers of a cluster write to JetStream and send one another over NATS: the subjects,
// and each record and message as a named kind with one encoder and one decoder. Another server
// (of another version, perhaps) wrote what is read here, so every field is checked;
// docs/protocol.md, "Between servers", describes the bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lobby.h"
#include "wire.h"

namespace tekervo::server::between {

// --- times every server of a cluster keeps to ---

// A lease lapses this long after its last renewal; another server may then take the room.
constexpr std::chrono::milliseconds kLease{1500};
constexpr std::chrono::milliseconds kRenewEvery{250};
// Servers that pipe peers to each other beat as often as leases are renewed, and a server not
// heard for as long as a lease lasts has gone: its rooms' leases have lapsed by then too.
constexpr auto kBeatEvery = kRenewEvery;
constexpr auto kSilentFor = kLease;

// --- subjects ---

// The streams, each with its subjects for every room ("*").
constexpr const char* kLogs = "TEKERVO_LOGS";
constexpr const char* kHorizons = "TEKERVO_HORIZONS";
constexpr const char* kLeases = "TEKERVO_LEASES";
std::string LogSubject(const std::string& code);
std::string HorizonSubject(const std::string& code);
std::string LeaseSubject(const std::string& code);
// Where a room's holder hears the peers that other servers pass on to it.
std::string RoomSubject(const std::string& code);
// The holder's messages for entry `entry` of server `server`, and for every entry of it.
std::string PipeSubject(const std::string& server, uint64_t entry);
std::string EveryPipeSubject(const std::string& server);
// The entry a pipe subject names.
std::optional<uint64_t> PipeEntry(std::string_view subject);
// Piped peers' messages for server `server`, and the beats of the servers it pipes with.
std::string ServerSubject(const std::string& server);

// --- a room's records in JetStream ---

// The first byte of each record of a room's log.
enum class Record : uint8_t { Made = 'M', Kept = 'E' };
// The first record: the room as its maker made it.
struct Made {
  uint32_t seed = 0;
  int width = 0, height = 0;
  bool operator==(const Made&) const = default;
};
using TicketKept = std::pair<uint32_t, TicketHash>;
// Every later record: events stamped since the last record, in order, and the tickets given.
struct Kept {
  std::vector<wire::Event> events;
  std::vector<TicketKept> tickets;
  bool operator==(const Kept&) const = default;
};
using LogRecord = std::variant<Made, Kept>;
wire::Bytes Encode(const Made& m);
wire::Bytes Encode(const Kept& m);
std::optional<LogRecord> DecodeRecord(std::span<const uint8_t> bytes);
// A whole log, first record to last, into `room` (its code aside); false when it is not one.
bool ReadLog(const std::vector<wire::Bytes>& records, Restored& room);

// The one record of a room's horizon: how far its time may have been confirmed.
struct Horizon {
  uint64_t through = 0;
  bool operator==(const Horizon&) const = default;
};
wire::Bytes Encode(const Horizon& m);
std::optional<Horizon> DecodeHorizon(std::span<const uint8_t> bytes);

// The one record of a room's lease: the server that owns the room, its holder.
struct Lease {
  std::string holder;
  bool operator==(const Lease&) const = default;
};
wire::Bytes Encode(const Lease& m);
std::optional<Lease> DecodeLease(std::span<const uint8_t> bytes);

// --- messages; the protocol's own messages inside them are left to wire to read ---

// On a room's subject: a peer's Hello, passed on to the holder, and the holder's answer.
enum class Room : uint8_t { Hello = 'H', Answered = 'A' };
struct Hello {
  std::string server;  // the peer's
  uint64_t entry = 0;  // the peer's entry there: its pipe
  std::string from;    // the peer's address
  std::span<const uint8_t> hello;
  bool operator==(const Hello&) const;
};
// The holder has heard the Hello; how the peer fares comes down its pipe.
struct Answered {
  bool operator==(const Answered&) const = default;
};
using RoomMessage = std::variant<Hello, Answered>;
wire::Bytes Encode(const Hello& m);
wire::Bytes Encode(const Answered& m);
std::optional<RoomMessage> DecodeRoom(std::span<const uint8_t> bytes);

// Down a pipe, from the holder to the peer's server: what the room does with its member there.
enum class Down : uint8_t { Seated = 'W', Sent = 'S', Live = 'L', Removed = 'R' };
// The peer is in the room; the pipe is open.
struct Seated {
  std::string holder;
  bool operator==(const Seated&) const = default;
};
// A message for the peer as it is (Member::Send).
struct Sent {
  bool history = false;
  std::span<const uint8_t> message;
  bool operator==(const Sent&) const;
};
// A live step (Member::Live), encoded after `previous`, and the number of the last of the
// peer's messages the holder has taken.
struct Live {
  uint64_t previous = 0, acknowledged = 0;
  std::span<const uint8_t> step;
  bool operator==(const Live&) const;
};
// The peer is out of the room (or never got in), for the reason of this wire Refuse.
struct Removed {
  std::span<const uint8_t> refuse;
  bool operator==(const Removed&) const;
};
using DownMessage = std::variant<Seated, Sent, Live, Removed>;
wire::Bytes Encode(const Seated& m);
wire::Bytes Encode(const Sent& m);
wire::Bytes Encode(const Live& m);
wire::Bytes Encode(const Removed& m);
std::optional<DownMessage> DecodeDown(std::span<const uint8_t> bytes);

// Up to a server: from the servers whose peers it seats, and their beats.
enum class Up : uint8_t { Beat = 'B', Left = 'G', Away = 'A', Message = 'I' };
// The sender is there.
struct Beat {
  std::string server;
  bool operator==(const Beat&) const = default;
};
// The piped peer's connection has ended: it leaves the room.
struct Left {
  std::string server;
  uint64_t entry = 0;
  bool operator==(const Left&) const = default;
};
// The piped peer's server is stopping: the peer is away, and may come back elsewhere.
struct Away {
  std::string server;
  uint64_t entry = 0;
  bool operator==(const Away&) const = default;
};
// One of the piped peer's messages, numbered from 1 on its pipe.
struct Message {
  std::string server;
  uint64_t entry = 0, number = 0;
  std::span<const uint8_t> message;
  bool operator==(const Message&) const;
};
using UpMessage = std::variant<Beat, Left, Away, Message>;
wire::Bytes Encode(const Beat& m);
wire::Bytes Encode(const Left& m);
wire::Bytes Encode(const Away& m);
wire::Bytes Encode(const Message& m);
std::optional<UpMessage> DecodeUp(std::span<const uint8_t> bytes);

}  // namespace tekervo::server::between
