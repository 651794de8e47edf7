#include "pipe.h"

#include <set>

namespace tekervo::server {

namespace {

using namespace std::chrono_literals;

// A piped peer's messages not acknowledged by then are sent again; a peer with more than this
// unacknowledged is sent to come back.
constexpr auto kResendAfter = 200ms;
constexpr size_t kUnacked = 256;

// The refusal a holder sent down; one this server cannot read sends the peer to come back.
wire::Refuse ReadRefuse(std::span<const uint8_t> bytes) {
  const auto message = wire::DecodeServer(bytes, 0);
  const auto* refuse = message ? std::get_if<wire::Refuse>(&*message) : nullptr;
  return refuse ? *refuse : wire::Refuse{wire::Refusal::Moved};
}

Shared Copy(std::span<const uint8_t> bytes) {
  return std::make_shared<const wire::Bytes>(bytes.begin(), bytes.end());
}

}  // namespace

// A peer of another server, seated here in a room this server owns.
class Pipes::Remote : public Member {
 public:
  Remote(Pipes& pipes, Key key) : pipes_(pipes), key_(std::move(key)) {}
  void Tell(const Shared& bytes, bool history) override {
    pipes_.Down(key_, between::Encode(between::Sent{.history = history, .message = *bytes}));
  }
  void Live(const Shared& bytes, const wire::Step&, uint64_t previous) override {
    pipes_.Down(key_, between::Encode(between::Live{
                          .previous = previous, .acknowledged = received, .step = *bytes}));
  }
  size_t Queued() const override { return 0; }  // NATS keeps it, within its own bounds
  void Removed(wire::Refusal why) override {
    seat = {};
    pipes_.Remove(key_, wire::Refuse{why});
  }
  Seat seat;
  uint64_t received = 0;  // the number of the last of its messages taken, in order

 private:
  Pipes& pipes_;
  const Key key_;
};

Pipes::Pipes(Nats& nats, Lobby& lobby, const std::string& server, Entering& entering,
             std::function<Clock::time_point()> now)
    : nats_(nats), lobby_(lobby), server_(server), entering_(entering), now_(std::move(now)) {}

Pipes::~Pipes() = default;

bool Pipes::Start(std::string& error) {
  const std::string pipes = between::EveryPipeSubject(server_);
  if (!nats_.Subscribe(pipes, [this](const Nats::Received& m) { FromHolder(m); })) {
    error = "cannot subscribe to " + pipes;
    return false;
  }
  const std::string up = between::ServerSubject(server_);
  if (!nats_.Subscribe(up, [this](const Nats::Received& m) { FromPeer(m); })) {
    error = "cannot subscribe to " + up;
    return false;
  }
  return true;
}

// --- the peer's server ---

void Pipes::Open(uint64_t entry, Member& member, const std::string& holder,
                 const std::vector<wire::Bytes>& pending) {
  Piped& p = piped_[entry];
  p.member = &member;
  p.holder = holder;
  heard_.try_emplace(holder, Clock::now());
  for (const wire::Bytes& message : pending) Up(entry, message);
}

void Pipes::Up(uint64_t entry, std::span<const uint8_t> message) {
  const auto it = piped_.find(entry);
  if (it == piped_.end()) return;
  Piped& p = it->second;
  if (p.unacked.size() >= kUnacked) return SendBack(it);
  if (p.unacked.empty()) p.acked = Clock::now();
  p.unacked.emplace_back(++p.sent, wire::Bytes(message.begin(), message.end()));
  SendUp(entry, p, p.unacked.back());
}

void Pipes::SendUp(uint64_t entry, const Piped& p,
                   const std::pair<uint64_t, wire::Bytes>& message) {
  nats_.Publish(
      between::ServerSubject(p.holder),
      between::Encode(between::Message{
          .server = server_, .entry = entry, .number = message.first, .message = message.second}));
}

void Pipes::Leave(uint64_t entry, bool away) {
  const auto it = piped_.find(entry);
  if (it == piped_.end()) return;
  nats_.Publish(between::ServerSubject(it->second.holder),
                away ? between::Encode(between::Away{.server = server_, .entry = entry})
                     : between::Encode(between::Left{.server = server_, .entry = entry}));
  piped_.erase(it);
}

void Pipes::FromHolder(const Nats::Received& message) {
  const auto entry = between::PipeEntry(message.subject);
  const auto down = between::DecodeDown(message.data);
  if (!entry || !down) return;
  const auto it = piped_.find(*entry);
  if (it == piped_.end()) return Unpiped(*entry, *down);
  Member* member = it->second.member;
  if (const auto* sent = std::get_if<between::Sent>(&*down)) {
    member->Tell(Copy(sent->message), sent->history);
  } else if (const auto* live = std::get_if<between::Live>(&*down)) {
    Live(it, *live);
  } else if (const auto* removed = std::get_if<between::Removed>(&*down)) {
    piped_.erase(it);
    member->Removed(ReadRefuse(removed->refuse).reason);
  }
}

// Before the holder says the peer is seated, it sends the Welcome, the Ticket and the history;
// its live steps come only after.
void Pipes::Unpiped(uint64_t entry, const between::DownMessage& message) {
  if (const auto* seated = std::get_if<between::Seated>(&message)) {
    entering_.Piped(entry, seated->holder);
  } else if (const auto* sent = std::get_if<between::Sent>(&message)) {
    if (Member* member = entering_.Entrant(entry)) member->Tell(Copy(sent->message), sent->history);
  } else if (const auto* removed = std::get_if<between::Removed>(&message)) {
    entering_.Refused(entry, ReadRefuse(removed->refuse));
  }
}

void Pipes::Live(std::map<uint64_t, Piped>::iterator it, const between::Live& live) {
  Piped& p = it->second;
  const auto message = wire::DecodeServer(live.step, live.previous);
  const auto* step = message ? std::get_if<wire::Step>(&*message) : nullptr;
  if (!step) return;
  // A step dropped on the way leaves the peer's game short of its events: it comes back and
  // catches up from the log.
  if (p.through && *p.through != live.previous) return SendBack(it);
  p.through = step->through;
  Acknowledged(p, live.acknowledged);
  p.member->Live(Copy(live.step), *step, live.previous);
}

void Pipes::Acknowledged(Piped& p, uint64_t number) {
  if (p.unacked.empty() || p.unacked.front().first > number) return;
  while (!p.unacked.empty() && p.unacked.front().first <= number) p.unacked.pop_front();
  p.acked = Clock::now();
}

// Whatever the holder has not acknowledged in time goes again, in order.
void Pipes::Resend(Clock::time_point real) {
  for (auto& [entry, p] : piped_) {
    if (p.unacked.empty() || real - p.acked < kResendAfter) continue;
    p.acked = real;
    for (const auto& message : p.unacked) SendUp(entry, p, message);
  }
}

// The peer is told to come back (its holder silent, or its pipe short of what it cannot make
// good): it goes on through whichever server owns its room by then.
void Pipes::SendBack(std::map<uint64_t, Piped>::iterator it) {
  Member* member = it->second.member;
  piped_.erase(it);
  member->Removed(wire::Refusal::Moved);
}

void Pipes::Stop() {
  // The rooms stay in JetStream for whoever takes them; their peers go on there, places kept.
  for (const auto& [entry, p] : piped_)
    nats_.Publish(between::ServerSubject(p.holder),
                  between::Encode(between::Away{.server = server_, .entry = entry}));
  piped_.clear();
}

// --- the holder ---

void Pipes::Knocked(const std::string& code, const Nats::Received& message) {
  const auto room = between::DecodeRoom(message.data);
  const auto* knock = room ? std::get_if<between::Hello>(&*room) : nullptr;
  if (!knock) return;
  if (!message.reply.empty()) nats_.Publish(message.reply, between::Encode(between::Answered{}));
  const auto decoded = wire::DecodeClient(knock->hello);
  const auto* hello = decoded ? std::get_if<wire::Hello>(&*decoded) : nullptr;
  const Key key{knock->server, knock->entry};
  if (!hello || hello->make || wire::NormalizeCode(hello->code) != code || remotes_.contains(key))
    return;
  auto remote = std::make_unique<Remote>(*this, key);
  heard_.try_emplace(key.first, Clock::now());
  const auto result = lobby_.Enter(*hello, *remote, now_(), knock->from);
  if (const auto* refuse = std::get_if<wire::Refuse>(&result))
    return Down(key, between::Encode(between::Removed{wire::Encode(*refuse)}));
  remote->seat = std::get<Seat>(result);
  Down(key, between::Encode(between::Seated{server_}));
  remotes_[key] = std::move(remote);
}

void Pipes::FromPeer(const Nats::Received& message) {
  const auto up = between::DecodeUp(message.data);
  if (!up) return;
  if (const auto* beat = std::get_if<between::Beat>(&*up)) {
    heard_[beat->server] = Clock::now();
  } else if (const auto* m = std::get_if<between::Message>(&*up)) {
    if (Remote* remote = SeatedRemote({m->server, m->entry})) FromPeer(*remote, *m);
  } else if (const auto* left = std::get_if<between::Left>(&*up)) {
    Gone({left->server, left->entry}, false);
  } else if (const auto* away = std::get_if<between::Away>(&*up)) {
    Gone({away->server, away->entry}, true);
  }
}

Pipes::Remote* Pipes::SeatedRemote(const Key& key) {
  const auto it = remotes_.find(key);
  return it == remotes_.end() || !it->second->seat.room ? nullptr : it->second.get();
}

// The remote peer has left, or is away from a server that stops.
void Pipes::Gone(const Key& key, bool away) {
  Remote* remote = SeatedRemote(key);
  if (!remote) return;
  const Seat seat = remote->seat;
  Forget(key);
  if (away) return lobby_.Absent(seat, now_());
  lobby_.Leave(seat, now_());
}

void Pipes::FromPeer(Remote& remote, const between::Message& m) {
  // A copy sent again, or one after a message dropped: its sender sends on from the dropped one.
  if (m.number != remote.received + 1) return;
  remote.received = m.number;
  const auto message = wire::DecodeClient(m.message);
  if (message) {
    if (const auto* input = std::get_if<wire::InputMessage>(&*message))
      return lobby_.Input(remote.seat, *input, now_());
    if (const auto* digest = std::get_if<wire::DigestMessage>(&*message)) {
      const auto refusal = lobby_.Digest(remote.seat, *digest, now_());
      if (!refusal || !remote.seat.room) return;
    }
  }
  // Checked by the peer's own server already: only another version's would get here.
  const Seat seat = remote.seat;
  remote.seat = {};
  lobby_.Leave(seat, now_());
  remote.Removed(wire::Refusal::Malformed);
}

void Pipes::Down(const Key& key, const wire::Bytes& bytes) {
  nats_.Publish(between::PipeSubject(key.first, key.second), bytes);
}

void Pipes::Remove(const Key& key, const wire::Refuse& why) {
  Down(key, between::Encode(between::Removed{wire::Encode(why)}));
  Forget(key);
}

void Pipes::Forget(const Key& key) {
  const auto it = remotes_.find(key);
  if (it == remotes_.end()) return;
  forgotten_.push_back(std::move(it->second));
  remotes_.erase(it);
  nats_.Post([this] { forgotten_.clear(); });
}

// --- beats ---

void Pipes::Tick(Clock::time_point real) {
  Resend(real);
  // After a stall of this server's own, what it has not heard yet may only be waiting for it.
  const bool stalled = real - ticked_ > 2 * between::kBeatEvery;
  ticked_ = real;
  if (real - beaten_ < between::kBeatEvery) return;
  beaten_ = real;
  Beat(real, !stalled);
}

// Every server this one pipes peers to or from hears from it; one not heard has gone.
void Pipes::Beat(Clock::time_point real, bool judge) {
  std::set<std::string> others;
  for (const auto& [entry, p] : piped_) others.insert(p.holder);
  for (const auto& [key, remote] : remotes_) others.insert(key.first);
  for (const std::string& other : others) {
    nats_.Publish(between::ServerSubject(other), between::Encode(between::Beat{server_}));
    heard_.try_emplace(other, real);
  }
  std::erase_if(heard_, [&](const auto& h) { return !others.contains(h.first); });
  if (!judge) return;
  std::vector<uint64_t> silent;
  for (const auto& [entry, p] : piped_)
    if (real - heard_[p.holder] > between::kSilentFor) silent.push_back(entry);
  for (uint64_t entry : silent)
    if (const auto it = piped_.find(entry); it != piped_.end()) SendBack(it);
  std::vector<Key> gone;
  for (const auto& [key, remote] : remotes_)
    if (real - heard_[key.first] > between::kSilentFor) gone.push_back(key);
  for (const Key& key : gone) {
    const auto it = remotes_.find(key);
    if (it == remotes_.end()) continue;
    const Seat seat = it->second->seat;
    // Its server may only have been slow: its peer is told to come back, not left waiting.
    Remove(key, wire::Refuse{wire::Refusal::Moved});
    if (seat.room) lobby_.Absent(seat, now_());
  }
}

}  // namespace tekervo::server
