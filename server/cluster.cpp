// The cluster over NATS. Everything the server does stays on its one Asio thread: the NATS
// client's callbacks only copy what arrived and post it there. Writes to JetStream go as plain
// publishes with a reply subject of our own, so that none of them blocks the thread; the few
// calls that block (making the streams, reading a room's log, purging one) run on threads of
// their own and post their results back.
//
// Subjects:
//   tekervo.log.CODE       a room's log (JetStream): its making, then its events, in order
//   tekervo.horizon.CODE   how far the room's time may have been confirmed (JetStream, the last)
//   tekervo.lease.CODE     which server holds the room (JetStream, lapses unless renewed)
//   tekervo.room.CODE      the holder answers peers that other servers pipe to it
//   tekervo.pipe.ID.N      the holder's messages for piped peer N of server ID
//   tekervo.srv.ID.up      piped peers' messages, and every server's beat, for server ID
#include "cluster.h"

// Boost 1.74's Asio uses std::exchange without its header under C++20.
#include <utility>

#include <nats/nats.h>
#include <sys/random.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

namespace tekervo::server {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kLogs = "TEKERVO_LOGS";
constexpr const char* kHorizons = "TEKERVO_HORIZONS";
constexpr const char* kLeases = "TEKERVO_LEASES";
// A lease lapses this long after its last renewal; another server may then take the room.
constexpr auto kLease = 1500ms;
constexpr auto kRenewEvery = 250ms;
// Time confirmed is promised this far ahead, so that a promise is needed only now and then; a
// server taking a room over goes on after it, so it is also the most a takeover skips.
constexpr uint64_t kAheadMs = 300;
// An answer from NATS not come by then is taken as lost.
constexpr auto kAnswerWithin = 2s;
// Servers that pipe peers to each other beat as often as leases are renewed, and a server not
// heard for as long as a lease lasts has gone: its rooms' leases have lapsed by then too.
constexpr auto kBeatEvery = kRenewEvery;
constexpr auto kSilentFor = kLease;
// How long a peer waits while its room is found or taken over.
constexpr auto kEnterWithin = 8s;
// A peer away from a room taken over keeps its place this long.
constexpr auto kAwayFor = 40s;
// A room's log and promise are kept this long at most; a room lives no longer in a cluster.
constexpr auto kKeepFor = std::chrono::hours(24);
// JetStream's codes for a write refused for its expected last sequence.
constexpr int kWrongLast = 10071;
// A piped peer's messages held while its holder is still being found.
constexpr size_t kHeldUp = 64;
// Core NATS may lose a message while one of its servers goes: a piped peer's messages are
// numbered, and sent again when the holder has not acknowledged them by then. A peer with more
// than this unacknowledged is sent to come back.
constexpr auto kResendAfter = 200ms;
constexpr size_t kUnacked = 256;

std::string RandomId() {
  static constexpr char kLetters[] = "abcdefghijkmnpqrstuvwxyz23456789";
  uint8_t bytes[10];
  while (getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
  }
  std::string id;
  for (uint8_t b : bytes) id += kLetters[b % 32];
  return id;
}

// The records of a room's log and the pipes' messages: plain bytes, read back with checks,
// since another server (of another version, perhaps) wrote them.
class Writer {
 public:
  Writer& U8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  Writer& Var(uint64_t v) {
    while (v >= 0x80) {
      bytes.push_back(uint8_t(v | 0x80));
      v >>= 7;
    }
    bytes.push_back(uint8_t(v));
    return *this;
  }
  Writer& U64(uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  Writer& Text(const std::string& s) {
    Var(s.size());
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  Writer& Raw(std::span<const uint8_t> s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  wire::Bytes bytes;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  bool U8(uint8_t& v) {
    if (b_.empty()) return false;
    v = b_[0];
    b_ = b_.subspan(1);
    return true;
  }
  bool Var(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t byte;
      if (!U8(byte)) return false;
      v |= uint64_t(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return true;
    }
    return false;
  }
  bool U64(uint64_t& v) {
    if (b_.size() < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(b_[size_t(i)]) << (8 * i);
    b_ = b_.subspan(8);
    return true;
  }
  bool Text(std::string& s, size_t most = 64) {
    uint64_t n;
    if (!Var(n) || n > most || n > b_.size()) return false;
    s.assign(b_.begin(), b_.begin() + ptrdiff_t(n));
    b_ = b_.subspan(size_t(n));
    return true;
  }
  std::span<const uint8_t> Rest() const { return b_; }
  bool Done() const { return b_.empty(); }

 private:
  std::span<const uint8_t> b_;
};

// What JetStream answered a write: the sequence it was stored at, or its error code.
struct Ack {
  bool answered = false;      // false: no answer in time, or NATS away
  bool noResponders = false;  // a request nobody listens to
  uint64_t seq = 0;
  int error = 0;
  wire::Bytes data;
};

Ack ParseAck(wire::Bytes data) {
  Ack ack{.answered = true, .data = std::move(data)};
  const std::string_view text(reinterpret_cast<const char*>(ack.data.data()), ack.data.size());
  const auto number = [&](std::string_view key) -> uint64_t {
    const size_t at = text.find(key);
    if (at == std::string_view::npos) return 0;
    uint64_t v = 0;
    const char* from = text.data() + at + key.size();
    std::from_chars(from, text.data() + text.size(), v);
    return v;
  };
  if (text.find("\"error\"") != std::string_view::npos) {
    ack.error = int(number("\"err_code\":"));
    if (ack.error == 0) ack.error = -1;
  } else {
    ack.seq = number("\"seq\":");
  }
  return ack;
}

// Events, then the tickets given since the last record, as their hashes.
wire::Bytes Encode(const std::vector<wire::Event>& events,
                   const std::vector<std::pair<uint32_t, TicketHash>>& tickets) {
  Writer w;
  w.U8('E').Var(events.size());
  for (const wire::Event& e : events) w.Var(e.time).Var(e.peer).U8(uint8_t(e.kind)).U8(e.arg);
  w.Var(tickets.size());
  for (const auto& [peer, hash] : tickets) w.Var(peer).Raw(hash);
  return std::move(w.bytes);
}

// Reads a room's log, as written by Make and Keep; false when it is not one.
bool ReadLog(const std::vector<wire::Bytes>& records, Restored& room) {
  if (records.empty()) return false;
  Reader meta(records[0]);
  uint8_t kind = 0;
  uint64_t seed = 0, width = 0, height = 0;
  if (!meta.U8(kind) || kind != 'M' || !meta.U64(seed) || !meta.Var(width) || !meta.Var(height))
    return false;
  room.seed = uint32_t(seed);
  room.width = int(width);
  room.height = int(height);
  if (width < wire::kMinScreen || width > wire::kMaxScreen || height < wire::kMinScreen ||
      height > wire::kMaxScreen)
    return false;
  for (size_t i = 1; i < records.size(); ++i) {
    Reader r(records[i]);
    uint64_t n = 0;
    if (!r.U8(kind) || kind != 'E' || !r.Var(n)) return false;
    for (uint64_t k = 0; k < n; ++k) {
      uint64_t time = 0, peer = 0;
      uint8_t input = 0, arg = 0;
      if (!r.Var(time) || !r.Var(peer) || !r.U8(input) || !r.U8(arg)) return false;
      if (time > wire::kMaxTime || peer > UINT32_MAX || input < 1 || input > 8) return false;
      if (!room.events.empty() && time < room.events.back().time) return false;
      room.events.push_back(
          {.time = time, .peer = uint32_t(peer), .kind = wire::Input(input), .arg = arg});
    }
    if (!r.Var(n) || n > 1024) return false;
    for (uint64_t k = 0; k < n; ++k) {
      uint64_t peer = 0;
      TicketHash hash{};
      if (!r.Var(peer) || peer > UINT32_MAX) return false;
      for (uint8_t& b : hash)
        if (!r.U8(b)) return false;
      room.tickets[uint32_t(peer)] = hash;
    }
    if (!r.Done()) return false;
  }
  return true;
}

}  // namespace

struct Cluster::State {
  State(asio::io_context& io, const Settings& settings, Lobby& lobby, Log& log,
        std::function<Clock::time_point()> now)
      : io(io), settings(settings), lobby(lobby), log(log), now(std::move(now)), tick(io) {}

  // A room this server holds.
  struct Held {
    uint64_t leaseSeq = 0, logSeq = 0, horizonSeq = 0;
    Clock::time_point renewed;  // real time of the last renewal acknowledged
    bool renewing = false;
    natsSubscription* sub = nullptr;
    std::vector<wire::Event> waiting;  // to be kept, after the batch on its way
    std::vector<wire::Event> writing;  // on its way
    std::vector<std::pair<uint32_t, TicketHash>> tickets, ticketsWriting;
    bool sending = false;
    bool promising = false;
    uint64_t wanted = 0;
  };
  // A peer of this server on its way into a room, or piped to the room's holder.
  struct Entry {
    Member* member = nullptr;
    wire::Hello hello;
    std::string from, code;
    Entered done;
    Clock::time_point until;
    std::string holder;             // once piped
    std::vector<wire::Bytes> held;  // its messages before it was piped
    // Its messages numbered as sent up the pipe, those not acknowledged yet, and when the
    // holder last acknowledged one (or they were last sent again).
    uint64_t sent = 0;
    std::deque<std::pair<uint64_t, wire::Bytes>> unacked;
    Clock::time_point acked;
    // The last live step's `through`, once one has come: the next must follow on from it.
    std::optional<uint64_t> through;
    int tries = 0;
    // The lease of its room as last seen held by another server, and since when (real time).
    uint64_t leaseSeq = 0;
    Clock::time_point leaseSeen;
  };
  // A peer piped here from another server.
  class Remote : public Member {
   public:
    Remote(State& s, std::string edge, uint64_t pipe)
        : s_(s), edge_(std::move(edge)), pipe_(pipe) {}
    void Tell(const Shared& bytes, bool history) override {
      s_.ToPipe(edge_, pipe_, Writer().U8('S').U8(history).Raw(*bytes).bytes);
    }
    void Live(const Shared& bytes, const wire::Step&, uint64_t previous) override {
      s_.ToPipe(edge_, pipe_, Writer().U8('L').U64(previous).U64(received).Raw(*bytes).bytes);
    }
    size_t Queued() const override { return 0; }  // NATS holds it, within its own bounds
    void Removed(wire::Refusal why) override {
      seat = {};
      s_.ToPipe(edge_, pipe_, Writer().U8('R').Raw(wire::Encode(wire::Refuse{why})).bytes);
      s_.Forget(edge_, pipe_);
    }
    Seat seat;
    uint64_t received = 0;  // the number of the last of its messages taken, in order

   private:
    State& s_;
    std::string edge_;
    uint64_t pipe_;
  };

  asio::io_context& io;
  const Settings& settings;
  Lobby& lobby;
  Log& log;
  std::function<Clock::time_point()> now;
  const std::string id = RandomId();
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  std::vector<natsSubscription*> subs;
  bool ready = false;  // the streams are there
  bool away = false;   // NATS is, as far as we know
  // One thread for the calls that block, one after another.
  std::thread worker;
  std::deque<std::function<void()>> jobs;
  std::mutex jobsMutex;
  std::condition_variable jobsReady;
  bool jobsEnd = false;

  uint64_t asked = 0;
  struct Asked {
    Clock::time_point until;
    std::function<void(Ack)> then;
  };
  std::map<uint64_t, Asked> asking;
  std::unordered_map<std::string, Held> held;
  uint64_t entered = 0;
  std::map<uint64_t, Entry> entries;
  std::map<std::pair<std::string, uint64_t>, std::unique_ptr<Remote>> remotes;
  std::vector<std::unique_ptr<Remote>> forgotten;  // freed outside the lobby's calls
  std::map<std::string, Clock::time_point> heard;  // other servers, real time
  Clock::time_point beaten, ticked = Clock::now();
  asio::steady_timer tick;

  // Runs `f` on the Asio thread, unless the cluster has gone meanwhile.
  template <typename F>
  void Post(F f) {
    asio::post(io, [a = alive, this, f = std::move(f)]() mutable {
      if (*a) f();
    });
  }

  void Line(const std::string& what) { log.Line("tekervo-server: NATS: " + what); }

  // --- NATS's threads ---

  static void OnMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* s = static_cast<State*>(closure);
    std::string subject = natsMsg_GetSubject(msg);
    const char* reply = natsMsg_GetReply(msg);
    std::string replyTo = reply ? reply : "";
    const auto* data = reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg));
    wire::Bytes bytes(data, data + natsMsg_GetDataLength(msg));
    const bool none = natsMsg_IsNoResponders(msg);
    natsMsg_Destroy(msg);
    s->Post([s, subject = std::move(subject), replyTo = std::move(replyTo),
             bytes = std::move(bytes),
             none]() mutable { s->Received(subject, replyTo, std::move(bytes), none); });
  }
  static void OnDisconnected(natsConnection*, void* closure) {
    auto* s = static_cast<State*>(closure);
    s->Post([s] {
      if (s->away) return;
      s->away = true;
      s->Line("unreachable; rooms held here pause, and move on if it stays away");
    });
  }
  static void OnReconnected(natsConnection*, void* closure) {
    auto* s = static_cast<State*>(closure);
    s->Post([s] {
      if (!s->away) return;
      s->away = false;
      s->Line("reachable again");
    });
  }

  // --- the Asio thread ---

  bool Connect(std::string& error) {
    natsOptions* opts = nullptr;
    natsStatus st = natsOptions_Create(&opts);
    std::vector<std::string> urls;
    for (size_t from = 0; from <= settings.nats.size();) {
      size_t comma = settings.nats.find(',', from);
      if (comma == std::string::npos) comma = settings.nats.size();
      std::string url = settings.nats.substr(from, comma - from);
      url.erase(0, url.find_first_not_of(' '));
      if (!url.empty()) urls.push_back(url);
      from = comma + 1;
    }
    std::vector<const char*> servers;
    for (const std::string& url : urls) servers.push_back(url.c_str());
    if (st == NATS_OK) st = natsOptions_SetServers(opts, servers.data(), int(servers.size()));
    if (st == NATS_OK) st = natsOptions_SetName(opts, ("tekervo-server " + id).c_str());
    if (st == NATS_OK) st = natsOptions_SetMaxReconnect(opts, -1);
    if (st == NATS_OK) st = natsOptions_SetReconnectWait(opts, 250);
    if (st == NATS_OK) st = natsOptions_SetTimeout(opts, 2000);
    if (st == NATS_OK) st = natsOptions_SetPingInterval(opts, 2000);
    if (st == NATS_OK) st = natsOptions_SetMaxPingsOut(opts, 2);
    if (st == NATS_OK) st = natsOptions_SetDisconnectedCB(opts, OnDisconnected, this);
    if (st == NATS_OK) st = natsOptions_SetReconnectedCB(opts, OnReconnected, this);
    // With a callback the first connection too is tried in the background, never blocking.
    if (st == NATS_OK) st = natsOptions_SetRetryOnFailedConnect(opts, true, OnReconnected, this);
    if (st != NATS_OK) {
      // The address may carry a password: it is never repeated.
      error = std::string("--nats: ") + natsStatus_GetText(st);
      natsOptions_Destroy(opts);
      return false;
    }
    st = natsConnection_Connect(&nc, opts);
    natsOptions_Destroy(opts);
    if (st == NATS_NOT_YET_CONNECTED) {
      away = true;
      Line("not reachable yet; trying on");
    } else if (st != NATS_OK) {
      error = std::string("--nats: ") + natsStatus_GetText(st);
      return false;
    }
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = 2000;
    if (natsConnection_JetStream(&js, nc, &jo) != NATS_OK) {
      error = "cannot use JetStream";
      return false;
    }
    for (const std::string& subject :
         {"_INBOX.tkv" + id + ".*", "tekervo.pipe." + id + ".*", "tekervo.srv." + id + ".up"}) {
      natsSubscription* sub = nullptr;
      if (natsConnection_Subscribe(&sub, nc, subject.c_str(), OnMessage, this) != NATS_OK) {
        error = "cannot subscribe to " + subject;
        return false;
      }
      natsSubscription_SetPendingLimits(sub, -1, 256 << 20);
      subs.push_back(sub);
    }
    worker = std::thread([this] { Work(); });
    Job([this, a = alive] { MakeStreams(a); });
    tick.expires_after(kRenewEvery);
    tick.async_wait([this](boost::system::error_code ec) {
      if (!ec) Tick();
    });
    return true;
  }

  void Job(std::function<void()> f) {
    {
      std::lock_guard lock(jobsMutex);
      jobs.push_back(std::move(f));
    }
    jobsReady.notify_one();
  }

  void Work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(jobsMutex);
        jobsReady.wait(lock, [this] { return jobsEnd || !jobs.empty(); });
        if (jobsEnd) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }

  // On a thread of its own: the streams, once NATS is there; tried again until they are.
  void MakeStreams(std::shared_ptr<std::atomic<bool>> a) {
    for (int round = 0; *a; ++round) {
      if (natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED) {
        std::string error;
        if (Stream(kLogs, "tekervo.log.*", js_FileStorage, -1, kKeepFor, error) &&
            Stream(kHorizons, "tekervo.horizon.*", js_FileStorage, 1, kKeepFor, error) &&
            Stream(kLeases, "tekervo.lease.*", js_MemoryStorage, 1, kLease, error)) {
          Post([this] {
            ready = true;
            Line("streams ready, server " + id);
          });
          return;
        }
        if (round % 20 == 0) Post([this, error] { Line(error); });
      }
      for (int i = 0; i < 10 && *a; ++i) std::this_thread::sleep_for(100ms);
    }
  }

  bool Stream(const char* name, const char* subject, jsStorageType storage, int64_t perSubject,
              std::chrono::nanoseconds age, std::string& error) {
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = name;
    const char* subjects[] = {subject};
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Storage = storage;
    cfg.MaxAge = age.count();
    cfg.MaxMsgsPerSubject = perSubject;
    cfg.MaxBytes = perSubject < 0 ? int64_t(settings.natsMaxMb) << 20 : -1;
    cfg.Discard = js_DiscardNew;
    cfg.Replicas = settings.natsReplicas;
    // JetStream takes no window for copies longer than what it keeps.
    cfg.Duplicates = std::min<std::chrono::nanoseconds>(2min, age).count();
    cfg.AllowDirect = true;
    jsErrCode code = jsErrCode(0);
    jsStreamInfo* info = nullptr;
    natsStatus st = js_AddStream(&info, js, &cfg, nullptr, &code);
    if (st != NATS_OK) st = js_UpdateStream(&info, js, &cfg, nullptr, &code);
    if (info) jsStreamInfo_Destroy(info);
    if (st != NATS_OK) {
      error = std::string("cannot make the stream ") + name + ": " + natsStatus_GetText(st) + " (" +
              std::to_string(int(code)) + ")";
      return false;
    }
    return true;
  }

  // Publishes with a reply subject of ours; `then` gets the answer, or none in time.
  void Ask(const std::string& subject, const wire::Bytes& data,
           std::vector<std::pair<const char*, std::string>> headers,
           std::function<void(Ack)> then) {
    const uint64_t token = ++asked;
    const std::string reply = "_INBOX.tkv" + id + "." + std::to_string(token);
    natsMsg* msg = nullptr;
    natsStatus st = natsMsg_Create(&msg, subject.c_str(), reply.c_str(),
                                   reinterpret_cast<const char*>(data.data()), int(data.size()));
    for (const auto& [key, value] : headers)
      if (st == NATS_OK) st = natsMsgHeader_Set(msg, key, value.c_str());
    if (st == NATS_OK) st = natsConnection_PublishMsg(nc, msg);
    natsMsg_Destroy(msg);
    if (st != NATS_OK) {
      Post([then = std::move(then)] { then(Ack{}); });
      return;
    }
    asking[token] = {Clock::now() + kAnswerWithin, std::move(then)};
  }

  void Publish(const std::string& subject, const wire::Bytes& data) {
    natsConnection_Publish(nc, subject.c_str(), data.data(), int(data.size()));
  }

  void ToPipe(const std::string& edge, uint64_t pipe, const wire::Bytes& data) {
    Publish("tekervo.pipe." + edge + "." + std::to_string(pipe), data);
  }

  void Forget(const std::string& edge, uint64_t pipe) {
    const auto it = remotes.find({edge, pipe});
    if (it == remotes.end()) return;
    forgotten.push_back(std::move(it->second));
    remotes.erase(it);
    Post([this] { forgotten.clear(); });
  }

  void Received(const std::string& subject, const std::string& replyTo, wire::Bytes bytes,
                bool none) {
    const std::string inbox = "_INBOX.tkv" + id + ".";
    if (subject.starts_with(inbox)) {
      uint64_t token = 0;
      std::from_chars(subject.data() + inbox.size(), subject.data() + subject.size(), token);
      const auto it = asking.find(token);
      if (it == asking.end()) return;
      auto then = std::move(it->second.then);
      asking.erase(it);
      Ack ack = ParseAck(std::move(bytes));
      ack.noResponders = none;
      then(std::move(ack));
    } else if (subject.starts_with("tekervo.pipe.")) {
      uint64_t pipe = 0;
      const size_t dot = subject.rfind('.');
      std::from_chars(subject.data() + dot + 1, subject.data() + subject.size(), pipe);
      FromHolder(pipe, bytes);
    } else if (subject.starts_with("tekervo.room.")) {
      ForHolder(subject.substr(13), replyTo, bytes);
    } else if (subject == "tekervo.srv." + id + ".up") {
      FromPipe(bytes);
    }
  }

  void Tick() {
    const auto real = Clock::now();
    for (auto it = asking.begin(); it != asking.end();) {
      if (it->second.until > real) {
        ++it;
        continue;
      }
      auto then = std::move(it->second.then);
      it = asking.erase(it);
      then(Ack{});
    }
    std::vector<std::string> lost;
    for (auto& [code, h] : held) {
      // Not renewed within the lease: another server may hold the room by now.
      if (real - h.renewed > kLease) {
        lost.push_back(code);
        continue;
      }
      if (!h.renewing) Renew(code, h);
    }
    for (const std::string& code : lost) Lose(code, "its lease lapsed");
    // A peer that has not come back by now has given up (its client tries for 30 s).
    lobby.ExpireAway(now() - kAwayFor, now());
    Resend(real);
    // After a stall of this server's own, what it has not heard yet may only be waiting for it.
    const bool stalled = real - ticked > 2 * kRenewEvery;
    ticked = real;
    if (real - beaten >= kBeatEvery) {
      beaten = real;
      Beat(real, !stalled);
    }
    tick.expires_after(kRenewEvery);
    tick.async_wait([this](boost::system::error_code ec) {
      if (!ec) Tick();
    });
  }

  void Renew(const std::string& code, Held& h) {
    h.renewing = true;
    Ask("tekervo.lease." + code, Writer().Text(id).bytes,
        {{"Nats-Expected-Last-Subject-Sequence", std::to_string(h.leaseSeq)}},
        [this, code, asked = Clock::now()](Ack ack) {
          const auto it = held.find(code);
          if (it == held.end()) return;
          it->second.renewing = false;
          if (!ack.answered) return;
          if (ack.error) return Lose(code, "its lease was taken");
          it->second.leaseSeq = ack.seq;
          it->second.renewed = asked;
        });
  }

  // Every server this one pipes peers to or from hears from it; one not heard has gone.
  void Beat(Clock::time_point real, bool judge) {
    std::set<std::string> others;
    for (const auto& [n, e] : entries)
      if (!e.holder.empty()) others.insert(e.holder);
    for (const auto& [key, r] : remotes) others.insert(key.first);
    for (const std::string& other : others) {
      Publish("tekervo.srv." + other + ".up", Writer().U8('B').Text(id).bytes);
      heard.try_emplace(other, real);
    }
    std::erase_if(heard, [&](const auto& h) { return !others.contains(h.first); });
    if (!judge) return;
    std::vector<uint64_t> silent;
    for (const auto& [n, e] : entries)
      if (!e.holder.empty() && real - heard[e.holder] > kSilentFor) silent.push_back(n);
    for (uint64_t n : silent) Away(entries.find(n));
    std::vector<std::pair<std::string, uint64_t>> gone;
    for (const auto& [key, r] : remotes)
      if (real - heard[key.first] > kSilentFor) gone.push_back(key);
    for (const auto& key : gone) {
      const auto it = remotes.find(key);
      if (it == remotes.end()) continue;
      const Seat seat = it->second->seat;
      // Its server may only have been slow: its peer is told to come back, not left waiting.
      ToPipe(key.first, key.second,
             Writer().U8('R').Raw(wire::Encode(wire::Refuse{wire::Refusal::Moved})).bytes);
      Forget(key.first, key.second);
      if (seat.room) lobby.Absent(seat, now());
    }
  }

  // --- holding rooms ---

  void Hold(const std::string& code, uint64_t leaseSeq, uint64_t logSeq, uint64_t horizonSeq) {
    Held& h = held[code];
    h.leaseSeq = leaseSeq;
    h.logSeq = logSeq;
    h.horizonSeq = horizonSeq;
    h.renewed = Clock::now();
    natsConnection_Subscribe(&h.sub, nc, ("tekervo.room." + code).c_str(), OnMessage, this);
  }

  void Release(const std::string& code) {
    const auto it = held.find(code);
    if (it == held.end()) return;
    if (it->second.sub) {
      natsSubscription_Unsubscribe(it->second.sub);
      natsSubscription_Destroy(it->second.sub);
    }
    held.erase(it);
  }

  void Lose(const std::string& code, const std::string& why) {
    if (!held.contains(code)) return;
    Line("room lost (" + why + "); its peers go on elsewhere");
    Release(code);
    lobby.Lose(code);
  }

  void Write(const std::string& code) {
    const auto it = held.find(code);
    if (it == held.end()) return;
    Held& h = it->second;
    if (h.sending || (h.waiting.empty() && h.tickets.empty())) return;
    h.sending = true;
    h.writing.swap(h.waiting);
    h.ticketsWriting.swap(h.tickets);
    Send(code);
  }

  // The batch on its way, again after a lost answer: the same id lets JetStream drop a copy.
  void Send(const std::string& code) {
    Held& h = held[code];
    const std::string seq = std::to_string(h.logSeq);
    Ask("tekervo.log." + code, Encode(h.writing, h.ticketsWriting),
        {{"Nats-Expected-Last-Subject-Sequence", seq}, {"Nats-Msg-Id", code + "." + seq}},
        [this, code](Ack ack) {
          const auto it = held.find(code);
          if (it == held.end()) return;
          Held& h = it->second;
          if (!ack.answered) {
            // Tried again on the next tick's turn, not at once, while NATS is away.
            asio::post(io, [this, code, a = alive] {
              if (*a && held.contains(code)) Send(code);
            });
            return;
          }
          if (ack.error == kWrongLast) return Lose(code, "another server wrote its log");
          if (ack.error) {
            Release(code);
            return lobby.Lose(code, wire::Refusal::LogFull);
          }
          h.logSeq = ack.seq;
          const size_t n = h.writing.size();
          h.writing.clear();
          h.ticketsWriting.clear();
          h.sending = false;
          if (n > 0) lobby.Kept(code, n, now());
          Write(code);
        });
  }

  // --- a peer of this server entering ---

  using Result = std::variant<Seat, Pipe, wire::Refuse>;
  void Seated(uint64_t n, const std::variant<Seat, wire::Refuse>& result) {
    if (const auto* seat = std::get_if<Seat>(&result)) return Finish(n, *seat);
    Finish(n, std::get<wire::Refuse>(result));
  }
  void Finish(uint64_t n, Result result) {
    const auto it = entries.find(n);
    if (it == entries.end()) return;
    Entered done = std::move(it->second.done);
    if (!std::holds_alternative<Pipe>(result)) entries.erase(it);
    done(std::move(result));
  }

  void Make(uint64_t n) {
    Entry& e = entries[n];
    if (!ready) return Finish(n, wire::Refuse{wire::Refusal::ServerFull});
    const std::string code = lobby.NewCode();
    const uint32_t seed = lobby.NewSeed();
    Writer meta;
    meta.U8('M').U64(seed).Var(uint64_t(e.hello.screenWidth)).Var(uint64_t(e.hello.screenHeight));
    Ask("tekervo.log." + code, meta.bytes, {{"Nats-Expected-Last-Subject-Sequence", "0"}},
        [this, n, code, seed](Ack ack) {
          if (!entries.contains(n)) return;
          if (ack.error == kWrongLast && ++entries[n].tries < 5) return Make(n);
          if (!ack.answered || ack.error) return Finish(n, wire::Refuse{wire::Refusal::ServerFull});
          const uint64_t logSeq = ack.seq;
          Ask("tekervo.lease." + code, Writer().Text(id).bytes,
              {{"Nats-Expected-Last-Subject-Sequence", "0"}},
              [this, n, code, seed, logSeq](Ack lease) {
                if (!lease.answered || lease.error || !entries.contains(n)) {
                  Purge(code);
                  return Finish(n, wire::Refuse{wire::Refusal::ServerFull});
                }
                Hold(code, lease.seq, logSeq, 0);
                Entry& e = entries[n];
                auto result = lobby.Make(e.hello, code, seed, *e.member, now(), e.from);
                if (const auto* refuse = std::get_if<wire::Refuse>(&result)) {
                  Release(code);
                  Purge(code);
                  return Finish(n, *refuse);
                }
                Finish(n, std::get<Seat>(result));
              });
        });
  }

  void Join(uint64_t n) {
    Entry& e = entries[n];
    if (lobby.Holds(e.code)) return Seated(n, lobby.Enter(e.hello, *e.member, now(), e.from));
    // A peer coming back is told to try again, as the room is on its way somewhere (NATS away,
    // or a takeover taking long); its client waits longer each time, then gives up.
    if (Clock::now() > e.until || !ready)
      return Finish(
          n, wire::Refuse{e.hello.resume ? wire::Refusal::Moved : wire::Refusal::ServerFull});
    Writer w;
    w.U8('H').Text(id).U64(n).Text(e.from).Raw(wire::Encode(e.hello));
    Ask("tekervo.room." + e.code, w.bytes, {}, [this, n](Ack ack) {
      const auto it = entries.find(n);
      if (it == entries.end() || !it->second.holder.empty()) return;
      if (ack.noResponders) return TakeOver(n);
      // The holder answered, and its pipe says how the peer fared; no answer: ask again.
      if (!ack.answered) Later(n);
    });
  }

  void Later(uint64_t n) {
    auto timer = std::make_shared<asio::steady_timer>(io, 250ms);
    timer->async_wait([this, n, timer, a = alive](boost::system::error_code ec) {
      if (!ec && *a && entries.contains(n)) Join(n);
    });
  }

  // Nobody holds the room: this server takes it, if its log is there.
  void TakeOver(uint64_t n) {
    const std::string code = entries[n].code;
    Ask("tekervo.lease." + code, Writer().Text(id).bytes,
        {{"Nats-Expected-Last-Subject-Sequence", "0"}}, [this, n, code](Ack lease) {
          if (!entries.contains(n)) return;
          if (!lease.answered || (lease.error && lease.error != kWrongLast)) return Later(n);
          if (lease.error) return Stale(n, code, lease);
          Job([this, n, code, leaseSeq = lease.seq, a = alive] { Load(a, n, code, leaseSeq); });
        });
  }

  // Held by a server that does not answer for the room. A lease that has not been renewed for
  // as long as one lasts belongs to a server that has gone: it is taken over at the sequence
  // seen, which fails if the holder renewed it after all. This does not wait for JetStream to
  // let the lease go, which it does only some time after its age.
  void Stale(uint64_t n, const std::string& code, const Ack& lease) {
    const std::string text(lease.data.begin(), lease.data.end());
    const size_t at = text.find("wrong last sequence: ");
    uint64_t seq = 0;
    if (at != std::string::npos)
      std::from_chars(text.data() + at + 21, text.data() + text.size(), seq);
    Entry& e = entries[n];
    const auto real = Clock::now();
    if (seq == 0 || seq != e.leaseSeq) {
      e.leaseSeq = seq;
      e.leaseSeen = real;
      return Later(n);
    }
    if (real - e.leaseSeen < kLease) return Later(n);
    Ask("tekervo.lease." + code, Writer().Text(id).bytes,
        {{"Nats-Expected-Last-Subject-Sequence", std::to_string(seq)}}, [this, n, code](Ack taken) {
          if (!entries.contains(n)) return;
          if (!taken.answered || taken.error) return Later(n);
          Job([this, n, code, leaseSeq = taken.seq, a = alive] { Load(a, n, code, leaseSeq); });
        });
  }

  // On a thread of its own: the room's log and promise, read from JetStream.
  void Load(std::shared_ptr<std::atomic<bool>> a, uint64_t n, std::string code, uint64_t leaseSeq) {
    Restored room;
    room.code = code;
    uint64_t logSeq = 0, horizonSeq = 0, horizon = 0;
    bool found = false, whole = false;
    natsMsg* last = nullptr;
    if (js_GetLastMsg(&last, js, kHorizons, ("tekervo.horizon." + code).c_str(), nullptr,
                      nullptr) == NATS_OK) {
      Reader r({reinterpret_cast<const uint8_t*>(natsMsg_GetData(last)),
                size_t(natsMsg_GetDataLength(last))});
      r.U64(horizon);
      horizonSeq = natsMsg_GetSequence(last);
      natsMsg_Destroy(last);
    }
    last = nullptr;
    const std::string subject = "tekervo.log." + code;
    if (js_GetLastMsg(&last, js, kLogs, subject.c_str(), nullptr, nullptr) == NATS_OK) {
      found = true;
      logSeq = natsMsg_GetSequence(last);
      natsMsg_Destroy(last);
    }
    std::vector<wire::Bytes> records;
    if (found) {
      jsSubOptions so;
      jsSubOptions_Init(&so);
      so.Ordered = true;
      so.Stream = kLogs;
      natsSubscription* sub = nullptr;
      if (js_SubscribeSync(&sub, js, subject.c_str(), nullptr, &so, nullptr) == NATS_OK) {
        while (*a) {
          natsMsg* msg = nullptr;
          if (natsSubscription_NextMsg(&msg, sub, 2000) != NATS_OK) break;
          jsMsgMetaData* meta = nullptr;
          uint64_t seq = 0;
          if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
            seq = meta->Sequence.Stream;
            jsMsgMetaData_Destroy(meta);
          }
          const auto* d = reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg));
          records.emplace_back(d, d + natsMsg_GetDataLength(msg));
          natsMsg_Destroy(msg);
          if (seq >= logSeq) {
            whole = true;
            break;
          }
        }
        natsSubscription_Unsubscribe(sub);
        natsSubscription_Destroy(sub);
      }
    }
    Post([this, n, leaseSeq, logSeq, horizonSeq, horizon, found, whole,
          records = std::move(records), room = std::move(room)]() mutable {
      if (!found) {
        if (entries.contains(n)) lobby.addresses.WrongCode(entries[n].from);
        return Finish(n, wire::Refuse{wire::Refusal::NoRoom});
      }
      if (!whole || !ReadLog(records, room)) {
        Line("room log unreadable");
        return Finish(n, wire::Refuse{wire::Refusal::ServerFull});
      }
      room.from = std::max(horizon, room.events.empty() ? 0 : room.events.back().time) + 1;
      const std::string code = room.code;
      // Held first: the room's first events (its peers away) go to its log as they come.
      Hold(code, leaseSeq, logSeq, horizonSeq);
      lobby.Restore(std::move(room), now());
      Line("took a room over");
      if (entries.contains(n)) Join(n);
    });
  }

  void Purge(const std::string& code) {
    Job([this, code, a = alive] {
      for (const auto& [stream, subject] : {std::pair{kLogs, "tekervo.log." + code},
                                            std::pair{kHorizons, "tekervo.horizon." + code}}) {
        if (!*a) return;
        jsOptions jo;
        jsOptions_Init(&jo);
        jo.Stream.Purge.Subject = subject.c_str();
        js_PurgeStream(js, stream, &jo, nullptr);
      }
    });
  }

  // --- pipes, on the holder's side ---

  void ForHolder(const std::string& code, const std::string& replyTo, const wire::Bytes& bytes) {
    Reader r(bytes);
    uint8_t kind = 0;
    std::string edge, from;
    uint64_t pipe = 0;
    if (!r.U8(kind) || kind != 'H' || !r.Text(edge) || !r.U64(pipe) || !r.Text(from, 255)) return;
    const auto message = wire::DecodeClient(r.Rest());
    const auto* hello = message ? std::get_if<wire::Hello>(&*message) : nullptr;
    if (!replyTo.empty()) Publish(replyTo, Writer().U8('A').bytes);
    if (!hello || hello->make || wire::NormalizeCode(hello->code) != code ||
        remotes.contains({edge, pipe}))
      return;
    auto remote = std::make_unique<Remote>(*this, edge, pipe);
    heard.try_emplace(edge, Clock::now());
    auto result = lobby.Enter(*hello, *remote, now(), from);
    if (const auto* refuse = std::get_if<wire::Refuse>(&result)) {
      ToPipe(edge, pipe, Writer().U8('R').Raw(wire::Encode(*refuse)).bytes);
      return;
    }
    remote->seat = std::get<Seat>(result);
    ToPipe(edge, pipe, Writer().U8('W').Text(id).bytes);
    remotes[{edge, pipe}] = std::move(remote);
  }

  void FromPipe(const wire::Bytes& bytes) {
    Reader r(bytes);
    uint8_t kind = 0;
    std::string edge;
    if (!r.U8(kind) || !r.Text(edge)) return;
    if (kind == 'B') {
      heard[edge] = Clock::now();
      return;
    }
    uint64_t pipe = 0;
    if (!r.U64(pipe)) return;
    const auto it = remotes.find({edge, pipe});
    if (it == remotes.end()) return;
    Remote& remote = *it->second;
    if (!remote.seat.room) return;
    if (kind == 'G' || kind == 'A') {
      const Seat seat = remote.seat;
      Forget(edge, pipe);
      return kind == 'G' ? lobby.Leave(seat, now()) : lobby.Absent(seat, now());
    }
    uint64_t number = 0;
    if (kind == 'I') {
      // A copy sent again, or one after a message lost: its sender sends on from the lost one.
      if (!r.U64(number) || number != remote.received + 1) return;
      remote.received = number;
    }
    const auto message = wire::DecodeClient(r.Rest());
    if (kind == 'I' && message) {
      if (const auto* input = std::get_if<wire::InputMessage>(&*message)) {
        return lobby.Input(remote.seat, *input, now());
      }
      if (const auto* digest = std::get_if<wire::DigestMessage>(&*message)) {
        const auto refusal = lobby.Digest(remote.seat, *digest, now());
        if (!refusal || !remote.seat.room) return;
      }
    }
    // Checked by the peer's own server already: only another version's would get here.
    const Seat seat = remote.seat;
    remote.seat = {};
    lobby.Leave(seat, now());
    remote.Removed(wire::Refusal::Malformed);
  }

  // --- pipes, on the peer's side ---

  void FromHolder(uint64_t n, const wire::Bytes& bytes) {
    const auto it = entries.find(n);
    if (it == entries.end() || bytes.empty()) return;
    Entry& e = it->second;
    const std::span<const uint8_t> rest = std::span(bytes).subspan(1);
    switch (bytes[0]) {
      case 'W': {
        Reader r(rest);
        std::string holder;
        if (!r.Text(holder) || !e.holder.empty()) return;
        e.holder = holder;
        heard.try_emplace(holder, Clock::now());
        for (const wire::Bytes& message : e.held) Up(n, message);
        e.held.clear();
        return Finish(n, Pipe{.number = n});
      }
      case 'S':
        if (rest.empty()) return;
        e.member->Tell(std::make_shared<const wire::Bytes>(rest.begin() + 1, rest.end()),
                       rest[0] != 0);
        return;
      case 'L': {
        Reader r(rest);
        uint64_t previous = 0, acknowledged = 0;
        if (!r.U64(previous) || !r.U64(acknowledged)) return;
        const auto message = wire::DecodeServer(r.Rest(), previous);
        const auto* step = message ? std::get_if<wire::Step>(&*message) : nullptr;
        if (!step) return;
        // A step lost on the way leaves the peer's game short of its events: it comes back
        // and catches up from the log.
        if (e.through && *e.through != previous) return Away(it);
        e.through = step->through;
        e.member->Live(std::make_shared<const wire::Bytes>(r.Rest().begin(), r.Rest().end()), *step,
                       previous);
        Acknowledged(e, acknowledged);
        return;
      }
      case 'R': {
        const auto message = wire::DecodeServer(rest, 0);
        const auto* refuse = message ? std::get_if<wire::Refuse>(&*message) : nullptr;
        const wire::Refuse why = refuse ? *refuse : wire::Refuse{wire::Refusal::Moved};
        if (e.holder.empty()) return Finish(n, why);
        Member* member = e.member;
        entries.erase(it);
        member->Removed(why.reason);
        return;
      }
    }
  }

  void Up(uint64_t n, std::span<const uint8_t> message) {
    const auto it = entries.find(n);
    if (it == entries.end()) return;
    Entry& e = it->second;
    if (e.holder.empty()) {
      if (e.held.size() < kHeldUp) e.held.emplace_back(message.begin(), message.end());
      return;
    }
    if (e.unacked.size() >= kUnacked) return Away(it);
    if (e.unacked.empty()) e.acked = Clock::now();
    e.unacked.emplace_back(++e.sent, wire::Bytes(message.begin(), message.end()));
    SendUp(n, e, e.unacked.back());
  }

  void SendUp(uint64_t n, const Entry& e, const std::pair<uint64_t, wire::Bytes>& message) {
    Publish("tekervo.srv." + e.holder + ".up",
            Writer().U8('I').Text(id).U64(n).U64(message.first).Raw(message.second).bytes);
  }

  void Acknowledged(Entry& e, uint64_t number) {
    if (e.unacked.empty() || e.unacked.front().first > number) return;
    while (!e.unacked.empty() && e.unacked.front().first <= number) e.unacked.pop_front();
    e.acked = Clock::now();
  }

  // Whatever the holder has not acknowledged in time goes again, in order.
  void Resend(Clock::time_point real) {
    for (auto& [n, e] : entries) {
      if (e.holder.empty() || e.unacked.empty() || real - e.acked < kResendAfter) continue;
      e.acked = real;
      for (const auto& message : e.unacked) SendUp(n, e, message);
    }
  }

  // The peer is told to come back (its holder silent, or its pipe short of what it cannot make
  // good): it goes on through whichever server holds its room by then.
  void Away(std::map<uint64_t, Entry>::iterator it) {
    Member* member = it->second.member;
    entries.erase(it);
    member->Removed(wire::Refusal::Moved);
  }

  void Stop() {
    tick.cancel();
    // Peers go on elsewhere, their places kept: the rooms stay in JetStream for whoever
    // takes them.
    for (auto& [n, e] : entries)
      if (!e.holder.empty())
        Publish("tekervo.srv." + e.holder + ".up", Writer().U8('A').Text(id).U64(n).bytes);
    entries.clear();
    std::vector<std::string> codes;
    for (const auto& [code, h] : held) codes.push_back(code);
    for (const std::string& code : codes) Release(code);
    if (nc) natsConnection_FlushTimeout(nc, 1000);
    *alive = false;
    {
      std::lock_guard lock(jobsMutex);
      jobsEnd = true;
    }
    jobsReady.notify_one();
    if (worker.joinable()) worker.join();
    // Their leases are let go at once, so that the rooms move on without waiting for them.
    for (const std::string& code : codes) {
      jsOptions jo;
      jsOptions_Init(&jo);
      jo.Wait = 500;
      const std::string subject = "tekervo.lease." + code;
      jo.Stream.Purge.Subject = subject.c_str();
      if (js && ready) js_PurgeStream(js, kLeases, &jo, nullptr);
    }
    for (natsSubscription* sub : subs) {
      natsSubscription_Unsubscribe(sub);
      natsSubscription_Destroy(sub);
    }
    subs.clear();
    if (js) jsCtx_Destroy(js);
    js = nullptr;
    if (nc) {
      natsConnection_Close(nc);
      natsConnection_Destroy(nc);
    }
    nc = nullptr;
    nats_CloseAndWait(2000);
  }
};

Cluster::Cluster(asio::io_context& io, const Settings& settings, Lobby& lobby, Log& log,
                 std::function<Clock::time_point()> now)
    : state_(std::make_unique<State>(io, settings, lobby, log, std::move(now))) {}

Cluster::~Cluster() {
  if (*state_->alive) state_->Stop();
}

bool Cluster::Start(std::string& error) {
  return state_->Connect(error);
}

void Cluster::Stop() {
  if (*state_->alive) state_->Stop();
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
  s.Post([&s, n] {
    if (!s.entries.contains(n)) return;
    State::Entry& e = s.entries[n];
    if (e.hello.make) {
      if (s.lobby.Rooms() >= s.settings.maxRooms)
        return s.Finish(n, wire::Refuse{wire::Refusal::ServerFull});
      if (const auto wait = s.lobby.addresses.MayMakeRoom(e.from, s.now()))
        return s.Finish(n, wire::Refuse{wire::Refusal::TooManyRooms, *wait});
      return s.Make(n);
    }
    // Asked before the code is looked up anywhere, as on a server alone.
    if (!s.lobby.Holds(e.code))
      if (const auto wait = s.lobby.addresses.MayTryCode(e.from, s.now()))
        return s.Finish(n, wire::Refuse{wire::Refusal::TooManyGuesses, *wait});
    s.Join(n);
  });
  return n;
}

void Cluster::Cancel(uint64_t n) {
  State& s = *state_;
  const auto it = s.entries.find(n);
  if (it == s.entries.end()) return;
  if (!it->second.holder.empty())
    s.Publish("tekervo.srv." + it->second.holder + ".up", Writer().U8('G').Text(s.id).U64(n).bytes);
  s.entries.erase(it);
}

void Cluster::Up(uint64_t pipe, std::span<const uint8_t> message) {
  state_->Up(pipe, message);
}

void Cluster::Keep(const std::string& code, std::span<const wire::Event> events) {
  State& s = *state_;
  const auto it = s.held.find(code);
  if (it == s.held.end()) return;
  it->second.waiting.insert(it->second.waiting.end(), events.begin(), events.end());
  s.Write(code);
}

void Cluster::Promise(const std::string& code, uint64_t through) {
  State& s = *state_;
  const auto it = s.held.find(code);
  if (it == s.held.end()) return;
  State::Held& h = it->second;
  h.wanted = std::max(h.wanted, through);
  if (h.promising) return;
  h.promising = true;
  const uint64_t horizon = h.wanted + kAheadMs;
  s.Ask("tekervo.horizon." + code, Writer().U64(horizon).bytes,
        {{"Nats-Expected-Last-Subject-Sequence", std::to_string(h.horizonSeq)}},
        [&s, code, horizon](Ack ack) {
          const auto it = s.held.find(code);
          if (it == s.held.end()) return;
          it->second.promising = false;
          if (!ack.answered) return;
          if (ack.error == kWrongLast) return s.Lose(code, "another server promised its time");
          if (ack.error) return;
          it->second.horizonSeq = ack.seq;
          s.lobby.Promised(code, horizon, s.now());
        });
}

void Cluster::Ticket(const std::string& code, uint32_t peer, const TicketHash& ticket) {
  State& s = *state_;
  const auto it = s.held.find(code);
  if (it == s.held.end()) return;
  it->second.tickets.emplace_back(peer, ticket);
  s.Write(code);
}

void Cluster::Closed(const std::string& code) {
  State& s = *state_;
  if (!s.held.contains(code)) return;
  s.Release(code);
  s.Purge(code);
}

}  // namespace tekervo::server
