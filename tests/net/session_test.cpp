// The lockstep session against a small room server in simulated time: peers with different
// delays and jitter play one log into identical games; late joiners catch up; leaving, Esc in
// the menu, the rules box and lost connections act at one moment every peer shares.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <queue>
#include <random>
#include <set>

#include "session.h"
#include "sim_host.h"

namespace tekervo {
namespace {

using wire::Bytes;

// Simulated real time: everything that happens, in time order (ties in the order they were
// scheduled).
class World {
 public:
  double now = 0;
  void At(double t, std::function<void()> run) {
    items_.push({std::max(t, now), seq_++, std::move(run)});
  }
  // Runs what is due up to `until`; stops early once `stop` holds.
  void RunUntil(
      double until, const std::function<bool()>& stop = [] { return false; }) {
    while (!items_.empty() && items_.top().time <= until && !stop()) {
      Item item = items_.top();
      items_.pop();
      now = std::max(now, item.time);
      item.run();
    }
    if (!stop()) now = std::max(now, until);
  }

 private:
  struct Item {
    double time;
    uint64_t seq;
    std::function<void()> run;
    bool operator<(const Item& o) const { return time != o.time ? time > o.time : seq > o.seq; }
  };
  std::priority_queue<Item> items_;
  uint64_t seq_ = 0;
};

struct FakeDisplay : RoomView {
  const Game* field = nullptr;
  bool panel2 = true, newRace = true, rules = false;
  std::array<bool, kPlayers + 1> active{};
  std::array<int, kPlayers + 1> computer{};
  std::array<int, kPlayers + 1> scores{};
  std::string status, invite;
  size_t peers = 0;
  int presented = 0;
  void ShowField(const Game* g) override { field = g; }
  void Present(const std::vector<Rect>&) override { ++presented; }
  void ShowMenu(bool on) override { panel2 = on; }
  void ShowNewRoundPrompt(bool on) override { newRace = on; }
  void ShowMode(int) override {}
  void ShowJoined(int i, const ShownRow& row) override { active[i] = row.joined; }
  void ShowWhoPlays(int i, const ShownRow& row) override { computer[i] = row.computer; }
  void ShowInGame(int, const ShownRow&) override {}
  void ShowScore(int i, const ShownRow& row) override { scores[i] = row.score; }
  void OpenRules() override { rules = true; }
  void CloseRules() override { rules = false; }
  void ShowStatus(const std::string& line) override { status = line; }
  void ShowInvite(const std::string& link, size_t n) override {
    invite = link;
    peers = n;
  }
};

class Net;

// One peer: a session, its display and its side of the simulated connection.
struct Peer : RoomConnection {
  Peer(Net& n, double up, double down, double jitter, uint32_t seed);
  double NowMs() override;
  void Send(std::span<const uint8_t> message) override;
  void Pump(double untilMs) override;
  void Reconnect() override;
  void KeepSeat(const std::string& code, uint32_t peer, uint64_t ticket) override;
  void Deliver(Bytes bytes, int on);
  void Wake();

  Net& net;
  double up, down, jitter;
  std::mt19937 rng;
  double lastDelivery = 0;
  bool delivered = false;
  bool connected = true;
  int conn = 0;         // which of its connections is the open one
  int seatedConn = -1;  // the connection the server has seated it on
  bool reachable = true;
  std::vector<double> reconnects;  // when it tried again
  uint64_t wakeSerial = 0;
  int serverId = 0;
  FakeDisplay display;
  Session session{*this, display, TestSkull()};
  std::vector<std::pair<uint64_t, uint64_t>> frames, digests;
  std::vector<double> frameAt;             // the simulated real time of each frame
  std::vector<wire::InputMessage> inputs;  // as the server took them
  std::vector<uint64_t> digested;          // the times of the digests the server took
};

// A room server as the real one behaves, in simulated time: stamps input on arrival and
// confirms it at once, confirms the log every step otherwise, sends a joiner the history first.
class Net {
 public:
  explicit Net(int stepMs = 24) : stepMs_(stepMs) {}
  World world;

  Peer& Connect(double at, bool make, double up = 5, double down = 5, double jitter = 0) {
    peers_.push_back(std::make_unique<Peer>(*this, up, down, jitter, uint32_t(peers_.size() + 1)));
    Peer& p = *peers_.back();
    if (make)
      p.session.MakeRoom(760, 600);
    else
      p.session.JoinRoom(code_);
    world.At(at, [&p] {
      p.session.Opened();
      p.Wake();
    });
    return p;
  }

  void FromPeer(Peer& p, Bytes bytes, int on) {
    if (!p.connected || on != p.conn) return;
    const auto m = wire::DecodeClient(bytes);
    ASSERT_TRUE(m) << "a peer sent a malformed message";
    if (const auto* h = std::get_if<wire::Hello>(&*m)) return Hello(p, *h);
    if (const auto* in = std::get_if<wire::InputMessage>(&*m)) {
      p.inputs.push_back(*in);
      return Stamp(p.serverId, in->kind, in->arg, !in->inRound);
    }
    const auto& d = std::get<wire::DigestMessage>(*m);
    p.digested.push_back(d.time);
    auto [it, fresh] = digests_.emplace(d.time, d.value);
    if (!fresh && it->second != d.value) disagreements.push_back(d.time);
  }

  // The server drops a peer's connection, as when its computer goes away.
  void Drop(Peer& p) {
    p.connected = false;
    p.seatedConn = -1;
    if (p.serverId) {
      Stamp(p.serverId, wire::Input::Leave, 0);
      left_.insert(uint32_t(p.serverId));
    }
    Close(p);
  }
  // The connection dies on the peer's side only: the server still has it seated.
  void Cut(Peer& p) {
    p.connected = false;
    Close(p);
  }
  // The connection ends without a goodbye: the peer is away, its keys let go, and may come back.
  void PutAway(Peer& p) {
    p.connected = false;
    p.seatedConn = -1;
    Stamp(p.serverId, wire::Input::Deactivate, 0);
    Close(p);
  }
  // The room closes: whoever asks for it from now on is told it has none.
  void CloseRoom() { closed_ = true; }
  // The browser's seat cookies, shared by every peer of this net, as its pages kept them.
  std::map<std::string, std::pair<uint32_t, uint64_t>> jar;
  // The server sends the peer on to another connection.
  void Move(Peer& p) {
    p.seatedConn = -1;
    Send(p, wire::Encode(wire::Refuse{wire::Refusal::Moved}));
    Close(p);
  }
  void Reconnect(Peer& p) {
    ++p.conn;
    p.connected = !crashed_ && p.reachable;
    if (!p.connected) return Close(p);
    world.At(world.now + p.up, [&p, on = p.conn] {
      if (on != p.conn) return;
      p.session.Opened();
      p.Wake();
    });
  }
  // Joins and leaves of each peer the log holds.
  int Logged(uint32_t peer, wire::Input kind) const {
    return int(std::count_if(log_.begin(), log_.end(), [&](const wire::Event& e) {
      return e.peer == peer && e.kind == kind;
    }));
  }
  // The whole server goes away.
  void Crash() {
    crashed_ = true;
    for (auto& p : peers_) Drop(*p);
  }

  uint64_t RoomNow() const { return uint64_t(world.now - start_); }
  // The real time at which the room's time began.
  double Start() const { return start_; }
  std::vector<uint64_t> disagreements;

 private:
  void Close(Peer& p) {
    world.At(std::max(p.lastDelivery, world.now + p.down), [&p, on = p.conn] {
      if (on != p.conn) return;
      p.session.Closed();
      p.Wake();
    });
  }

  void Welcome(Peer& p, uint32_t peer) {
    Send(p,
         wire::Encode(wire::Welcome{wire::kVersion, code_, peer, 77, screenW_, screenH_, stepMs_}));
    tickets_[peer] = 0x5eed0000ULL + ++ticketsGiven_;
    Send(p, wire::Encode(wire::Ticket{tickets_[peer]}));
    // The history: everything confirmed so far.
    wire::Step history{true, confirmed_, log_};
    Send(p, wire::Encode(history, 0));
    p.serverId = int(peer);
    p.seatedConn = p.conn;
    if (std::find(members_.begin(), members_.end(), &p) == members_.end()) members_.push_back(&p);
  }

  void Hello(Peer& p, const wire::Hello& h) {
    if (closed_ && !h.make) {
      Send(p, wire::Encode(wire::Refuse{wire::Refusal::NoRoom}));
      return Close(p);
    }
    if (h.seat) {
      // Only a place that is away: one another page plays is that page's.
      const auto it = jar.find(h.code);
      const bool away = it != jar.end() && tickets_[it->second.first] == it->second.second &&
                        !left_.contains(it->second.first) &&
                        std::none_of(members_.begin(), members_.end(), [&](const Peer* m) {
                          return m->serverId == int(it->second.first) && m->seatedConn >= 0;
                        });
      if (!away) {
        Send(p, wire::Encode(wire::Refuse{wire::Refusal::Gone}));
        return Close(p);
      }
      return Welcome(p, it->second.first);
    }
    if (h.resume) {
      const auto it = tickets_.find(h.peer);
      if (it == tickets_.end() || it->second != h.ticket || left_.contains(h.peer)) {
        Send(p, wire::Encode(wire::Refuse{wire::Refusal::Gone}));
        return Close(p);
      }
      return Welcome(p, h.peer);  // no Join: it never left
    }
    if (h.make) {
      made_ = true;
      start_ = world.now;
      screenW_ = h.screenWidth;
      screenH_ = h.screenHeight;
      Tick();
    }
    Welcome(p, ++nextPeer_);
    Stamp(p.serverId, wire::Input::Join, 0);
  }

  // Input is confirmed at once, in one step with whatever else arrived at the same moment;
  // input in a round waits for the next tick's step.
  void Stamp(int peer, wire::Input kind, uint8_t arg, bool atOnce = true) {
    uint64_t time = std::max(RoomNow(), confirmed_ + 1);
    if (!pending_.empty()) time = std::max(time, pending_.back().time);
    if (atOnce)
      world.At(world.now, [this] {
        if (!crashed_ && !pending_.empty()) StepThrough(pending_.back().time);
      });
    pending_.push_back({time, uint32_t(peer), kind, arg});
  }

  // Without input, a step every stepMs of room time, on whole multiples of it.
  void Tick() {
    if (crashed_) return;
    uint64_t through = std::max(RoomNow(), confirmed_);
    if (!pending_.empty()) through = std::max(through, pending_.back().time);
    if (through > confirmed_ || !pending_.empty()) StepThrough(through);
    world.At(world.now + stepMs_, [this] { Tick(); });
  }

  void StepThrough(uint64_t through) {
    wire::Step s{false, through, pending_};
    const Bytes bytes = wire::Encode(s, confirmed_);
    confirmed_ = s.through;
    log_.insert(log_.end(), pending_.begin(), pending_.end());
    pending_.clear();
    for (Peer* p : members_)
      if (p->connected && p->seatedConn == p->conn) Send(*p, bytes);
  }

  void Send(Peer& p, Bytes bytes) {
    std::uniform_real_distribution<double> j(0, p.jitter);
    // One connection keeps its order, however late each message is.
    const double at = std::max(p.lastDelivery, world.now + p.down + j(p.rng));
    p.lastDelivery = at;
    world.At(at, [&p, bytes = std::move(bytes), on = p.conn] { p.Deliver(bytes, on); });
  }

  int stepMs_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::vector<Peer*> members_;
  std::string code_ = "ABCDEF";
  bool made_ = false, crashed_ = false, closed_ = false;
  double start_ = 0;
  int screenW_ = 0, screenH_ = 0;
  uint32_t nextPeer_ = 0;
  std::map<uint32_t, uint64_t> tickets_;
  uint64_t ticketsGiven_ = 0;
  std::set<uint32_t> left_;
  uint64_t confirmed_ = 0;
  std::vector<wire::Event> log_, pending_;
  std::map<uint64_t, uint64_t> digests_;
};

Peer::Peer(Net& n, double u, double d, double j, uint32_t seed)
    : net(n), up(u), down(d), jitter(j), rng(seed) {
  session.onFrame = [this](uint64_t t, uint64_t v) {
    EXPECT_LE(t, session.Confirmed()) << "the game ran past the confirmed log";
    frames.emplace_back(t, v);
    frameAt.push_back(net.world.now);
  };
  session.onDigest = [this](uint64_t t, uint64_t v) { digests.emplace_back(t, v); };
}

double Peer::NowMs() {
  return net.world.now;
}

void Peer::Send(std::span<const uint8_t> message) {
  if (!connected) return;
  net.world.At(net.world.now + up, [this, bytes = Bytes(message.begin(), message.end()),
                                    on = conn] { net.FromPeer(*this, bytes, on); });
}

void Peer::Reconnect() {
  reconnects.push_back(net.world.now);
  net.Reconnect(*this);
}

void Peer::KeepSeat(const std::string& code, uint32_t peer, uint64_t ticket) {
  net.jar[code] = {peer, ticket};
}

void Peer::Pump(double untilMs) {
  delivered = false;
  net.world.RunUntil(untilMs, [this] { return delivered; });
}

void Peer::Deliver(Bytes bytes, int on) {
  if (on != conn) return;
  session.Received(bytes);
  delivered = true;
  if (!session.Running()) Wake();
}

void Peer::Wake() {
  if (session.Running()) return;
  const double next = session.Run();
  const uint64_t serial = ++wakeSerial;
  net.world.At(next, [this, serial] {
    if (serial == wakeSerial) Wake();
  });
}

// The part of two frame or digest records that both cover must be the same.
void ExpectSameGame(const std::vector<std::pair<uint64_t, uint64_t>>& a,
                    const std::vector<std::pair<uint64_t, uint64_t>>& b, size_t atLeast) {
  const size_t n = std::min(a.size(), b.size());
  ASSERT_GE(n, atLeast);
  for (size_t i = 0; i < n; ++i)
    ASSERT_EQ(a[i], b[i]) << "record " << i << " of " << n << " differs";
}

// Joins players 1 and 5 from peer a, player 2 from b, and starts a game in `mode`.
void StartGame(Net& net, Peer& a, Peer& b, double at, int modeKey = VK_F1) {
  net.world.At(at, [&] { a.session.KeyDown(modeKey); });
  net.world.At(at + 5, [&] { a.session.KeyDown('1'); });
  net.world.At(at + 10, [&] { b.session.KeyDown(VK_CONTROL); });
  net.world.At(at + 15, [&] { a.session.KeyDown(VK_LEFT); });
  net.world.At(at + 40, [&] { b.session.KeyDown(VK_SPACE); });
}

TEST(Session, PeersWithDifferentDelaysPlayTheSameGame) {
  Net net;
  Peer& a = net.Connect(0, true, 2, 2);
  Peer& b = net.Connect(100, false, 30, 25, 10);
  Peer& c = net.Connect(150, false, 10, 40, 20);
  StartGame(net, a, b, 300);
  // Steering from every peer, a shot, Esc in play, and a game in the inheriting mode.
  for (int k = 0; k < 40; ++k) {
    Peer& p = k % 3 == 0 ? a : (k % 3 == 1 ? b : c);
    const int key = (k % 3 == 1) ? int(VK_MENU) : (k % 2 ? int('1') : int(VK_DOWN));
    net.world.At(1500 + 97.0 * k, [&p, key] { p.session.KeyDown(key); });
    net.world.At(1550 + 97.0 * k, [&p, key] { p.session.KeyUp(key); });
  }
  net.world.At(2000, [&] { c.session.KeyDown('2'); });
  net.world.At(6000, [&] { b.session.KeyDown(VK_ESCAPE); });
  StartGame(net, a, c, 6500, VK_F1 + 2);  // F3
  net.world.RunUntil(14000);

  EXPECT_EQ(a.session.State(), Status::Playing);
  ExpectSameGame(a.frames, b.frames, 300);
  ExpectSameGame(a.frames, c.frames, 300);
  ExpectSameGame(a.digests, b.digests, 10);
  ExpectSameGame(a.digests, c.digests, 10);
  EXPECT_TRUE(net.disagreements.empty());
  // The displays show what the game shows.
  for (Peer* p : {&a, &b, &c}) {
    EXPECT_EQ(p->display.field, p->session.RoomGame());
    EXPECT_EQ(p->display.panel2, a.display.panel2);
    EXPECT_EQ(p->display.scores, a.display.scores);
  }
  EXPECT_FALSE(a.display.panel2) << "the second game is still being played";
}

// The pacing: with steady delays, a round's ticks reach the screen evenly, each as soon as the
// step that confirms it can have arrived, which is the tick's own step (the timers fall on the
// grid of steps); and a key in the menu shows as soon as its own step arrives.
TEST(Session, TicksAndKeysWaitOnlyForTheirOwnStep) {
  constexpr double kDown = 5;
  Net net;
  Peer& a = net.Connect(0, true, 2, 2);
  Peer& b = net.Connect(100, false, 3, kDown);
  // Seconds after b joined: its clock has settled where the steps' lateness puts it.
  net.world.RunUntil(3000);
  net.world.At(3003.5, [&] { a.session.KeyDown('1'); });
  for (double t = 3004; t < 3100 && !b.display.active[1]; t += 0.25) net.world.RunUntil(t);
  ASSERT_TRUE(b.display.active[1]);
  // Up to the server, its step back to b, and the clock's 1 ms margin.
  EXPECT_LE(net.world.now - 3003.5, 2 + kDown + 1 + 0.5);

  StartGame(net, a, b, 3200);
  net.world.RunUntil(8000);
  size_t ticks = 0;
  for (size_t i = 1; i < b.frames.size(); ++i) {
    const uint64_t t = b.frames[i].first;
    if (t - b.frames[i - 1].first != 24) continue;
    ++ticks;
    EXPECT_EQ(t % 24, 0u) << "a tick off the grid of steps";
    const double late = b.frameAt[i] - (net.Start() + double(t));
    EXPECT_LE(late, kDown + 1 + 0.5) << "tick " << t << " kept a step behind";
    EXPECT_NEAR(b.frameAt[i] - b.frameAt[i - 1], 24, 0.5) << "tick " << t;
  }
  EXPECT_GE(ticks, 20u) << "no round under way";
}

// Friends are invited from the menu and between rounds; in play nothing of it covers the field.
TEST(Session, TheRoomsLinkShowsInTheMenuAndBetweenRoundsOnly) {
  Net net;
  Peer& a = net.Connect(0, true, 2, 2);
  Peer& b = net.Connect(100, false, 5, 5);
  a.session.SetAddress("http://localhost:8080/");
  b.session.SetAddress("http://gamebox.lan:8080/");
  net.world.RunUntil(250);
  const std::string code = a.session.Code();
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(a.display.invite, "http://localhost:8080/#" + code);
  EXPECT_EQ(b.display.invite, "http://gamebox.lan:8080/#" + code);
  EXPECT_EQ(a.display.peers, 2u);
  EXPECT_EQ(a.display.status, "");
  // The server says later how friends reach it.
  a.session.SetAddress("http://192.168.1.23:8080/");
  EXPECT_EQ(a.display.invite, "http://192.168.1.23:8080/#" + code);

  StartGame(net, a, b, 300);
  net.world.RunUntil(800);
  EXPECT_FALSE(a.display.panel2);
  EXPECT_EQ(a.display.invite, "") << "in the countdown";
  const auto playing = [&a] { return a.session.RoomGame()->Timer1->Enabled(); };
  double t = 800;
  for (; t < 10000 && !playing(); t += 24) net.world.RunUntil(t);
  ASSERT_TRUE(playing()) << "the round never started";
  EXPECT_EQ(a.display.invite, "") << "in play";
  EXPECT_EQ(a.display.status, "");
  // Lines going straight reach a wall within the field's width.
  for (; t < 30000 && !a.display.newRace; t += 100) net.world.RunUntil(t);
  ASSERT_TRUE(a.display.newRace) << "no round ended";
  EXPECT_EQ(a.display.invite, "http://192.168.1.23:8080/#" + code) << "between rounds";
  EXPECT_EQ(b.display.invite, "http://gamebox.lan:8080/#" + code) << "between rounds";
}

// Computers added by each peer's fire keys play the same moves everywhere: nothing goes over
// the wire for them but those keys.
TEST(Session, ComputerPlayersMoveTheSameOnEveryPeer) {
  Net net;
  Peer& a = net.Connect(0, true, 2, 2);
  Peer& b = net.Connect(100, false, 30, 25, 10);
  net.world.At(300, [&] { a.session.KeyDown('1'); });
  net.world.At(310, [&] { a.session.KeyDown('X'); });                    // row 2 to the computer
  net.world.At(320, [&] { b.session.KeyDown(VK_UP); });                  // row 5
  net.world.At(330, [&] { b.session.MouseDown(MouseButton::Middle); });  // the mouse's row
  net.world.At(400, [&] { b.session.KeyDown(VK_SPACE); });
  // The person steers a little; Space now and then starts the next round.
  for (int k = 0; k < 30; ++k) {
    net.world.At(1500 + 300.0 * k, [&a, k] { a.session.KeyDown(k % 2 ? 'Q' : '1'); });
    net.world.At(1600 + 300.0 * k, [&a, k] { a.session.KeyUp(k % 2 ? 'Q' : '1'); });
    net.world.At(1650 + 300.0 * k, [&b] { b.session.KeyDown(VK_SPACE); });
  }
  net.world.RunUntil(12000);

  ExpectSameGame(a.frames, b.frames, 300);
  ExpectSameGame(a.digests, b.digests, 10);
  EXPECT_TRUE(net.disagreements.empty());
  for (Peer* p : {&a, &b}) {
    const Game* g = p->session.RoomGame();
    ASSERT_TRUE(g);
    for (int i : {2, 5, 7}) {
      EXPECT_TRUE(g->Computer[i]) << "row " << i;
      EXPECT_TRUE(p->display.computer[i]) << "row " << i;
    }
    EXPECT_FALSE(g->Computer[1]);
    EXPECT_EQ(p->display.scores, a.display.scores);
  }
}

TEST(Session, ALateJoinerCatchesUpMidRoundAndShowsTheSameField) {
  Net net;
  Peer& a = net.Connect(0, true);
  Peer& b = net.Connect(50, false);
  net.world.At(200, [&] { a.session.KeyDown(VK_F4); });  // wall-less: the round goes on
  net.world.At(210, [&] { a.session.KeyDown('1'); });
  net.world.At(220, [&] { b.session.KeyDown(VK_CONTROL); });
  net.world.At(230, [&] { b.session.KeyDown(VK_SPACE); });
  // A turn: a circle held for long would end the round on its own line.
  net.world.At(1500, [&] { a.session.KeyDown('1'); });
  net.world.At(1600, [&] { a.session.KeyUp('1'); });
  bool running = false;
  net.world.At(2600, [&] { running = a.session.RoomGame()->Timer1->Enabled(); });
  Peer* late = nullptr;
  net.world.At(2600, [&] { late = &net.Connect(2600, false, 20, 20, 5); });
  net.world.RunUntil(4500);

  ASSERT_TRUE(late);
  EXPECT_EQ(late->session.State(), Status::Playing);
  ExpectSameGame(a.frames, late->frames, 100);
  ExpectSameGame(a.digests, late->digests, 3);
  ASSERT_NE(late->display.field, nullptr) << "the joiner shows the field once caught up";
  EXPECT_TRUE(running) << "it joined in the middle of the round";
  EXPECT_EQ(late->display.panel2, false);
  // The catch-up itself showed nothing: the first frame shown is the present one.
  EXPECT_LT(late->display.presented, int(late->frames.size()));
}

TEST(Session, HeldKeysCountWhileAnyPeerHoldsThemAndALeaveReleasesThem) {
  Net net;
  Peer& a = net.Connect(0, true);
  Peer& b = net.Connect(20, false, 15, 15);
  net.world.At(100, [&] { a.session.KeyDown(VK_F4); });
  net.world.At(110, [&] { a.session.KeyDown('1'); });
  net.world.At(120, [&] { b.session.KeyDown(VK_CONTROL); });
  net.world.At(130, [&] { a.session.KeyDown(VK_SPACE); });
  // Both hold player 1's left key; a lets go, b still holds it.
  net.world.At(1500, [&] { a.session.KeyDown('1'); });
  net.world.At(1510, [&] { b.session.KeyDown('1'); });
  net.world.At(1700, [&] { a.session.KeyUp('1'); });
  net.world.RunUntil(2000);
  const TPlayer& p1 = a.session.RoomGame()->Players[1];
  EXPECT_EQ(p1.Turn, -1) << "b still holds the key";
  // b's connection is dropped while holding it: released for everyone at the same moment. The
  // room has logged b's Leave, so b cannot come back.
  net.world.At(2000, [&] { net.Drop(b); });
  net.world.RunUntil(2500);
  EXPECT_EQ(p1.Turn, 0);
  EXPECT_EQ(b.reconnects.size(), 1u);
  EXPECT_EQ(b.session.State(), Status::Gone);
  EXPECT_EQ(StatusText(Status::Gone), b.display.status);
  EXPECT_EQ(a.session.State(), Status::Playing);
}

// The server knows a peer's game goes on by its digests: one for every second of room time, in
// a menu where nothing happens as in a round, and from a joiner as soon as it has played the log
// to within 20 s of the room.
TEST(Session, DigestsComeEverySecondInTheMenuAndFromAJoiner) {
  Net net;
  Peer& a = net.Connect(0, true);
  Peer& b = net.Connect(40'000, false);
  net.world.RunUntil(60'000);
  const auto every = [](uint64_t from, uint64_t to) {
    std::vector<uint64_t> times;
    for (uint64_t t = from; t <= to; t += 1000) times.push_back(t);
    return times;
  };
  ASSERT_GE(a.digested.size(), 59u);
  EXPECT_EQ(a.digested, every(1000, a.digested.back()));
  ASSERT_FALSE(b.digested.empty());
  EXPECT_EQ(b.digested, every(20'000, b.digested.back())) << "the joiner's first is from 20 s back";
  EXPECT_GE(b.digested.back(), 58'000u);
}

// Auto-repeat presses a held key again and again: the room hears a press of what this peer holds
// only where it changes something (the round's first turn of a key held since the menu, fire),
// and a release only of what it holds; a Deactivate lets go of everything.
TEST(Session, RepeatsThatChangeNothingAreNotSent) {
  Net net;
  Peer& a = net.Connect(0, true);
  Peer& b = net.Connect(20, false);
  StartGame(net, a, b, 100);  // a pressed '1', player 1's left, to join it in the menu
  const auto running = [](const Peer& p) {
    const Game* g = p.session.RoomGame();
    return g && g->Timer1->Enabled() && !CountdownWaits(*g);
  };
  for (double t = 200; t < 10'000 && !running(a); t += 24) net.world.RunUntil(t);
  ASSERT_TRUE(running(a)) << "no round under way";
  struct Case {
    const char* what;
    std::function<void()> press;
    wire::Input kind;
    uint8_t arg;
    int times, sent;
  };
  using wire::Input;
  const uint8_t left = uint8_t(MouseButton::Left);
  const Case cases[] = {
      {"a turn held since the menu", [&] { a.session.KeyDown('1'); }, Input::KeyDown, '1', 10, 1},
      {"the same key let go", [&] { a.session.KeyUp('1'); }, Input::KeyUp, '1', 2, 1},
      {"fire", [&] { a.session.KeyDown('2'); }, Input::KeyDown, '2', 5, 5},
      {"the mouse's turn", [&] { a.session.MouseDown(MouseButton::Left); }, Input::MouseDown, left,
       5, 1},
      {"the mouse's button let go", [&] { a.session.MouseUp(MouseButton::Left); }, Input::MouseUp,
       left, 2, 1},
      {"released by a Deactivate", [&] { a.session.Deactivated(); }, Input::Deactivate, 0, 1, 1},
      {"fire, let go after the Deactivate", [&] { a.session.KeyUp('2'); }, Input::KeyUp, '2', 1, 0},
  };
  for (const Case& c : cases) {
    const auto count = [&] {
      return std::count_if(a.inputs.begin(), a.inputs.end(), [&](const wire::InputMessage& m) {
        return m.kind == c.kind && m.arg == c.arg;
      });
    };
    const auto before = count();
    const double from = net.world.now;
    // As a keyboard repeats: 33 ms apart.
    for (int i = 0; i < c.times; ++i) net.world.At(from + 33 * i, c.press);
    net.world.RunUntil(from + 33 * c.times + 50);
    EXPECT_EQ(count() - before, c.sent) << c.what;
    if (c.arg == '1' && c.kind == Input::KeyDown) {
      EXPECT_EQ(b.session.RoomGame()->Players[1].Turn, -1) << "the repeat did not turn player 1";
    }
  }
  EXPECT_TRUE(running(a)) << "the round ended before the last case";
}

// A connection lost without the server noticing: the peer tries again with growing waits, comes
// back as itself without a Join, lets go of what it held, skips the history it already played
// and plays on in step with the room. A Moved sends it back at once.
TEST(Session, ALostConnectionComesBackAsTheSamePeer) {
  Net net;
  Peer& a = net.Connect(0, true);
  Peer& b = net.Connect(20, false, 15, 15);
  StartGame(net, a, b, 100);
  net.world.At(1500, [&] { b.session.KeyDown(VK_CONTROL); });  // held across the loss
  net.world.At(2000, [&] {
    b.reachable = false;
    net.Cut(b);
  });
  net.world.At(5000, [&] { b.reachable = true; });
  // Between the new connection's opening and its welcome: not for the room.
  net.world.At(5830, [&] { b.session.KeyDown(VK_MENU); });
  net.world.RunUntil(4000);
  EXPECT_EQ(b.session.State(), Status::Reconnecting);
  EXPECT_EQ(b.display.status, StatusText(Status::Reconnecting));
  EXPECT_FALSE(b.session.RoomGame()->Released);
  net.world.RunUntil(9000);

  // Lost at 2015; each failed try ends 15 ms after it starts, then waits 250, 500, 1000, 2000.
  ASSERT_EQ(b.reconnects.size(), 4u);
  double wait = 250, last = 2015;
  for (double at : b.reconnects) {
    EXPECT_NEAR(at - last, wait, 1) << "a try at " << at;
    last = at + 15;
    wait *= 2;
  }
  EXPECT_EQ(b.session.State(), Status::Playing);
  EXPECT_EQ(b.display.status, "");
  EXPECT_EQ(net.Logged(2, wire::Input::Join), 1);
  EXPECT_EQ(net.Logged(2, wire::Input::Leave), 0);
  EXPECT_EQ(net.Logged(2, wire::Input::Deactivate), 1) << "what b held is let go";
  EXPECT_EQ(net.Logged(2, wire::Input::KeyDown), 3) << "a key pressed while away reached the room";

  net.world.At(9000, [&] { net.Move(b); });
  net.world.RunUntil(12000);
  ASSERT_EQ(b.reconnects.size(), 5u);
  EXPECT_NEAR(b.reconnects.back(), 9015, 1) << "a Moved comes back at once";
  EXPECT_EQ(b.session.State(), Status::Playing);
  EXPECT_EQ(net.Logged(2, wire::Input::Join), 1);
  EXPECT_EQ(net.Logged(2, wire::Input::Deactivate), 2);
  ExpectSameGame(a.frames, b.frames, 100);
  ExpectSameGame(a.digests, b.digests, 10);
  EXPECT_TRUE(net.disagreements.empty());

  // Gone for good: it tries on, at most 4 s apart, and gives up 30 s after the loss.
  net.world.At(12000, [&] {
    b.reachable = false;
    net.Cut(b);
  });
  net.world.RunUntil(50000);
  EXPECT_EQ(b.session.State(), Status::Lost);
  EXPECT_EQ(b.display.status, StatusText(Status::Lost));
  const std::vector<double> tries(b.reconnects.begin() + 5, b.reconnects.end());
  ASSERT_GE(tries.size(), 8u);
  EXPECT_LE(tries.size(), 14u);
  for (size_t i = 1; i < tries.size(); ++i) EXPECT_LE(tries[i] - tries[i - 1], 4000 + 15 + 1);
  EXPECT_LT(tries.back(), 12015 + 30000);
}

// A page frozen while its connection was lost: woken, it tries again at once, and the time it
// was frozen is not counted against its tries.
TEST(Session, AWokenPageTriesAtOnceAndCountsNoFrozenTime) {
  Net net;
  Peer& a = net.Connect(0, true);
  Peer& b = net.Connect(20, false, 15, 15);
  StartGame(net, a, b, 100);
  net.world.At(2000, [&] {
    b.reachable = false;
    net.Cut(b);
  });
  net.world.At(31000, [&] {
    b.session.Woke();
    b.Wake();  // as the page runs the session after each of its messages
  });
  net.world.RunUntil(45000);
  ASSERT_FALSE(b.reconnects.empty());
  EXPECT_NEAR(
      *std::find_if(b.reconnects.begin(), b.reconnects.end(), [](double t) { return t >= 31000; }),
      31000, 1)
      << "woken, it tries at once";
  EXPECT_EQ(b.session.State(), Status::Reconnecting) << "30 s from the loss, not from the wake";
  net.world.At(46000, [&] { b.reachable = true; });
  net.world.RunUntil(52000);
  EXPECT_EQ(b.session.State(), Status::Playing);
  EXPECT_EQ(net.Logged(2, wire::Input::Join), 1);
  // Once it has left, a wake brings nothing back.
  net.world.At(52000, [&] { b.session.Leave(); });
  net.world.At(52100, [&] {
    b.session.Woke();
    b.Wake();
  });
  const size_t tries = b.reconnects.size();
  net.world.RunUntil(53000);
  EXPECT_EQ(b.reconnects.size(), tries);
  EXPECT_EQ(b.session.State(), Status::Left);
}

// Away, the room closed: the player is told so, not that there is no such room.
TEST(Session, AResumeToARoomThatClosedSaysSo) {
  Net net;
  Peer& a = net.Connect(0, true);
  Peer& b = net.Connect(20, false, 15, 15);
  StartGame(net, a, b, 100);
  net.world.At(2000, [&] {
    b.reachable = false;
    net.Cut(b);
    net.CloseRoom();
  });
  net.world.At(3000, [&] { b.reachable = true; });
  net.world.RunUntil(8000);
  EXPECT_EQ(b.session.State(), Status::RoomClosed);
  EXPECT_EQ(b.display.status, "A szoba bezárult.");
}

// A page opened again in the same browser comes back by its seat as the peer it was, while that
// peer is away; a page whose seat another page plays joins as a new peer; every ticket is kept.
TEST(Session, ASeatComesBackAsItsPeerOnlyWhileThatPeerIsAway) {
  Net net;
  Peer& a = net.Connect(0, true);
  Peer& b = net.Connect(20, false, 15, 15);
  StartGame(net, a, b, 100);
  net.world.RunUntil(1000);
  ASSERT_TRUE(net.jar.contains("ABCDEF"));
  EXPECT_EQ(net.jar["ABCDEF"].first, 2u);
  net.world.At(1000, [&] {
    b.session.Leave();
    net.PutAway(b);
  });
  Peer& again = net.Connect(1500, false, 15, 15);
  again.session.JoinSeatFirst("ABCDEF");
  net.world.RunUntil(3000);
  EXPECT_EQ(again.session.State(), Status::Playing);
  EXPECT_EQ(net.Logged(2, wire::Input::Join), 1) << "back as peer 2, with no Join";
  EXPECT_EQ(net.Logged(3, wire::Input::Join), 0);
  EXPECT_TRUE(again.reconnects.empty());
  // Its place is played: a third page of the browser joins anew.
  Peer& third = net.Connect(3000, false, 15, 15);
  third.session.JoinSeatFirst("ABCDEF");
  net.world.RunUntil(5000);
  EXPECT_EQ(third.session.State(), Status::Playing);
  EXPECT_EQ(third.reconnects.size(), 1u) << "refused its seat, it joined as a new peer";
  EXPECT_EQ(net.Logged(3, wire::Input::Join), 1);
  EXPECT_EQ(again.session.State(), Status::Playing);
  ExpectSameGame(a.frames, third.frames, 10);
}

TEST(Session, EscInTheMenuTakesOnlyItsPeerOut) {
  Net net;
  Peer& a = net.Connect(0, true);
  Peer& b = net.Connect(20, false);
  net.world.At(100, [&] { a.session.KeyDown('1'); });
  net.world.At(110, [&] { b.session.KeyDown(VK_CONTROL); });
  net.world.At(120, [&] { b.session.MouseDown(MouseButton::Left); });  // the mouse player
  net.world.At(300, [&] { b.session.KeyDown(VK_ESCAPE); });
  net.world.RunUntil(600);
  EXPECT_EQ(b.session.State(), Status::Left);
  EXPECT_EQ(a.session.State(), Status::Playing);
  EXPECT_TRUE(a.display.panel2) << "the menu stays for everybody else";
  EXPECT_TRUE(a.display.active[1] && a.display.active[2] && a.display.active[7]);
  // b is gone: its keys no longer act, and a plays on.
  net.world.At(700, [&] { b.session.KeyDown('4'); });
  net.world.At(710, [&] { a.session.KeyDown(VK_SPACE); });
  net.world.RunUntil(2500);
  EXPECT_FALSE(a.display.active[3]);
  EXPECT_TRUE(a.session.RoomGame()->Timer1->Enabled());
}

TEST(Session, RulesBoxOpensForAllAndAnyPeerClosesIt) {
  Net net;
  Peer& a = net.Connect(0, true);
  Peer& b = net.Connect(20, false, 20, 20);
  StartGame(net, a, b, 100, VK_F4);
  net.world.At(1500, [&] { a.session.KeyDown('1'); });  // player 1 turns
  net.world.At(1600, [&] { a.session.KeyDown(VK_F10); });
  // The box holds both games inside their handlers, so what happens later is scripted now.
  struct {
    bool rules = false, timer = true;
    int turn = -1, angle = 0;
  } open;
  net.world.At(1800, [&] {
    const Game& g = *a.session.RoomGame();
    open = {a.display.rules && b.display.rules, g.Timer1->Enabled(), g.Players[1].Turn,
            g.Players[1].Angle};
  });
  // Keys under the box do nothing; b closes it.
  net.world.At(1850, [&] { a.session.KeyDown(VK_ESCAPE); });
  net.world.At(1900, [&] { b.session.RulesClosed(); });
  net.world.RunUntil(2300);

  EXPECT_TRUE(open.rules);
  EXPECT_FALSE(open.timer);
  EXPECT_EQ(open.turn, 0) << "the box takes the keyboards";
  const Game& g = *a.session.RoomGame();
  EXPECT_FALSE(a.display.rules || b.display.rules);
  EXPECT_TRUE(g.Timer1->Enabled()) << "Esc under the box did not stop the game";
  EXPECT_EQ(g.Players[1].Angle, open.angle) << "the held key counts as released";
  ExpectSameGame(a.frames, b.frames, 50);
}

TEST(Session, ServerLostInTheCountdownEndsCleanly) {
  Net net;
  Peer& a = net.Connect(0, true);
  Peer& b = net.Connect(20, false);
  StartGame(net, a, b, 100);
  net.world.At(400, [&] { net.Crash(); });  // inside the countdown
  // Both try to come back, and give up 30 s after the loss.
  net.world.RunUntil(40000);
  for (Peer* p : {&a, &b}) {
    EXPECT_EQ(p->session.State(), Status::Lost);
    EXPECT_FALSE(p->session.Running());
    EXPECT_TRUE(p->session.RoomGame()->Released);
  }
}

TEST(Session, RefusalsSayWhy) {
  const std::pair<wire::Refusal, Status> cases[] = {
      {wire::Refusal::Version, Status::Version},
      {wire::Refusal::Tables, Status::Tables},
      {wire::Refusal::NoRoom, Status::NoRoom},
      {wire::Refusal::RoomFull, Status::RoomFull},
      {wire::Refusal::ServerFull, Status::ServerFull},
      {wire::Refusal::Disagree, Status::Disagree},
      {wire::Refusal::Flood, Status::Refused},
      {wire::Refusal::Closing, Status::Closing},
      {wire::Refusal::Differs, Status::Differs},
      {wire::Refusal::OverMemory, Status::OverMemory},
      {wire::Refusal::Gone, Status::Gone},
      {wire::Refusal::Moved, Status::Refused},  // nothing to come back to before a welcome
  };
  for (auto [refusal, status] : cases) {
    Net net;
    Peer& p = net.Connect(0, false);
    p.session.Received(wire::Encode(wire::Refuse{refusal}));
    EXPECT_EQ(p.session.State(), status) << int(refusal);
    EXPECT_EQ(p.display.status, StatusText(status));
    EXPECT_FALSE(p.display.status.empty());
  }
  // The refusals that say how long to wait show it.
  for (const wire::Refuse refuse : {wire::Refuse{wire::Refusal::TooManyGuesses, 40},
                                    wire::Refuse{wire::Refusal::TooManyRooms, 40}}) {
    Net net;
    Peer& p = net.Connect(0, false);
    p.session.Received(wire::Encode(refuse));
    EXPECT_NE(p.display.status.find("40 másodperc"), std::string::npos) << p.display.status;
    EXPECT_EQ(p.session.EndText(), p.display.status);
  }
  {
    Net net;
    Peer& p = net.Connect(0, false);
    p.session.Received(wire::Encode(wire::Refuse{wire::Refusal::TooManyRooms, 0}));
    EXPECT_EQ(p.session.State(), Status::TooManyRooms);
    EXPECT_EQ(p.display.status.find("másodperc"), std::string::npos) << p.display.status;
  }
  // Garbage from the server before a welcome: another version speaks.
  Net net;
  Peer& p = net.Connect(0, false);
  p.session.Received(Bytes{0x81, 1, 2});
  EXPECT_EQ(p.session.State(), Status::Version);
  // A connection that never opened.
  Peer& q = net.Connect(20, false);
  q.session.Closed();
  EXPECT_EQ(q.session.State(), Status::Unreachable);
  // One that opened, to a server that never says a word.
  Peer& r = net.Connect(30, false);
  r.connected = false;  // what it sends goes nowhere
  net.world.RunUntil(11000);
  EXPECT_EQ(r.session.State(), Status::Unreachable);
}

}  // namespace
// Every line a player may be shown, as the game says it.
TEST(Session, EveryStatusSaysItsLine) {
  struct Case {
    Status status;
    uint32_t waitS;
    const char* line;
  };
  for (const Case& c : {
           Case{Status::Connecting, 0, "Kapcsolódás a szerverhez..."},
           Case{Status::Joining, 0, "Belépés a szobába..."},
           Case{Status::Playing, 0, ""},
           Case{Status::Left, 0, ""},
           Case{Status::Reconnecting, 0, "Megszakadt a kapcsolat, újracsatlakozás..."},
           Case{Status::Gone, 0, "Nem sikerült visszatérni a szobába."},
           Case{Status::Unreachable, 0, "A szerver nem érhető el."},
           Case{Status::Lost, 0, "Megszakadt a kapcsolat a szerverrel."},
           Case{Status::NoRoom, 0, "Nincs ilyen szoba."},
           Case{Status::RoomFull, 0, "A szoba megtelt."},
           Case{Status::ServerFull, 0, "A szerver megtelt, próbálja később."},
           Case{Status::Version, 0, "A szerver a játék másik változatát futtatja."},
           Case{Status::Tables, 0, "Ez a gép másként számol, mint a többi: nem léphet be."},
           Case{Status::Disagree, 0,
                "Eltérés: a gépek nem ugyanazt a játékot látják. A szoba bezárult."},
           Case{Status::Refused, 0, "A szerver bontotta a kapcsolatot."},
           Case{Status::Closing, 0, "A szerver leállt."},
           Case{Status::LogFull, 0, "A szoba betelt, a játék véget ért."},
           Case{Status::TooManyRooms, 0,
                "Erről a címről túl sok szoba van nyitva; próbálja újra, ha valamelyik "
                "bezárult."},
           Case{Status::TooManyRooms, 30,
                "Erről a címről most nem nyitható több szoba; próbálja újra 30 másodperc "
                "múlva."},
           Case{Status::TooManyGuesses, 0,
                "Túl sok hibás szobakód erről a címről; próbálja újra 0 másodperc múlva."},
           Case{Status::TooManyGuesses, 640,
                "Túl sok hibás szobakód erről a címről; próbálja újra 640 másodperc múlva."},
           Case{Status::Differs, 0,
                "Ez a gép nem ugyanazt a játékot látja, mint a szoba többi gépe: kilépett a "
                "szobából."},
           Case{Status::OverMemory, 0,
                "A szoba túl sok memóriát foglalt a szerveren, a játék véget ért."},
           Case{Status::Untrusted, 0, "A szerver tanúsítványa nem megbízható."},
       }) {
    EXPECT_EQ(StatusText(c.status, c.waitS), c.line) << int(c.status) << " wait " << c.waitS;
  }
}

}  // namespace tekervo
