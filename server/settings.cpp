// The command line of tekervo-server: each option a setting, checked against its range, so that
// a typing slip stops the server at once instead of serving with a surprise.
#include "settings.h"

#include "invite.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <vector>

namespace tekervo::server {

namespace {

// The largest valid client message: a Hello that joins.
constexpr size_t kLargestClientMessage = 1 + 4 + 1 + 8 + 1 + wire::kCodeLength;

// Builds the setter for one whole-number option. The returned function keeps a reference to
// `into`, so the field must outlive it and stay where it is. The value is read as 64 bits and
// checked against the range before it is narrowed to T, so each `max` must fit the field's own
// type; otherwise the cast would store another number than the one checked.
template <typename T>
std::function<bool(std::string_view)> Number(T& into, uint64_t min, uint64_t max) {
  return [&into, min, max](std::string_view text) {
    uint64_t v = 0;
    // For an unsigned type from_chars takes no sign, no leading space and no "0x", and it reports
    // an empty text or an overflow through `ec`.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be digits: "24ms" stops at the "m", so `end` falls short and it is
    // refused rather than read as 24. A refused value leaves the field as it was.
    if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) return false;
    into = T(v);
    return true;
  };
}

// Servers of NATS, as its client takes them; what else an address says is the client's to judge.
bool NatsUrls(std::string_view v) {
  if (v.empty()) return false;
  for (size_t from = 0; from <= v.size();) {
    size_t comma = v.find(',', from);
    if (comma == std::string_view::npos) comma = v.size();
    std::string_view url = v.substr(from, comma - from);
    while (!url.empty() && url.front() == ' ') url.remove_prefix(1);
    if (!url.starts_with("nats://")) return false;
    if (url.find_first_of(" \t\r\n") != std::string_view::npos) return false;
    from = comma + 1;
  }
  return true;
}

// One row of the command line's table. ParseSettings finds it by `name`, hands the value to `set`,
// and puts `range` into the error line when `set` returns false.
struct Option {
  const char* name;
  const char* range;  // what a value must be, for the error line
  // Checks and stores in one call. Some setters write their field before they refuse, so the
  // settings count only while Parsed::error is empty.
  std::function<bool(std::string_view)> set;
};

// The setters hold references into `s`, so the table must not be used once `s` is gone or has been
// moved from.
std::vector<Option> Options(Settings& s) {
  return {
      {"--address", "an IP address",
       [&s](std::string_view v) {
         // Only an empty value is refused here; Serve parses the address and ends with code 2 if
         // it is not an IP address.
         s.address = std::string(v);
         return !v.empty();
       }},
      {"--port", "a port from 0 to 65535", Number(s.port, 0, 65535)},
      {"--page", "a file",
       [&s](std::string_view v) {
         s.page = std::string(v);
         return !v.empty();
       }},
      {"--max-rooms", "from 1 to 1000000", Number(s.maxRooms, 1, 1'000'000)},
      {"--max-peers", "from 1 to 8", Number(s.maxPeers, 1, 8)},
      {"--max-message", "from 21 to 64 bytes",
       Number(s.maxMessage, kLargestClientMessage, wire::kMaxClientMessage)},
      // A step's events must stay far below the million a client takes in one step.
      {"--max-rate", "from 1 to 10000", Number(s.maxRate, 1, 10'000)},
      {"--step-ms", "from 1 to 1000", Number(s.stepMs, 1, 1000)},
      {"--idle-room-s", "from 0 to 86400", Number(s.idleRoomS, 0, 86'400)},
      {"--max-log-events", "from 1 to 1000000000", Number(s.maxLogEvents, 1, 1'000'000'000)},
      {"--write-stall-s", "from 1 to 3600", Number(s.writeStallS, 1, 3600)},
      // Merged steps must stay within the events a step may carry.
      {"--max-queue-kib", "from 16 to 8192", Number(s.maxQueueKib, 16, 8192)},
      {"--max-memory-mb", "from 1 to 1000000", Number(s.maxMemoryMb, 1, 1'000'000)},
      {"--max-connections-per-address", "from 1 to 100000",
       Number(s.maxConnectionsPerAddress, 1, 100'000)},
      {"--max-rooms-per-address", "from 1 to 1000000", Number(s.maxRoomsPerAddress, 1, 1'000'000)},
      {"--rooms-per-minute", "from 1 to 100000", Number(s.roomsPerMinute, 1, 100'000)},
      {"--wrong-codes-per-minute", "from 1 to 100000", Number(s.wrongCodesPerMinute, 1, 100'000)},
      {"--abandoned-room-s", "from 0 to 86400", Number(s.abandonedRoomS, 0, 86'400)},
      {"--away-s", "from 0 to 3600", Number(s.awayS, 0, 3'600)},
      {"--log-lines-per-minute", "from 1 to 100000", Number(s.logLinesPerMinute, 1, 100'000)},
      {"--trust-proxy", "an IP address",
       [&s](std::string_view v) {
         // With an error code to fill, make_address reports bad text there instead of throwing.
         boost::system::error_code ec;
         const auto address = boost::asio::ip::make_address(v, ec);
         if (ec) return false;
         // Kept as the library writes it, not as typed, so that another spelling of one address
         // still compares equal: "0:0:0:0:0:0:0:1" is kept as "::1". Each use of the option adds
         // one more.
         s.trustProxy.push_back(address.to_string());
         return true;
       }},
      {"--allow-origin", "an origin as http://host or https://host:port",
       [&s](std::string_view v) {
         std::string origin(v);
         // The cast to unsigned char matters: tolower is undefined for a negative char.
         std::transform(origin.begin(), origin.end(), origin.begin(),
                        [](unsigned char c) { return char(std::tolower(c)); });
         const size_t host = origin.find("://") + 3;
         const bool scheme = origin.starts_with("http://") || origin.starts_with("https://");
         if (!scheme || host >= origin.size() ||
             origin.find_first_of("/?#@ ", host) != std::string::npos)
           return false;
         s.allowOrigin.push_back(origin);
         return true;
       }},
      {"--public-url", "an http or https URL without user, query or fragment",
       [&s](std::string_view v) {
         const auto url = ParsePublicUrl(v);
         // What is kept is the parser's result, not the text typed, and a refused URL leaves the
         // field alone.
         if (url) s.publicUrl = *url;
         return url.has_value();
       }},
      {"--tls-cert", "a file",
       [&s](std::string_view v) {
         // Whether a key came with it can't be told yet, as the two options may come in either
         // order; ParseSettings compares them after its loop.
         s.tlsCert = std::string(v);
         return !v.empty();
       }},
      {"--tls-key", "a file",
       [&s](std::string_view v) {
         s.tlsKey = std::string(v);
         return !v.empty();
       }},
      {"--nats", "nats://host:port, or several joined by commas",
       [&s](std::string_view v) {
         // Replaces whatever TEKERVO_NATS gave; the two lists are not joined.
         s.nats = std::string(v);
         return NatsUrls(v);
       }},
      {"--nats-replicas", "from 1 to 5", Number(s.natsReplicas, 1, 5)},
      {"--nats-max-mb", "from 1 to 1048576", Number(s.natsMaxMb, 1, 1'048'576)},
      {"--seed", "from 0 to 4294967295",
       [&s](std::string_view v) {
         // Read into a local first, so that a refused value leaves the seed unset. Seed 0 is a
         // real seed, distinct from none.
         uint32_t seed = 0;
         if (!Number(seed, 0, UINT32_MAX)(v)) return false;
         s.seed = seed;
         return true;
       }},
      {"--clock", "real or manual",
       [&s](std::string_view v) {
         // "real" sets the flag back to false, so the last --clock given decides.
         s.manualClock = v == "manual";
         return v == "real" || v == "manual";
       }},
  };
}

}  // namespace

// The environment is read first and the arguments after it, left to right, so a later value
// replaces an earlier one, except for the two repeatable options, which add to their lists. The
// first error ends the reading.
Parsed ParseSettings(int argc, const char* const* argv) {
  // Ties the 21 written out in --max-message's error text to the computed size: a longer Hello
  // stops the build here until both are changed.
  static_assert(kLargestClientMessage == 21);
  Parsed p;
  // Unset and empty both mean no cluster. A malformed value is an error even when --nats or --help
  // follows, since no argument has been looked at yet.
  if (const char* nats = std::getenv("TEKERVO_NATS"); nats && *nats) {
    p.settings.nats = nats;
    if (!NatsUrls(nats)) {
      p.error = "TEKERVO_NATS must be nats://host:port, or several joined by commas";
      return p;
    }
  }
  // Bound to `p.settings` in place, so `p` must not be moved or replaced while the loop runs.
  const std::vector<Option> options = Options(p.settings);
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i], value;
    // Reading goes on after --help and --version, so a bad option later on the line still sets
    // `error`.
    if (arg == "--help" || arg == "-h") {
      p.help = true;
      continue;
    }
    if (arg == "--version") {
      p.version = true;
      continue;
    }
    // Tells "--page=", whose value is given and empty, from "--page", whose value is the next
    // argument; `value` is empty in both.
    bool inline_value = false;
    // Cut at the first "=", so a value may hold more of them: "--page=a=b.html" gives "a=b.html".
    // The value is taken before `arg` is shortened, as both come from the same text.
    if (const size_t eq = arg.find('='); eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inline_value = true;
    }
    const Option* option = nullptr;
    for (const Option& o : options)
      if (arg == o.name) option = &o;
    if (!option) {
      p.error = "unknown option " + std::string(arg) + " (see --help)";
      return p;
    }
    if (!inline_value) {
      if (i + 1 >= argc) {
        p.error = std::string(arg) + " needs a value";
        return p;
      }
      // The next argument is taken whatever it looks like, even one that starts with "--", and the
      // loop then steps past it.
      value = argv[++i];
    }
    // For example "--port=70000" ends as "--port must be a port from 0 to 65535, not '70000'".
    if (!option->set(value)) {
      p.error =
          std::string(arg) + " must be " + option->range + ", not '" + std::string(value) + "'";
      return p;
    }
  }
  // Exactly one of the two being empty is the error. A command line that asks for help or the
  // version is let off, as it has nothing to serve.
  if (!p.help && !p.version && p.settings.tlsCert.empty() != p.settings.tlsKey.empty())
    p.error = "--tls-cert and --tls-key go together: give both or neither";
  return p;
}

// The defaults and limits in this text are typed by hand, apart from the page's path; a change in
// Settings or in the table of options has to be made here too. TEKERVO_DEFAULT_PAGE must be a
// string literal, because it is joined to its neighbours at compile time.
std::string Usage() {
  return "Usage: tekervo-server [OPTION]...\n"
         "Serves Tekervo's page and hosts its rooms for online play.\n"
         "\n"
         "  --address ADDR        address to listen on (default 127.0.0.1; :: or 0.0.0.0\n"
         "                        to serve other computers)\n"
         "  --port N              port to listen on (default 8080; 0 picks a free one)\n"
         "  --page PATH           the game's page to serve (default " TEKERVO_DEFAULT_PAGE
         ")\n"
         "  --max-rooms N         rooms held at once (default 1000)\n"
         "  --max-peers N         peers in a room, at most 8 (default 8)\n"
         "  --max-message N       bytes a client message may have (default 64)\n"
         "  --max-rate N          messages a second per peer, bursts of twice that (default 200)\n"
         "  --step-ms N           the longest a room's log goes unconfirmed; input is\n"
         "                        confirmed at once (default 24, the game's tick)\n"
         "  --idle-room-s N       seconds an empty room is kept (default 60)\n"
         "  --max-log-events N    events a room's log may hold before the room closes\n"
         "                        (default 4000000)\n"
         "  --write-stall-s N     seconds a peer may take nothing of what is written to it\n"
         "                        before it is dropped (default 10)\n"
         "  --max-queue-kib N     KiB that may wait to be sent to one peer before it is\n"
         "                        dropped (default 256)\n"
         "  --max-memory-mb N     MiB every room's history and every peer's queue may hold\n"
         "                        together; beyond it the room that holds the most is\n"
         "                        closed (default 512)\n"
         "  --max-connections-per-address N\n"
         "                        connections one address may hold (default 64)\n"
         "  --max-rooms-per-address N\n"
         "                        rooms one address may hold open (default 16)\n"
         "  --rooms-per-minute N  rooms one address may make a minute (default 10)\n"
         "  --wrong-codes-per-minute N\n"
         "                        wrong room codes one address may try a minute, then it\n"
         "                        waits, longer each time (default 10)\n"
         "  --abandoned-room-s N  seconds a room is kept once its maker left it before anybody\n"
         "                        else came (default 10)\n"
         "  --away-s N            seconds a peer whose connection ended without a goodbye\n"
         "                        keeps its place and may come back as itself (default 60)\n"
         "  --log-lines-per-minute N\n"
         "                        log lines one address may cause a minute (default 20)\n"
         "  --trust-proxy ADDR    take the client's address from X-Forwarded-For on\n"
         "                        connections from ADDR (repeatable)\n"
         "  --allow-origin ORIGIN pages of ORIGIN (as https://host:port) may open rooms\n"
         "                        besides the server's own page (repeatable)\n"
         "  --public-url URL      the address room links carry, as friends reach this server\n"
         "                        (default: the address a page was opened by, or one of this\n"
         "                        machine's when that was the loopback)\n"
         "  --tls-cert FILE       serve HTTPS and wss:// with this certificate (PEM, with its\n"
         "                        chain); SIGHUP reads it and the key again\n"
         "  --tls-key FILE        the certificate's private key (PEM, without a passphrase)\n"
         "  --nats URL            share rooms with the other servers of a cluster through\n"
         "                        NATS with JetStream at URL (nats://host:4222; several\n"
         "                        joined by commas; also TEKERVO_NATS)\n"
         "  --nats-replicas N     copies JetStream keeps of each room's log (default 1; 3\n"
         "                        for a cluster of three NATS servers)\n"
         "  --nats-max-mb N       MiB every room's log may hold in JetStream (default 1024)\n"
         "  --seed N              every room's random seed is N (for tests)\n"
         "  --clock manual        the rooms' clock moves only when a test moves it, by\n"
         "                        POST /test/clock?advance=MS (loopback addresses only)\n"
         "  --help                show this and exit\n"
         "  --version             show the version and exit\n";
}

}  // namespace tekervo::server
