// The room server's settings: what a command line may set, with the defaults a machine serving
// one household or a thousand rooms can run with unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire.h"

namespace tekervo::server {

struct Settings {
  std::string address = "127.0.0.1";
  uint16_t port = 8080;
  std::string page = TEKERVO_DEFAULT_PAGE;
  size_t maxRooms = 1000;
  size_t maxPeers = 8;
  size_t maxMessage = wire::kMaxClientMessage;
  uint32_t maxRate = 200;  // messages a second per peer, with a burst of twice that
  // The longest a room with peers goes without a step: the game's tick. Input goes at once.
  int stepMs = 24;
  int idleRoomS = 60;
  uint64_t maxLogEvents = 4'000'000;
  // A peer whose connection takes nothing written for this long is dropped.
  int writeStallS = 10;
  // What may wait to be sent to one peer, in memory as counted.
  size_t maxQueueKib = 256;
  // Every room's history and every peer's queue together; within the systemd unit's
  // MemoryMax= with the connections' own memory besides.
  size_t maxMemoryMb = 512;
  // What one address may do (see addresses.h): a house of eight computers in each of a few
  // rooms, with their pages' HTTP connections, stays well within these.
  size_t maxConnectionsPerAddress = 64;
  size_t maxRoomsPerAddress = 16;
  uint32_t roomsPerMinute = 10;
  uint32_t wrongCodesPerMinute = 10;
  // A room its maker left before anybody else came.
  int abandonedRoomS = 10;
  // A peer whose connection ended without a goodbye keeps its place this long.
  int awayS = 60;
  // Lines one address may cause in the log a minute; the rest of that minute's are counted.
  uint32_t logLinesPerMinute = 20;
  // Connections from these addresses carry the client's address in X-Forwarded-For.
  std::vector<std::string> trustProxy;
  // Web origins besides the server's own whose pages may open rooms ("https://host[:port]"),
  // in lower case.
  std::vector<std::string> allowOrigin;
  // The address a room's link carries ("https://host[:port]/path/"); empty: the one each
  // request reached, when others can use it (invite.h).
  std::string publicUrl;
  // PEM files of the certificate (with its chain) and its key: with both, the port speaks only
  // HTTPS and wss://, and SIGHUP reads them again.
  std::string tlsCert;
  std::string tlsKey;
  // NATS servers of a cluster that shares its rooms; empty: this server alone.
  std::string nats;
  int64_t natsReplicas = 1;
  uint64_t natsMaxMb = 1024;
  std::optional<uint32_t> seed;  // tests only
  // Tests only: every room's clock stands still until a request on the loopback moves it.
  bool manualClock = false;
};

struct Parsed {
  Settings settings;
  std::string error;  // one line, for a command line that cannot be served
  bool help = false;
  bool version = false;
};

Parsed ParseSettings(int argc, const char* const* argv);
std::string Usage();

}  // namespace tekervo::server
