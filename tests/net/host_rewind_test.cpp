// The room's host going back: a room's log played straight, and played again with every event
// handed late by 0 to 30 ticks, each going back and forward again, leave the same digests,
// controls, owners and peers at every frame as it was last played, the same at every point where
// all the log so far was handed, and after each catch-up a screen composed from the frames'
// changed places that is the field composed afresh.
#include <gtest/gtest.h>

#include <map>

#include "internal.h"
#include "lockstep_host.h"
#include "rewind.h"
#include "sim_host.h"

namespace tekervo {
namespace {

using wire::Event;
using wire::Input;

uint64_t Mix(uint64_t a, uint64_t b) {
  uint64_t z = a * 0x9e3779b97f4a7c15ULL + b + 0x632be59bd9b4e019ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The room's view: the controls as it was told them, and the screen from the frames it was given.
struct Eye : RoomConnection, RoomView {
  double NowMs() override { return 0; }
  void Send(std::span<const uint8_t>) override {}
  void Pump(double) override {}
  void Reconnect() override {}
  void ShowField(const Game* g) override {
    game = g;
    back = Bitmap32(g->FieldBitmap.Width, g->FieldBitmap.Height);
    ComposeFrame(*g, g->FieldBitmap.Bounds(), back, 0, 0);
  }
  void Present(const std::vector<Rect>& changed) override {
    for (const Rect& r : changed) ComposeFrame(*game, r, back, r.Left, r.Top);
  }
  void ShowStatus(const std::string&) override {}
  void ShowInvite(const std::string&, size_t) override {}
  void ShowMenu(bool on) override { seen.menu = on; }
  void ShowNewRoundPrompt(bool on) override { seen.newRoundPrompt = on; }
  void ShowMode(int mode) override { seen.mode = mode; }
  void ShowJoined(int i, const ShownRow& row) override { seen.rows[size_t(i)] = row; }
  void ShowWhoPlays(int i, const ShownRow& row) override { seen.rows[size_t(i)] = row; }
  void ShowInGame(int i, const ShownRow& row) override { seen.rows[size_t(i)] = row; }
  void ShowScore(int i, const ShownRow& row) override { seen.rows[size_t(i)] = row; }
  void OpenRules() override {
    EXPECT_FALSE(seen.rulesOpen) << "the rules box opened twice";
    seen.rulesOpen = true;
  }
  void CloseRules() override { seen.rulesOpen = false; }
  void ShowOwners(const RowOwners& o) override { owners = o.owner; }

  const Game* game = nullptr;
  Bitmap32 back;
  Shown seen;
  std::array<uint32_t, kPlayers + 1> owners{};
};

// Peer 1 is the keyboard, 2 and 3 phones, 4 a keyboard that comes and goes. Keys of every row,
// Space, the modes, the rules box, Esc; phones' claims, releases, steering and Back; the mouse.
std::vector<Event> RoomLog(uint64_t seed, int ticks) {
  static constexpr int kRowKeys[] = {'1',          'Q', '2',     VK_CONTROL, VK_MENU,
                                     'X',          '4', '5',     'R',        'M',
                                     VK_OEM_COMMA, 'K', VK_LEFT, VK_DOWN,    VK_UP};
  std::vector<Event> log;
  for (uint32_t p = 1; p <= 4; ++p) log.push_back({1, p, Input::Join, 0});
  bool away = false;
  for (int k = 1; k < ticks; ++k) {
    const uint64_t r = Mix(seed, uint64_t(k));
    const uint64_t t = uint64_t(k) * kTickMs + r % kTickMs;
    const auto key = [&](uint32_t peer, int what, bool down) {
      log.push_back({t, peer, down ? Input::KeyDown : Input::KeyUp, uint8_t(what)});
    };
    const int pick = int((r >> 8) % 1000), row = 1 + int((r >> 20) % kPlayers);
    const uint32_t phone = 2 + uint32_t((r >> 24) & 1);
    if (pick < 120)
      key(1, kRowKeys[(r >> 28) % 15], true);
    else if (pick < 240)
      key(1, kRowKeys[(r >> 28) % 15], false);
    else if (pick < 270)
      key(1 + 3 * ((r >> 32) & 1), VK_SPACE, (r >> 33) & 1);
    else if (pick < 276)
      key(1, VK_F1 + int((r >> 32) % 4), true);
    else if (pick < 279)
      key(1, VK_F10, true);
    else if (pick < 300)
      log.push_back({t, 1, Input::RulesClose, 0});
    else if (pick < 303 && !away)
      key(4, VK_ESCAPE, true);
    else if (pick < 340)
      log.push_back({t, phone, Input::Claim, uint8_t(row)});
    else if (pick < 355)
      log.push_back({t, phone, Input::Release, uint8_t(row)});
    else if (pick < 440)
      log.push_back(
          {t, phone, Input::Steer, wire::SteerArg(row, int((r >> 32) % 3), ((r >> 34) & 3) != 0)});
    else if (pick < 443)
      log.push_back({t, phone, Input::Back, uint8_t(row)});
    else if (pick < 480)
      log.push_back(
          {t, 1, (r >> 32) & 1 ? Input::MouseDown : Input::MouseUp, uint8_t((r >> 33) % 3)});
    else if (pick < 485)
      log.push_back({t, 1 + 3 * uint32_t((r >> 32) & 1), Input::Deactivate, 0});
    else if (pick < 490) {
      log.push_back({t, 4, away ? Input::Join : Input::Leave, 0});
      away = !away;
    }
    if (k == ticks * 4 / 5) log.push_back({t + 1, 3, Input::Leave, 0});  // a phone for good
  }
  return log;
}

// What one tick leaves.
struct Seen {
  uint64_t digest;
  Shown shown, told;
  std::array<uint32_t, kPlayers + 1> owners, toldOwners;
  size_t peers;
  bool operator==(const Seen&) const = default;
};

struct Room {
  explicit Room(uint64_t seed) : host(session, uint32_t(seed)) {
    host.Start(640, 480, TestSkull());
    host.Mirror();
    session.onDigest = [this](uint64_t at, uint64_t value) { digests[at] = value; };
    session.onFrame = [this](uint64_t at, uint64_t) { frames.insert_or_assign(at, Look()); };
  }
  // Play through the tick ending at room time `limit`, as the session does.
  void PlayTo(uint64_t limit) {
    while (host.StepOnce(limit)) {
    }
    host.SettleAt(limit);
  }
  Seen Look() const {
    std::array<uint32_t, kPlayers + 1> owners{};
    for (int i = 1; i <= kPlayers; ++i) owners[size_t(i)] = host.Owner(i);
    return {host.GameDigest(), host.shown(), eye.seen, owners, eye.owners, host.Peers()};
  }
  Eye eye;
  Session session{eye, eye, TestSkull()};
  LockstepHost host;
  // By room time, the last of each played.
  std::map<uint64_t, uint64_t> digests;
  std::map<uint64_t, Seen> frames;
};

testing::AssertionResult FrameIsFresh(Room& room) {
  const Game& g = room.host.game;
  Bitmap32& back = room.eye.back;
  for (const Rect& r : g.FieldDirty.Rects()) ComposeFrame(g, r, back, r.Left, r.Top);
  Bitmap32 fresh(back.Width, back.Height);
  ComposeFrame(g, g.FieldBitmap.Bounds(), fresh, 0, 0);
  for (int y = 0; y < back.Height; ++y)
    for (int x = 0; x < back.Width; ++x)
      if (back.At(x, y) != fresh.At(x, y))
        return testing::AssertionFailure()
               << "pixel (" << x << ", " << y << ") is " << std::hex << back.At(x, y)
               << " on screen, " << fresh.At(x, y) << " composed afresh";
  return testing::AssertionSuccess();
}

// What the straight play went through, so that the test is known to cover it.
struct Coverage {
  std::array<int, 5> roundsInMode{};
  int rules = 0, bulletsAcrossEnd = 0, computerRows = 0, owned = 0, peerAway = 0;
};

void PlayStraight(Room& room, const std::vector<Event>& log, int ticks, std::vector<Seen>& seen,
                  Coverage& cov) {
  for (const Event& e : log) room.host.Append(e);
  for (int k = 1; k <= ticks; ++k) {
    const Game& g = room.host.game;
    const bool on = g.Timer1->Enabled(), rules = g.RulesOpen;
    room.PlayTo(uint64_t(k) * kTickMs);
    seen.push_back(room.Look());
    const Shown& s = room.host.shown();
    if (on && !g.Timer1->Enabled() && !g.RulesOpen) {
      ++cov.roundsInMode[size_t(s.mode)];
      for (int i = 1; i <= kPlayers; ++i) cov.bulletsAcrossEnd += g.Players[i].HasBullet;
    }
    cov.rules += !rules && g.RulesOpen;
    for (int i = 1; i <= kPlayers; ++i) {
      cov.computerRows += !s.menu && s.rows[size_t(i)].computer && s.rows[size_t(i)].joined;
      cov.owned += room.host.Owner(i) != 0;
    }
    cov.peerAway += room.host.Peers() == 2;
  }
}

// Every kWhole ticks the whole log so far has been handed.
constexpr int kWhole = 40;

// Each event is handed at the start of a tick 0 to 30 ticks after the one that plays it, those of
// one time in the log's order, and by the next multiple of kWhole.
std::multimap<int, Event> Handed(uint64_t seed, const std::vector<Event>& log) {
  std::multimap<int, Event> byTick;
  std::map<uint64_t, int> lastOfTime;
  for (size_t i = 0; i < log.size(); ++i) {
    const Event& e = log[i];
    const int own = int((e.time + kTickMs - 1) / kTickMs);
    int tick = own + int(Mix(seed ^ 0x1a7e, i) % (Rewind::kMaxTicks + 1));
    tick = std::min(tick, (own + kWhole - 1) / kWhole * kWhole);
    tick = std::max(tick, lastOfTime[e.time]);
    lastOfTime[e.time] = tick;
    byTick.emplace(tick, e);
  }
  return byTick;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr int kTicks = 1000, kFrameEvery = 5;
#else
constexpr int kTicks = 4000, kFrameEvery = 1;
#endif

TEST(HostRewindTest, EventsHandedLateReplayTheStraightRoom) {
  Coverage cov;
  for (uint64_t seed : {3, 5, 8, 13}) {
    const std::vector<Event> log = RoomLog(seed, kTicks);
    Room plain(seed);
    std::vector<Seen> straight;
    PlayStraight(plain, log, kTicks, straight, cov);
    Room room(seed);
    room.host.KeepHistory();
    const std::multimap<int, Event> handed = Handed(seed, log);
    auto next = handed.begin();
    for (int k = 1; k <= kTicks; ++k) {
      bool late = false;
      for (; next != handed.end() && next->first == k; ++next) {
        late |= next->second.time <= room.host.Now();
        ASSERT_TRUE(room.host.InsertLate(next->second))
            << "seed " << seed << ": an event of " << next->second.time << " handed at "
            << room.host.Now() << " (tick " << k << ") was refused";
      }
      if (late && k % kFrameEvery == 0) {
        ASSERT_TRUE(FrameIsFresh(room)) << "seed " << seed << ", catching up at tick " << k;
      }
      room.PlayTo(uint64_t(k) * kTickMs);
      if (k % kWhole == 0) {
        ASSERT_TRUE(room.Look() == straight[size_t(k - 1)])
            << "seed " << seed << ": tick " << k << ", the log so far handed, differs";
      }
    }
    EXPECT_EQ(room.digests, plain.digests) << "seed " << seed;
    // Frames of a play corrected since stay in the map; those of the room's own play must match.
    for (const auto& [at, seen] : plain.frames) {
      const auto it = room.frames.find(at);
      ASSERT_TRUE(it != room.frames.end() && it->second == seen)
          << "seed " << seed << ": the frame at " << at << " differs or is missing";
    }
  }
  // What the logs cover is checked in the normal build: the sanitizers' thinned ones cover less.
#if !defined(__SANITIZE_ADDRESS__)
  for (int mode = 1; mode <= 4; ++mode) EXPECT_GE(cov.roundsInMode[size_t(mode)], 1) << mode;
  EXPECT_GE(cov.rules, 2);
  EXPECT_GE(cov.bulletsAcrossEnd, 1);
  EXPECT_GE(cov.computerRows, 1);
  EXPECT_GE(cov.owned, 1);
  EXPECT_GE(cov.peerAway, 1);
#endif
}

// An event older than the marks kept is refused and changes nothing.
TEST(HostRewindTest, AnEventBeyondTheMarksIsRefused) {
  const std::vector<Event> log = RoomLog(21, 200);
  Room room(21), plain(21);
  room.host.KeepHistory();
  for (const Event& e : log) {
    room.host.Append(e);
    plain.host.Append(e);
  }
  room.PlayTo(200 * kTickMs);
  plain.PlayTo(200 * kTickMs);
  const Event old{2, 1, Input::KeyDown, VK_SPACE};  // long before the 30 marks kept
  EXPECT_FALSE(room.host.InsertLate(old));
  EXPECT_FALSE(plain.host.InsertLate(old)) << "a host that keeps no history goes back nowhere";
  EXPECT_TRUE(room.Look() == plain.Look());
}

}  // namespace
}  // namespace tekervo
