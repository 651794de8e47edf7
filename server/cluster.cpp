// The cluster: the rooms this server owns (their leases, their logs and the time promised), and
// its peers' way into rooms, made here, owned here or elsewhere, or taken over. Everything stays
// on the server's one Asio thread; nats.h talks to NATS, between.h says what the bytes are, and
// pipe.h carries peers to and from the servers that own their rooms.
#include "cluster.h"

// Boost 1.74's Asio uses std::exchange without its header under C++20.
#include <utility>

#include <sys/random.h>

#include <boost/asio/steady_timer.hpp>
#include <map>
#include <unordered_map>

#include "between.h"
#include "nats.h"
#include "pipe.h"

namespace tekervo::server {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Time confirmed is promised this far ahead, so that a promise is needed only now and then; a
// server taking a room over goes on after it, so it is also the most a takeover skips.
constexpr uint64_t kAheadMs = 300;
// How long a peer waits while its room is found or taken over.
constexpr auto kEnterWithin = 8s;
// How often a peer asks again for its room's holder, when no answer came.
constexpr auto kAskAgainAfter = 250ms;
// Tries at a new room's code, should another server have made a room of it meanwhile.
constexpr int kMakeTries = 5;
// A room's log and promise are kept this long at most; a room lives no longer in a cluster.
constexpr auto kKeepFor = std::chrono::hours(24);
// A piped peer's messages kept while its pipe is not open yet.
constexpr size_t kPending = 64;
// How long stopping waits for each lease to go.
constexpr int kLetGoMs = 500;

std::string RandomId() {
  static constexpr char kLetters[] = "abcdefghijkmnpqrstuvwxyz23456789";
  uint8_t bytes[10];
  while (getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
  }
  std::string id;
  for (uint8_t b : bytes) id += kLetters[b % 32];
  return id;
}

}  // namespace

struct Cluster::State : Entering {
  State(asio::io_context& io, const Settings& settings, Lobby& lobby, Log& log,
        std::function<Clock::time_point()> now)
      : settings(settings),
        lobby(lobby),
        now(std::move(now)),
        nats(io, log, id),
        pipes(nats, lobby, id, *this, this->now),
        tick(io) {}

  // A room this server owns: its lease, and its log on its way to JetStream.
  struct Owned {
    uint64_t leaseSeq = 0, logSeq = 0, horizonSeq = 0;
    Clock::time_point renewed;  // real time of the last renewal acknowledged
    bool renewing = false;
    uint64_t subscription = 0;  // to the room's subject
    between::Kept waiting;      // to be kept, after the batch on its way
    between::Kept writing;      // on its way
    bool sending = false;
    bool promising = false;
    uint64_t wanted = 0;
  };
  // A peer of this server on its way into a room, until it is seated here or piped.
  struct Entry {
    Member* member = nullptr;
    wire::Hello hello;
    std::string from, code;
    Entered done;
    Clock::time_point until;
    std::vector<wire::Bytes> pending;  // its messages before its pipe is open
    int tries = 0;
    // The lease of its room as last seen owned by another server, and since when (real time).
    uint64_t leaseSeq = 0;
    Clock::time_point leaseSeen;
  };

  const Settings& settings;
  Lobby& lobby;
  std::function<Clock::time_point()> now;
  const std::string id = RandomId();
  Nats nats;
  Pipes pipes;
  bool ready = false;  // the streams are there
  bool stopped = false;
  std::unordered_map<std::string, Owned> owned;
  uint64_t entered = 0;
  std::map<uint64_t, Entry> entries;
  asio::steady_timer tick;

  bool Start(std::string& error);
  void Stop();
  void Tick();
  Owned* Find(const std::string& code);

  // --- owning rooms ---
  void Renew(const std::string& code, Owned& o);
  void Own(const std::string& code, uint64_t leaseSeq, uint64_t logSeq, uint64_t horizonSeq);
  void Release(const std::string& code);
  void Lose(const std::string& code, const std::string& why);
  void Write(const std::string& code);
  void SendBatch(const std::string& code);
  void Promise(const std::string& code, uint64_t through);
  void Purge(const std::string& code);

  // --- a peer of this server entering ---
  void Begin(uint64_t n);
  void Finish(uint64_t n, std::variant<Seat, Pipe, wire::Refuse> result);
  void FinishHere(uint64_t n, const std::variant<Seat, wire::Refuse>& result);
  void Make(uint64_t n);
  void Join(uint64_t n);
  void Later(uint64_t n);
  void TakeOver(uint64_t n);
  void Stale(uint64_t n, const std::string& code, const Nats::Answer& lease);
  void Load(uint64_t n, const std::string& code, uint64_t leaseSeq);
  void Restore(uint64_t n, const std::string& code, uint64_t leaseSeq,
               const std::optional<Nats::Record>& horizon, Nats::Records log);

  // Entering: what the pipes ask of the peers on their way in.
  Member* Entrant(uint64_t n) override;
  void Piped(uint64_t n, const std::string& holder) override;
  void Refused(uint64_t n, const wire::Refuse& why) override;
};

bool Cluster::State::Start(std::string& error) {
  nats.onReachable = [this](bool reachable) {
    nats.Line(reachable ? "reachable again"
                        : "unreachable; rooms held here pause, and move on if it stays away");
  };
  if (!nats.Connect(settings.nats, error) || !pipes.Start(error)) return false;
  const int64_t logBytes = int64_t(settings.natsMaxMb) << 20;
  const int replicas = settings.natsReplicas;
  nats.MakeStreams(
      {
          {between::kLogs, between::LogSubject("*"), false, -1, kKeepFor, logBytes, replicas},
          {between::kHorizons, between::HorizonSubject("*"), false, 1, kKeepFor, -1, replicas},
          {between::kLeases, between::LeaseSubject("*"), true, 1, between::kLease, -1, replicas},
      },
      [this] {
        ready = true;
        nats.Line("streams ready, server " + id);
      });
  tick.expires_after(between::kRenewEvery);
  tick.async_wait([this](boost::system::error_code ec) {
    if (!ec) Tick();
  });
  return true;
}

void Cluster::State::Stop() {
  stopped = true;
  tick.cancel();
  pipes.Stop();
  entries.clear();
  std::vector<std::string> codes;
  for (const auto& [code, o] : owned) codes.push_back(code);
  for (const std::string& code : codes) Release(code);
  nats.EndJobs();
  // Their leases are let go at once, so that the rooms move on without waiting for them.
  if (ready)
    for (const std::string& code : codes)
      nats.PurgeNow(between::kLeases, between::LeaseSubject(code), kLetGoMs);
  nats.Close();
}

void Cluster::State::Tick() {
  const auto real = Clock::now();
  std::vector<std::string> lapsed;
  for (auto& [code, o] : owned) {
    // Not renewed within the lease: another server may own the room by now.
    if (real - o.renewed > between::kLease) {
      lapsed.push_back(code);
      continue;
    }
    if (!o.renewing) Renew(code, o);
  }
  for (const std::string& code : lapsed) Lose(code, "its lease lapsed");
  pipes.Tick(real);
  tick.expires_after(between::kRenewEvery);
  tick.async_wait([this](boost::system::error_code ec) {
    if (!ec) Tick();
  });
}

Cluster::State::Owned* Cluster::State::Find(const std::string& code) {
  const auto it = owned.find(code);
  return it == owned.end() ? nullptr : &it->second;
}

// --- owning rooms ---

void Cluster::State::Renew(const std::string& code, Owned& o) {
  o.renewing = true;
  nats.Write(between::LeaseSubject(code), between::Encode(between::Lease{id}), o.leaseSeq, "",
             [this, code, asked = Clock::now()](Nats::Answer a) {
               Owned* o = Find(code);
               if (!o) return;
               o->renewing = false;
               if (!a.answered) return;
               if (a.error) return Lose(code, "its lease was taken");
               o->leaseSeq = a.seq;
               o->renewed = asked;
             });
}

void Cluster::State::Own(const std::string& code, uint64_t leaseSeq, uint64_t logSeq,
                         uint64_t horizonSeq) {
  Owned& o = owned[code];
  o.leaseSeq = leaseSeq;
  o.logSeq = logSeq;
  o.horizonSeq = horizonSeq;
  o.renewed = Clock::now();
  o.subscription = nats.Subscribe(between::RoomSubject(code), [this, code](const auto& message) {
    pipes.Knocked(code, message);
  });
}

void Cluster::State::Release(const std::string& code) {
  const auto it = owned.find(code);
  if (it == owned.end()) return;
  nats.Unsubscribe(it->second.subscription);
  owned.erase(it);
}

void Cluster::State::Lose(const std::string& code, const std::string& why) {
  if (!owned.contains(code)) return;
  nats.Line("room lost (" + why + "); its peers go on elsewhere");
  Release(code);
  lobby.Lose(code);
}

void Cluster::State::Write(const std::string& code) {
  Owned* o = Find(code);
  if (!o || o->sending || (o->waiting.events.empty() && o->waiting.tickets.empty())) return;
  o->sending = true;
  std::swap(o->writing, o->waiting);
  SendBatch(code);
}

// The batch on its way, again after no answer: under the same id JetStream stores it once.
void Cluster::State::SendBatch(const std::string& code) {
  const Owned& o = owned[code];
  const std::string copy = code + "." + std::to_string(o.logSeq);
  nats.Write(between::LogSubject(code), between::Encode(o.writing), o.logSeq, copy,
             [this, code](Nats::Answer a) {
               Owned* o = Find(code);
               if (!o) return;
               if (!a.answered) {
                 // Tried again on the next turn of the thread, not at once, while NATS is
                 // unreachable.
                 return nats.Post([this, code] {
                   if (owned.contains(code)) SendBatch(code);
                 });
               }
               if (a.wrongLast) return Lose(code, "another server wrote its log");
               if (a.error) {
                 Release(code);
                 return lobby.Lose(code, wire::Refusal::LogFull);
               }
               o->logSeq = a.seq;
               const size_t n = o->writing.events.size();
               o->writing = {};
               o->sending = false;
               if (n > 0) lobby.Kept(code, n, now());
               Write(code);
             });
}

void Cluster::State::Promise(const std::string& code, uint64_t through) {
  Owned* o = Find(code);
  if (!o) return;
  o->wanted = std::max(o->wanted, through);
  if (o->promising) return;
  o->promising = true;
  const uint64_t horizon = o->wanted + kAheadMs;
  nats.Write(between::HorizonSubject(code), between::Encode(between::Horizon{horizon}),
             o->horizonSeq, "", [this, code, horizon](Nats::Answer a) {
               Owned* o = Find(code);
               if (!o) return;
               o->promising = false;
               if (!a.answered) return;
               if (a.wrongLast) return Lose(code, "another server promised its time");
               if (a.error) return;
               o->horizonSeq = a.seq;
               lobby.Promised(code, horizon, now());
             });
}

void Cluster::State::Purge(const std::string& code) {
  nats.Purge(between::kLogs, between::LogSubject(code));
  nats.Purge(between::kHorizons, between::HorizonSubject(code));
}

// --- a peer of this server entering ---

void Cluster::State::Begin(uint64_t n) {
  if (!entries.contains(n)) return;
  const Entry& e = entries[n];
  if (e.hello.make) {
    if (lobby.Rooms() >= settings.maxRooms)
      return Finish(n, wire::Refuse{wire::Refusal::ServerFull});
    if (const auto wait = lobby.addresses.MayMakeRoom(e.from, now()))
      return Finish(n, wire::Refuse{wire::Refusal::TooManyRooms, *wait});
    return Make(n);
  }
  // Asked before the code is looked up anywhere, as on a server alone.
  if (!lobby.Holds(e.code))
    if (const auto wait = lobby.addresses.MayTryCode(e.from, now()))
      return Finish(n, wire::Refuse{wire::Refusal::TooManyGuesses, *wait});
  Join(n);
}

void Cluster::State::Finish(uint64_t n, std::variant<Seat, Pipe, wire::Refuse> result) {
  const auto it = entries.find(n);
  if (it == entries.end()) return;
  Entered done = std::move(it->second.done);
  entries.erase(it);
  done(std::move(result));
}

void Cluster::State::FinishHere(uint64_t n, const std::variant<Seat, wire::Refuse>& result) {
  if (const auto* seat = std::get_if<Seat>(&result)) return Finish(n, *seat);
  Finish(n, std::get<wire::Refuse>(result));
}

void Cluster::State::Make(uint64_t n) {
  if (!ready) return Finish(n, wire::Refuse{wire::Refusal::ServerFull});
  const Entry& e = entries[n];
  const std::string code = lobby.NewCode();
  const uint32_t seed = lobby.NewSeed();
  const between::Made made{
      .seed = seed, .width = e.hello.screenWidth, .height = e.hello.screenHeight};
  nats.Write(between::LogSubject(code), between::Encode(made), 0, "",
             [this, n, code, seed](Nats::Answer log) {
               if (!entries.contains(n)) return;
               if (log.wrongLast && ++entries[n].tries < kMakeTries) return Make(n);
               if (!log.answered || log.error)
                 return Finish(n, wire::Refuse{wire::Refusal::ServerFull});
               nats.Write(between::LeaseSubject(code), between::Encode(between::Lease{id}), 0, "",
                          [this, n, code, seed, logSeq = log.seq](Nats::Answer lease) {
                            if (!lease.answered || lease.error || !entries.contains(n)) {
                              Purge(code);
                              return Finish(n, wire::Refuse{wire::Refusal::ServerFull});
                            }
                            Own(code, lease.seq, logSeq, 0);
                            Entry& e = entries[n];
                            auto result = lobby.Make(e.hello, code, seed, *e.member, now(), e.from);
                            if (std::holds_alternative<wire::Refuse>(result)) {
                              Release(code);
                              Purge(code);
                            }
                            FinishHere(n, result);
                          });
             });
}

void Cluster::State::Join(uint64_t n) {
  const Entry& e = entries[n];
  if (lobby.Holds(e.code)) return FinishHere(n, lobby.Enter(e.hello, *e.member, now(), e.from));
  // A peer coming back is told to try again, as the room is on its way somewhere (NATS unreachable,
  // or a takeover taking long); its client waits longer each time, then gives up.
  if (Clock::now() > e.until || !ready)
    return Finish(n,
                  wire::Refuse{e.hello.resume ? wire::Refusal::Moved : wire::Refusal::ServerFull});
  const wire::Bytes hello = wire::Encode(e.hello);
  const between::Hello knock{.server = id, .entry = n, .from = e.from, .hello = hello};
  nats.Ask(between::RoomSubject(e.code), between::Encode(knock), [this, n](Nats::Answer a) {
    if (!entries.contains(n)) return;
    if (a.noResponders) return TakeOver(n);
    // The holder answered, and the pipe says how the peer fared; no answer: ask again.
    if (!a.answered) Later(n);
  });
}

void Cluster::State::Later(uint64_t n) {
  nats.After(kAskAgainAfter, [this, n] {
    if (entries.contains(n)) Join(n);
  });
}

// Nobody owns the room: this server takes it, if its log is there.
void Cluster::State::TakeOver(uint64_t n) {
  const std::string code = entries[n].code;
  nats.Write(between::LeaseSubject(code), between::Encode(between::Lease{id}), 0, "",
             [this, n, code](Nats::Answer lease) {
               if (!entries.contains(n)) return;
               if (!lease.answered || (lease.error && !lease.wrongLast)) return Later(n);
               if (lease.error) return Stale(n, code, lease);
               Load(n, code, lease.seq);
             });
}

// Owned by a server that does not answer for the room. A lease that has not been renewed for
// as long as one lasts belongs to a server that has gone: it is taken over at the sequence
// seen, which fails if the holder renewed it after all. This does not wait for JetStream to
// let the lease go, which it does only some time after its age.
void Cluster::State::Stale(uint64_t n, const std::string& code, const Nats::Answer& lease) {
  Entry& e = entries[n];
  const auto real = Clock::now();
  if (lease.last == 0 || lease.last != e.leaseSeq) {
    e.leaseSeq = lease.last;
    e.leaseSeen = real;
    return Later(n);
  }
  if (real - e.leaseSeen < between::kLease) return Later(n);
  nats.Write(between::LeaseSubject(code), between::Encode(between::Lease{id}), lease.last, "",
             [this, n, code](Nats::Answer taken) {
               if (!entries.contains(n)) return;
               if (!taken.answered || taken.error) return Later(n);
               Load(n, code, taken.seq);
             });
}

// The room's promise, then its log, read from JetStream; the room is this server's by then.
void Cluster::State::Load(uint64_t n, const std::string& code, uint64_t leaseSeq) {
  nats.ReadLast(between::kHorizons, between::HorizonSubject(code),
                [this, n, code, leaseSeq](std::optional<Nats::Record> horizon) {
                  nats.ReadAll(between::kLogs, between::LogSubject(code),
                               [this, n, code, leaseSeq, horizon](Nats::Records log) {
                                 Restore(n, code, leaseSeq, horizon, std::move(log));
                               });
                });
}

void Cluster::State::Restore(uint64_t n, const std::string& code, uint64_t leaseSeq,
                             const std::optional<Nats::Record>& horizon, Nats::Records log) {
  if (!log.found) {
    if (entries.contains(n)) lobby.addresses.WrongCode(entries[n].from);
    return Finish(n, wire::Refuse{wire::Refusal::NoRoom});
  }
  Restored room;
  room.code = code;
  if (!log.whole || !between::ReadLog(log.data, room)) {
    nats.Line("room log unreadable");
    return Finish(n, wire::Refuse{wire::Refusal::ServerFull});
  }
  const auto promised = horizon ? between::DecodeHorizon(horizon->data) : std::nullopt;
  const uint64_t through = promised ? promised->through : 0;
  room.from = std::max(through, room.events.empty() ? 0 : room.events.back().time) + 1;
  // Owned first: the room's first events (its peers away) go to its log as they come.
  Own(code, leaseSeq, log.last, horizon ? horizon->seq : 0);
  lobby.Restore(std::move(room), now());
  nats.Line("took a room over");
  if (entries.contains(n)) Join(n);
}

Member* Cluster::State::Entrant(uint64_t n) {
  const auto it = entries.find(n);
  return it == entries.end() ? nullptr : it->second.member;
}

void Cluster::State::Piped(uint64_t n, const std::string& holder) {
  const auto it = entries.find(n);
  if (it == entries.end()) return;
  pipes.Open(n, *it->second.member, holder, it->second.pending);
  Finish(n, Pipe{.number = n});
}

void Cluster::State::Refused(uint64_t n, const wire::Refuse& why) {
  Finish(n, why);
}

// --- the rest of the server's way in ---

Cluster::Cluster(asio::io_context& io, const Settings& settings, Lobby& lobby, Log& log,
                 std::function<Clock::time_point()> now)
    : state_(std::make_unique<State>(io, settings, lobby, log, std::move(now))) {}

Cluster::~Cluster() {
  if (!state_->stopped) state_->Stop();
}

bool Cluster::Start(std::string& error) {
  return state_->Start(error);
}

void Cluster::Stop() {
  if (!state_->stopped) state_->Stop();
}

uint64_t Cluster::Enter(const wire::Hello& hello, Member& member, const std::string& from,
                        Entered done) {
  State& s = *state_;
  const uint64_t n = ++s.entered;
  State::Entry& e = s.entries[n];
  e.member = &member;
  e.hello = hello;
  e.from = from;
  e.code = wire::NormalizeCode(hello.code);
  e.done = std::move(done);
  e.until = Clock::now() + kEnterWithin;
  s.nats.Post([&s, n] { s.Begin(n); });
  return n;
}

void Cluster::Cancel(uint64_t n, bool away) {
  State& s = *state_;
  if (s.pipes.IsOpen(n)) return s.pipes.Leave(n, away);
  s.entries.erase(n);
}

void Cluster::Up(uint64_t pipe, std::span<const uint8_t> message) {
  State& s = *state_;
  if (s.pipes.IsOpen(pipe)) return s.pipes.Up(pipe, message);
  const auto it = s.entries.find(pipe);
  if (it != s.entries.end() && it->second.pending.size() < kPending)
    it->second.pending.emplace_back(message.begin(), message.end());
}

void Cluster::Keep(const std::string& code, std::span<const wire::Event> events) {
  State::Owned* o = state_->Find(code);
  if (!o) return;
  o->waiting.events.insert(o->waiting.events.end(), events.begin(), events.end());
  state_->Write(code);
}

void Cluster::Promise(const std::string& code, uint64_t through) {
  state_->Promise(code, through);
}

void Cluster::Ticket(const std::string& code, uint32_t peer, const TicketHash& ticket) {
  State::Owned* o = state_->Find(code);
  if (!o) return;
  o->waiting.tickets.emplace_back(peer, ticket);
  state_->Write(code);
}

void Cluster::Closed(const std::string& code) {
  State& s = *state_;
  if (!s.owned.contains(code)) return;
  s.Release(code);
  s.Purge(code);
}

}  // namespace tekervo::server
