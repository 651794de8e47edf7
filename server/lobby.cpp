// The rooms: one ordered log per room, stamped with the room's millisecond clock and confirmed
// step by step; the server plays no part of the game.
#include "lobby.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <stdexcept>
#include <utility>

namespace tekervo::server {

namespace {

// A history step carries about this many events; it is cut only where the time changes, since a
// step's events lie strictly after the step before it.
constexpr size_t kChunkEvents = 4096;
// Digests are compared over this much of the confirmed log; peers send theirs within 20 s.
constexpr uint64_t kDigestWindowMs = 30'000;
// Honest peers send one digest a second; a peer's beyond these are not kept, so that no peer
// can crowd out the others'.
constexpr size_t kVotesPerPeer = 40;
// A peer that has sent digests and then plays no further is away once it has not reached, for
// this long, a time the room had confirmed: whatever the kernel still holds for it, it is
// found in about this plus a second after it stopped.
constexpr auto kBehindFor = std::chrono::seconds(10);
// A peer's digests are a second apart: one whose latest is within this of a time has reached it.
constexpr uint64_t kDigestGapMs = 1000;
// How often addresses that have nothing open are forgotten.
constexpr auto kSweepEvery = std::chrono::minutes(1);
// With a store, the promise of time is renewed this long before the room reaches it.
constexpr uint64_t kPromiseEarlyMs = 150;

void RandomBytes(void* out, size_t n) {
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    const ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    p += got;
    n -= size_t(got);
  }
}

std::string Peers(size_t n) {
  return std::to_string(n) + (n == 1 ? " peer" : " peers");
}

const char* Why(wire::Refusal why) {
  const char* text = wire::Meaning(why).roomClosed;
  return text ? text : "refused";
}

size_t Rounded(size_t n) {
  return (std::max<size_t>(n, 24) + 8 + 15) / 16 * 16;
}

}  // namespace

TicketHash HashTicket(uint64_t ticket) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = uint8_t(ticket >> (8 * i));
  TicketHash hash{};
  unsigned size = 0;
  if (EVP_Digest(bytes, sizeof bytes, hash.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != hash.size())
    throw std::runtime_error("SHA-256 failed");
  return hash;
}

size_t MemoryOf(const Shared& bytes) {
  return Rounded(sizeof(std::vector<uint8_t>) + 2 * sizeof(long) + sizeof(void*)) +
         Rounded(bytes->capacity());
}

struct Room {
  std::string code;
  uint64_t number = 0;  // what the log calls it: the code lets anyone in, so it is never logged
  uint32_t seed = 0;
  int width = 0, height = 0;
  Clock::time_point made;
  std::string maker;  // the address that made it, which it counts against
  uint32_t lastPeer = 0;
  struct Seated {
    Member* member;
    uint32_t peer;
    TicketHash ticket;
    // How far its game has come, by its digests: judged only once it has sent one on this
    // connection (a joiner catching up sends none for the old part of the log). `awaited` is
    // a confirmed time it was asked to reach at `asked`.
    bool digested = false;
    uint64_t heard = 0, awaited = 0;
    Clock::time_point asked{};
    void Heard(uint64_t time, Clock::time_point now) {
      if (!std::exchange(digested, true)) asked = now;
      heard = std::max(heard, time);
    }
  };
  std::vector<Seated> seats;
  // Peers of the log without a connection who may come back.
  struct Away {
    TicketHash ticket;
    Clock::time_point since;
  };
  std::map<uint32_t, Away> away;
  Clock::time_point emptySince;
  // Stamped, not yet confirmed.
  std::vector<wire::Event> pending;
  // With a store: how many of `pending` it has been given, and has kept; the time it has been
  // promised the room may confirm through.
  size_t handed = 0, kept = 0;
  uint64_t promised = UINT64_MAX;
  // With a store: how many of `pending` reach through the last event that goes at once, and
  // how far the grid's last step would have confirmed, had the store kept everything.
  size_t urgent = 0;
  uint64_t gridWanted = 0;
  bool news = false;  // listed in the lobby's rooms to flush
  uint64_t confirmed = 0;
  uint64_t logged = 0;
  // The confirmed log: sealed history steps, encoded once for every joiner, then the rest.
  std::vector<Shared> chunks;
  size_t chunkBytes = 0;  // the chunks' memory
  uint64_t chunksThrough = 0;
  wire::Step tail{.history = true, .through = 0, .events = {}};
  // Room time -> the digest each peer sent for it. Only seated peers' count.
  struct Vote {
    uint32_t peer;
    uint64_t value;
  };
  std::map<uint64_t, std::vector<Vote>> digests;
  std::map<uint32_t, size_t> votesOf;  // by peer
  std::set<uint64_t> disputed;         // times with more than one value
  std::map<uint32_t, uint64_t> byPeer;

  // The memory the room's history and bookkeeping take up, near enough: every event it keeps
  // counted as stored, the digests by their count.
  size_t Memory() const {
    size_t votes = 0;
    for (const auto& [peer, n] : votesOf) votes += n;
    return sizeof(Room) + 1024 + chunkBytes + chunks.capacity() * sizeof(Shared) +
           (tail.events.capacity() + pending.capacity()) * sizeof(wire::Event) +
           digests.size() * 96 + votes * 2 * sizeof(Vote) + away.size() * 96;
  }

  Seated* SeatOf(uint32_t peer) {
    const auto it =
        std::find_if(seats.begin(), seats.end(), [&](const Seated& s) { return s.peer == peer; });
    return it == seats.end() ? nullptr : &*it;
  }

  // The one check of a ticket: whether the room has `peer`, seated or away, with this one.
  bool Knows(uint32_t peer, const TicketHash& ticket) {
    const TicketHash* own = nullptr;
    if (const Seated* seat = SeatOf(peer)) {
      own = &seat->ticket;
    } else if (const auto it = away.find(peer); it != away.end()) {
      own = &it->second.ticket;
    }
    return own && CRYPTO_memcmp(own->data(), ticket.data(), ticket.size()) == 0;
  }

  uint64_t Now(Clock::time_point t) const {
    if (t <= made) return 0;
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(t - made).count());
  }
};

Lobby::Lobby(const Settings& settings, std::ostream& log)
    : addresses(settings), settings_(settings), log_(log) {}

Lobby::~Lobby() = default;

void Lobby::Log(const Room& room, const std::string& what) {
  log_ << "room " << room.number << ": " << what << '\n';
}

std::string Lobby::About(const Seat& seat, const std::string& what) const {
  if (!seat.room) return "peer " + what;
  return "room " + std::to_string(seat.room->number) + ": peer " + std::to_string(seat.peer) + " " +
         what;
}

std::string Lobby::NewCode() const {
  constexpr size_t kLetters = sizeof wire::kCodeAlphabet - 1;
  // Bytes at or above the last whole multiple of the alphabet would favour its first letters.
  constexpr unsigned kLimit = 256 / kLetters * kLetters;
  for (;;) {
    std::string code;
    while (code.size() < wire::kCodeLength) {
      uint8_t bytes[16];
      RandomBytes(bytes, sizeof bytes);
      for (uint8_t b : bytes)
        if (b < kLimit && code.size() < wire::kCodeLength)
          code += wire::kCodeAlphabet[b % kLetters];
    }
    if (!rooms_.contains(code)) return code;
  }
}

std::variant<Seat, wire::Refuse> Lobby::Enter(const wire::Hello& hello, Member& member,
                                              Clock::time_point now, const std::string& from) {
  if (hello.make) return Make(hello, NewCode(), NewSeed(), member, now, from);
  // Asked before the code is looked up: a waiting address learns nothing of the codes.
  if (const auto wait = addresses.MayTryCode(from, now))
    return wire::Refuse{wire::Refusal::TooManyGuesses, *wait};
  Room* room = Find(wire::NormalizeCode(hello.code));
  if (!room) {
    addresses.WrongCode(from);
    return wire::Refuse{wire::Refusal::NoRoom};
  }
  if (hello.resume) return Resume(*room, hello, member, from);
  // A seat the peer's server did not find a cookie for.
  if (hello.seat) return wire::Refuse{wire::Refusal::Gone};
  // A peer away may come back to its place.
  if (room->seats.size() + room->away.size() >= settings_.maxPeers)
    return wire::Refuse{wire::Refusal::RoomFull};
  return Seated(*room, member, now);
}

uint32_t Lobby::NewSeed() const {
  if (settings_.seed) return *settings_.seed;
  uint32_t seed = 0;
  RandomBytes(&seed, sizeof seed);
  return seed;
}

std::variant<Seat, wire::Refuse> Lobby::Make(const wire::Hello& hello, const std::string& code,
                                             uint32_t seed, Member& member, Clock::time_point now,
                                             const std::string& from) {
  if (rooms_.size() >= settings_.maxRooms) return wire::Refuse{wire::Refusal::ServerFull};
  if (const auto wait = addresses.MayMakeRoom(from, now))
    return wire::Refuse{wire::Refusal::TooManyRooms, *wait};
  if (rooms_.contains(code)) return wire::Refuse{wire::Refusal::ServerFull};
  addresses.RoomMade(from);
  auto made = std::make_unique<Room>();
  made->maker = from;
  made->code = code;
  made->number = ++roomsMade_;
  made->seed = seed;
  made->width = hello.screenWidth;
  made->height = hello.screenHeight;
  made->made = now;
  if (grid_ && now > *grid_) {
    const auto step = std::chrono::milliseconds(settings_.stepMs);
    made->made = *grid_ + (now - *grid_) / step * step;
  }
  Room& room = *made;
  rooms_.emplace(room.code, std::move(made));
  Log(room,
      "made for a " + std::to_string(room.width) + "x" + std::to_string(room.height) + " screen");
  return Seated(room, member, now);
}

Room* Lobby::Find(const std::string& code) {
  const auto it = rooms_.find(code);
  return it == rooms_.end() ? nullptr : it->second.get();
}

std::variant<Seat, wire::Refuse> Lobby::Seated(Room& room, Member& member, Clock::time_point now) {
  const Seat seat{&room, ++room.lastPeer};
  room.seats.push_back({.member = &member, .peer = seat.peer, .ticket = {}});
  Log(room, "peer " + std::to_string(seat.peer) + " joined, " + Peers(room.seats.size()));
  room.seats.back().ticket = Greet(room, member, seat.peer);

  const std::string code = room.code;
  Add(room, seat.peer, wire::Input::Join, 0, now);
  if (!rooms_.contains(code)) return wire::Refuse{wire::Refusal::LogFull};
  return seat;
}

// The peer takes its place again without a Join: the log goes on as if it had never been gone.
std::variant<Seat, wire::Refuse> Lobby::Resume(Room& room, const wire::Hello& hello, Member& member,
                                               const std::string& from) {
  // One answer whatever is wrong, and each counts as a wrong code: a resume tells nothing of
  // which peers or tickets exist.
  if (!room.Knows(hello.peer, HashTicket(hello.ticket))) {
    addresses.WrongCode(from);
    return wire::Refuse{wire::Refusal::Gone};
  }
  Room::Seated* seat = room.SeatOf(hello.peer);
  // A seat cookie is the browser's, not one page's: another page of it may still play that
  // place, and keeps it.
  if (seat && hello.seat) return wire::Refuse{wire::Refusal::Gone};
  if (seat) {
    // Usually a connection that died without the server noticing yet. Its progress starts
    // afresh with the new connection, as a joiner's.
    Member* old = seat->member;
    *seat = {.member = &member, .peer = hello.peer, .ticket = {}};
    old->Removed(wire::Refusal::Moved);
  } else {
    room.away.erase(hello.peer);
    room.seats.push_back({.member = &member, .peer = hello.peer, .ticket = {}});
  }
  Log(room, "peer " + std::to_string(hello.peer) + " came back, " + Peers(room.seats.size()));
  room.SeatOf(hello.peer)->ticket = Greet(room, member, hello.peer);
  return Seat{&room, hello.peer};
}

TicketHash Lobby::Greet(Room& room, Member& member, uint32_t peer) {
  member.Tell(
      std::make_shared<const wire::Bytes>(wire::Encode(wire::Welcome{.code = room.code,
                                                                     .peer = peer,
                                                                     .seed = room.seed,
                                                                     .screenWidth = room.width,
                                                                     .screenHeight = room.height,
                                                                     .stepMs = settings_.stepMs})),
      false);
  // A fresh one each time: a ticket once sent is never good again after the next.
  uint64_t ticket = 0;
  RandomBytes(&ticket, sizeof ticket);
  member.Tell(std::make_shared<const wire::Bytes>(wire::Encode(wire::Ticket{ticket})), false);
  const TicketHash hash = HashTicket(ticket);
  for (const Shared& chunk : room.chunks) member.Tell(chunk, true);
  room.tail.through = room.confirmed;
  // Made for this joiner alone: its own backlog.
  member.Tell(std::make_shared<const wire::Bytes>(wire::Encode(room.tail, room.chunksThrough)),
              false);
  onTicket(room.code, peer, hash);
  if (store_) store_->Ticket(room.code, peer, hash);
  return hash;
}

bool Lobby::PutAway(const std::string& code, uint32_t peer, const TicketHash& ticket,
                    Clock::time_point now) {
  const auto it = rooms_.find(code);
  if (it == rooms_.end() || peer == 0) return false;
  Room& room = *it->second;
  if (room.SeatOf(peer)) return false;
  // Peers that joined elsewhere: a joiner here must not take one of their numbers.
  room.lastPeer = std::max(room.lastPeer, peer);
  room.away[peer] = {ticket, now};
  if (room.seats.empty()) room.emptySince = now;
  return true;
}

std::vector<AwayPeer> Lobby::Away() const {
  std::vector<AwayPeer> away;
  for (const auto& [code, room] : rooms_)
    for (const auto& [peer, a] : room->away) away.push_back({code, peer, a.since});
  std::sort(away.begin(), away.end(),
            [](const AwayPeer& a, const AwayPeer& b) { return a.since < b.since; });
  return away;
}

void Lobby::ExpireAway(Clock::time_point before, Clock::time_point now) {
  for (const AwayPeer& a : Away()) {
    if (a.since > before) break;
    const auto it = rooms_.find(a.code);
    if (it == rooms_.end()) continue;  // closed by an earlier one's Leave (its log is full)
    Room& room = *it->second;
    room.away.erase(a.peer);
    Log(room, "peer " + std::to_string(a.peer) + " did not come back, " + Peers(room.seats.size()));
    Add(room, a.peer, wire::Input::Leave, 0, now);
  }
}

void Lobby::Input(const Seat& seat, const wire::InputMessage& m, Clock::time_point now) {
  // Input in a round shows at the next tick, which falls on the grid's next step anyway.
  Add(*seat.room, seat.peer, m.kind, m.arg, now, !m.inRound);
}

std::optional<wire::Refusal> Lobby::Digest(const Seat& seat, const wire::DigestMessage& m,
                                           Clock::time_point now) {
  // The seat is the peer's own, which a judgement that takes the peer out empties.
  Room& room = *seat.room;
  const uint32_t peer = seat.peer;
  if (m.time > room.confirmed) return wire::Refusal::Malformed;
  if (Room::Seated* s = room.SeatOf(peer)) s->Heard(m.time, now);
  const uint64_t oldest = room.confirmed > kDigestWindowMs ? room.confirmed - kDigestWindowMs : 0;
  // What leaves the window is judged with the digests it has.
  const size_t before = room.seats.size();
  while (!room.digests.empty() && room.digests.begin()->first < oldest) {
    const uint64_t time = room.digests.begin()->first;
    if (room.disputed.contains(time) && !Judge(room, time, true, now)) return std::nullopt;
    for (const Room::Vote& v : room.digests.begin()->second) --room.votesOf[v.peer];
    room.digests.erase(room.digests.begin());
  }
  if (room.seats.size() != before) {
    // The judgement may have taken out the sender itself.
    if (!Settle(room, now)) return std::nullopt;
    if (!room.SeatOf(peer)) return std::nullopt;
  }
  if (m.time < oldest) return std::nullopt;
  const auto at = room.digests.find(m.time);
  const Room::Vote* own = nullptr;
  if (at != room.digests.end())
    for (const Room::Vote& v : at->second)
      if (v.peer == peer) own = &v;
  if (own && own->value == m.value) return std::nullopt;
  const std::string code = room.code;
  if (own) {
    Log(room, "peer " + std::to_string(peer) + " contradicts its own digest at " +
                  std::to_string(m.time) + " ms");
    Drop(room, peer, wire::Refusal::Differs, now);
    if (rooms_.contains(code)) Settle(room, now);
    return std::nullopt;
  }
  if (room.votesOf[peer] >= kVotesPerPeer) return std::nullopt;
  ++room.votesOf[peer];
  auto& votes = room.digests[m.time];
  votes.push_back({peer, m.value});
  if (votes.front().value != m.value) room.disputed.insert(m.time);
  const size_t seats = room.seats.size();
  if (Judge(room, m.time, false, now) && room.seats.size() != seats) Settle(room, now);
  return std::nullopt;
}

bool Lobby::Judge(Room& room, uint64_t time, bool final, Clock::time_point now) {
  if (!room.disputed.contains(time)) return true;
  const auto& votes = room.digests[time];
  std::map<uint64_t, size_t> counts;
  for (const Room::Vote& v : votes) ++counts[v.value];
  if (counts.size() < 2) {
    room.disputed.erase(time);
    return true;
  }
  const auto top = std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
    return a.second < b.second;
  });
  // Peers that have not sent theirs yet may still make a majority, until the time is final.
  const size_t voters = final ? votes.size() : std::max(votes.size(), room.seats.size());
  if (top->second * 2 > voters) {
    std::vector<uint32_t> wrong;
    for (const Room::Vote& v : votes)
      if (v.value != top->first) wrong.push_back(v.peer);
    room.disputed.erase(time);
    const std::string code = room.code;
    for (uint32_t peer : wrong) {
      Log(room, "peer " + std::to_string(peer) + " differs from the room at " +
                    std::to_string(time) + " ms");
      Drop(room, peer, wire::Refusal::Differs, now);
      if (!rooms_.contains(code)) return false;
    }
    return true;
  }
  const size_t waiting = voters - votes.size();
  if (!final && (top->second + waiting) * 2 > voters) return true;
  Log(room, "peers disagree at " + std::to_string(time) + " ms");
  Close(room, wire::Refusal::Disagree);
  return false;
}

bool Lobby::Settle(Room& room, Clock::time_point now) {
  // Each round that changes anything takes a peer out, so there are few.
  for (size_t round = 0; round <= settings_.maxPeers; ++round) {
    const size_t seats = room.seats.size();
    const std::vector<uint64_t> times(room.disputed.begin(), room.disputed.end());
    for (uint64_t time : times)
      if (!Judge(room, time, false, now)) return false;
    if (room.seats.size() == seats) break;
  }
  return true;
}

// Each peer is asked to reach a time already sent to it, and asked again once it has; one that
// has not within kBehindFor goes away as a lost connection does, and may come back with its
// ticket (a phone's page held back in the background). Measured in room time, and from a time
// it has had: a clock that jumps on at once (the test clock's) asks only after the jump.
void Lobby::PutAwayBehind(Clock::time_point now) {
  std::vector<std::pair<std::string, uint32_t>> behind;
  for (auto& [code, room] : rooms_)
    for (Room::Seated& s : room->seats) {
      if (!s.digested) continue;
      if (s.heard + kDigestGapMs >= s.awaited) {
        s.awaited = room->confirmed;
        s.asked = now;
      } else if (now - s.asked >= kBehindFor) {
        behind.emplace_back(code, s.peer);
      }
    }
  for (const auto& [code, peer] : behind) {
    Room* room = Find(code);
    const Room::Seated* seat = room ? room->SeatOf(peer) : nullptr;
    if (!seat) continue;
    Member* member = seat->member;
    PutAway({room, peer}, now, "fell behind");
    // Told to come back at once: a peer that reads again does so with its ticket.
    member->Removed(wire::Refusal::Moved);
  }
}

void Lobby::Drop(Room& room, uint32_t peer, wire::Refusal why, Clock::time_point now) {
  const Room::Seated* seat = room.SeatOf(peer);
  if (!seat) return;
  Member* member = seat->member;
  Leave({&room, peer}, now, false);
  member->Removed(why);
}

void Lobby::Leave(const Seat& seat, Clock::time_point now) {
  Leave(seat, now, true);
}

void Lobby::Absent(const Seat& seat, Clock::time_point now) {
  PutAway(seat, now, "lost its server");
}

void Lobby::Lost(const Seat& seat, Clock::time_point now) {
  PutAway(seat, now, "went away");
}

void Lobby::PutAway(const Seat& seat, Clock::time_point now, const char* how) {
  Room& room = *seat.room;
  const Room::Seated* s = room.SeatOf(seat.peer);
  if (!s) return;
  room.away[seat.peer] = {s->ticket, now};
  Leave(seat, now, true, how);
}

void Lobby::Leave(const Seat& seat, Clock::time_point now, bool settle, const char* away) {
  Room& room = *seat.room;
  std::erase_if(room.seats, [&](const Room::Seated& s) { return s.peer == seat.peer; });
  // A peer that is gone has no say in what the game is.
  for (auto& [time, votes] : room.digests)
    std::erase_if(votes, [&](const Room::Vote& v) { return v.peer == seat.peer; });
  room.votesOf.erase(seat.peer);
  Log(room, "peer " + std::to_string(seat.peer) + " " + (away ? away : "left") + ", " +
                Peers(room.seats.size()));
  if (room.seats.empty()) room.emptySince = now;
  const std::string code = room.code;
  // One away has its keys released until it is back, and may still come back.
  Add(room, seat.peer, away ? wire::Input::Deactivate : wire::Input::Leave, 0, now);
  if (settle && rooms_.contains(code)) Settle(room, now);
}

// Stamped at arrival, never at or before what the peers were already told is confirmed.
void Lobby::Add(Room& room, uint32_t peer, wire::Input kind, uint8_t arg, Clock::time_point now,
                bool atOnce) {
  uint64_t time = std::max(room.Now(now), room.confirmed + 1);
  if (!room.pending.empty()) {
    time = std::max(time, room.pending.back().time);
  }
  if (atOnce && !room.news && !room.seats.empty()) {
    room.news = true;
    news_.push_back(&room);
    if (news_.size() == 1) onNews();
  }
  room.pending.push_back(wire::Event{.time = time, .peer = peer, .kind = kind, .arg = arg});
  if (store_) {
    if (atOnce) room.urgent = room.pending.size();
    // Handed over as it comes, so that the store has kept it by the time its step is due.
    Hand(room);
  }
  // A test waits for its peers' input by these before it moves the clock on.
  if (settings_.manualClock) ++room.byPeer[peer];
  if (room.logged + room.pending.size() >= settings_.maxLogEvents)
    Close(room, wire::Refusal::LogFull);
}

void Lobby::Confirm(Room& room, uint64_t through) {
  size_t n = room.pending.size();
  if (store_) {
    n = size_t(std::upper_bound(room.pending.begin(), room.pending.end(), through,
                                [](uint64_t t, const wire::Event& e) { return t < e.time; }) -
               room.pending.begin());
    room.handed -= std::min(room.handed, n);
    room.kept -= std::min(room.kept, n);
    room.urgent -= std::min(room.urgent, n);
  }
  for (size_t i = 0; i < n; ++i) {
    const wire::Event& e = room.pending[i];
    auto& tail = room.tail.events;
    if (tail.size() >= kChunkEvents && e.time != tail.back().time) {
      room.tail.through = tail.back().time;
      // Kept for the room's life: without the room its encoding grew into.
      wire::Bytes chunk = wire::Encode(room.tail, room.chunksThrough);
      chunk.shrink_to_fit();
      room.chunks.push_back(std::make_shared<const wire::Bytes>(std::move(chunk)));
      room.chunkBytes += MemoryOf(room.chunks.back());
      room.chunksThrough = room.tail.through;
      tail.clear();
    }
    tail.push_back(e);
  }
  room.logged += n;
  room.pending.erase(room.pending.begin(), room.pending.begin() + ptrdiff_t(n));
  room.confirmed = through;
}

void Lobby::Step(Clock::time_point now) {
  // Its client tries again for 30 s; a page frozen in the background may take longer.
  ExpireAway(now - std::chrono::seconds(settings_.awayS), now);
  PutAwayBehind(now);
  std::vector<Room*> idle;
  for (auto& [code, owned] : rooms_) {
    Room& room = *owned;
    uint64_t through = std::max(room.Now(now), room.confirmed);
    if (!room.pending.empty()) through = std::max(through, room.pending.back().time);
    room.gridWanted = through;
    through = Sendable(room, through);
    if (room.seats.empty()) {
      // A leave is logged for whoever joins later; nobody is there to be told now. A cluster's
      // room also keeps its time going towards what the store has promised.
      if (!room.pending.empty() || (store_ && through > room.confirmed)) Confirm(room, through);
      // Peer 1 is the maker: a room nobody else ever entered is kept only a short while.
      const int keepS = room.lastPeer > 1 ? settings_.idleRoomS
                                          : std::min(settings_.idleRoomS, settings_.abandonedRoomS);
      // Peers away may still come back: the away time bounds how long they keep it.
      if (room.away.empty() && now - room.emptySince >= std::chrono::seconds(keepS))
        idle.push_back(&room);
      continue;
    }
    if (through == room.confirmed) continue;
    Broadcast(room, through);
  }
  for (Room* room : news_) room->news = false;
  news_.clear();
  // Nobody is told: the refusal is only for the log's line.
  for (Room* room : idle) Close(*room, wire::Refusal::NoRoom);
  history_ = 0;
  for (const auto& [code, room] : rooms_) history_ += room->Memory();
  KeepWithinMemory();
  if (now - swept_ >= kSweepEvery) {
    addresses.Sweep(now);
    swept_ = now;
  }
}

void Lobby::Broadcast(Room& room, uint64_t through) {
  // One encoding for the whole room; every peer gets the same bytes.
  wire::Step live{.history = false, .through = through, .events = {}};
  if (store_) {
    const auto end = std::upper_bound(room.pending.begin(), room.pending.end(), through,
                                      [](uint64_t t, const wire::Event& e) { return t < e.time; });
    live.events.assign(room.pending.begin(), end);
  } else {
    live.events.swap(room.pending);
  }
  const auto bytes = std::make_shared<const wire::Bytes>(wire::Encode(live, room.confirmed));
  for (const Room::Seated& s : room.seats) s.member->Live(bytes, live, room.confirmed);
  if (!store_) live.events.swap(room.pending);
  Confirm(room, through);
}

void Lobby::Hand(Room& room) {
  if (room.handed == room.pending.size()) return;
  store_->Keep(room.code, std::span(room.pending).subspan(room.handed));
  room.handed = room.pending.size();
}

uint64_t Lobby::Sendable(Room& room, uint64_t wanted) {
  if (!store_) return wanted;
  Hand(room);
  // Asked for ahead of need, so that time does not wait on the store while it answers.
  if (room.promised == UINT64_MAX || wanted + kPromiseEarlyMs > room.promised)
    store_->Promise(room.code, wanted);
  uint64_t through = std::min(wanted, room.promised == UINT64_MAX ? room.confirmed : room.promised);
  if (room.kept < room.pending.size())
    through = std::min(through, room.pending[room.kept].time - 1);
  return std::max(through, room.confirmed);
}

void Lobby::Kept(const std::string& code, size_t count, Clock::time_point now) {
  Room* room = Find(code);
  if (!room) return;
  room->kept = std::min(room->kept + count, room->handed);
  Advance(*room, now);
}

void Lobby::Promised(const std::string& code, uint64_t through, Clock::time_point now) {
  Room* room = Find(code);
  if (!room) return;
  if (room->promised == UINT64_MAX || through > room->promised) room->promised = through;
  Advance(*room, now);
}

// Input that goes at once goes as soon as the store has kept it, as it would without a store, in
// a step through the last event kept; input of a round waits for the grid's step, as without
// a store. A grid step that waited for the store goes as far as it can once the store answers.
// Time alone never goes off the grid.
void Lobby::Advance(Room& room, Clock::time_point) {
  uint64_t through = 0;
  if (!store_) {
    if (room.pending.empty()) return;
    through = room.pending.back().time;
  } else {
    uint64_t wanted = room.gridWanted;
    if (room.urgent > 0) wanted = std::max(wanted, room.pending[room.urgent - 1].time);
    through = Sendable(room, wanted);
  }
  if (through <= room.confirmed) return;
  if (room.seats.empty()) {
    Confirm(room, through);
  } else {
    Broadcast(room, through);
  }
}

void Lobby::Flush() {
  const std::vector<Room*> news = std::move(news_);
  news_.clear();
  for (Room* room : news) room->news = false;
  for (Room* room : news)
    if (!room->seats.empty()) Advance(*room, Clock::time_point());
}

void Lobby::KeepWithinMemory() {
  const size_t budget = settings_.maxMemoryMb << 20;
  while (history_ + queued_ > budget && !rooms_.empty()) {
    // A room's share is the budget split evenly between the open rooms; the one that takes up
    // the most is over it, unless what is over is no room's (peers on their way out).
    Room* largest = nullptr;
    size_t most = 0;
    for (auto& [code, room] : rooms_) {
      size_t memory = room->Memory();
      for (const Room::Seated& s : room->seats) memory += s.member->Queued();
      if (memory > most) {
        largest = room.get();
        most = memory;
      }
    }
    if (!largest || most <= budget / rooms_.size()) return;
    Log(*largest, "holds " + std::to_string(most >> 10) + " KiB of the server's " +
                      std::to_string(settings_.maxMemoryMb) + " MiB");
    history_ -= largest->Memory();
    Close(*largest, wire::Refusal::OverMemory);
  }
}

std::vector<RoomState> Lobby::States() const {
  std::vector<RoomState> states;
  for (const auto& [code, room] : rooms_)
    states.push_back({.number = room->number,
                      .confirmed = room->confirmed,
                      .events = room->logged + room->pending.size(),
                      .peers = room->seats.size(),
                      .byPeer = room->byPeer});
  std::sort(states.begin(), states.end(),
            [](const RoomState& a, const RoomState& b) { return a.number < b.number; });
  return states;
}

void Lobby::Close(Room& room, wire::Refusal why) {
  Log(room, std::string("closed (") + Why(why) + ")");
  std::erase(news_, &room);
  const auto seats = std::move(room.seats);
  room.seats.clear();
  for (const Room::Seated& s : seats) s.member->Removed(why);
  addresses.RoomClosed(room.maker);
  const std::string code = room.code;
  // A room that moves on, or a server that stops, leaves the log to the server that goes on.
  if (store_ && why != wire::Refusal::Moved && why != wire::Refusal::Closing) store_->Closed(code);
  rooms_.erase(code);
}

void Lobby::Restore(Restored restored, Clock::time_point now) {
  if (rooms_.contains(restored.code)) return;
  auto made = std::make_unique<Room>();
  made->code = restored.code;
  made->number = ++roomsMade_;
  made->seed = restored.seed;
  made->width = restored.width;
  made->height = restored.height;
  made->made = now - std::chrono::milliseconds(restored.from);
  if (grid_) {
    // Back onto the grid: the room's time then starts a little after `from`, never before.
    const auto step = std::chrono::milliseconds(settings_.stepMs);
    const auto off = (made->made - *grid_) % step;
    made->made -= off < Clock::duration::zero() ? off + step : off;
  }
  made->emptySince = now;
  Room& room = *made;
  rooms_.emplace(room.code, std::move(made));
  std::set<uint32_t> in;
  for (const wire::Event& e : restored.events) {
    room.lastPeer = std::max(room.lastPeer, e.peer);
    if (e.kind == wire::Input::Join) in.insert(e.peer);
    if (e.kind == wire::Input::Leave) in.erase(e.peer);
  }
  room.pending = std::move(restored.events);
  room.handed = room.kept = room.pending.size();
  Confirm(room, std::max(restored.from, uint64_t(1)) - 1);
  room.promised = room.confirmed;
  Log(room, "taken over at " + std::to_string(room.confirmed) + " ms, " + Peers(in.size()) +
                " in its log");
  // Its peers were connected to the server that went: they may come back with their tickets,
  // and have their keys released meanwhile.
  for (uint32_t peer : in) {
    const auto ticket = restored.tickets.find(peer);
    if (ticket == restored.tickets.end()) {
      Add(room, peer, wire::Input::Leave, 0, now);
      continue;
    }
    room.away[peer] = {ticket->second, now};
    Add(room, peer, wire::Input::Deactivate, 0, now);
  }
}

void Lobby::Lose(const std::string& code, wire::Refusal why) {
  if (Room* room = Find(code)) Close(*room, why);
}

void Lobby::CloseAll(wire::Refusal why) {
  while (!rooms_.empty()) Close(*rooms_.begin()->second, why);
}

}  // namespace tekervo::server
