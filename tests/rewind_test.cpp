// Going back: a game rolled back some ticks and played forward again with the same input is the
// game played straight, tick by tick, even after a correction played other input meanwhile; and
// the frame each replay leaves to compose is the whole field composed afresh.
#include <gtest/gtest.h>

#include <string>

#include "internal.h"
#include "rewind.h"
#include "sim_host.h"

namespace tekervo {
namespace {

// Rows 1 and 3 are people, steering and firing at random; the others are computers at each level.
const std::vector<int> kLevels = {0, 2, 0, 4, 1, 3};

struct Case {
  int mode;
  uint32_t seed;
  int ticks;
};

// Every tick in the normal build; under the sanitizers every third, the replays of each depth
// still all played.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kRollEvery = 3;
#else
constexpr int kRollEvery = 1;
#endif

uint64_t Mix(uint64_t a, uint64_t b) {
  uint64_t z = a * 0x9e3779b97f4a7c15ULL + b + 0x632be59bd9b4e019ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

void JoinRows(Sim& s, int mode) {
  s.host.newRace = false;
  s.host.modeTag = mode;
  for (size_t k = 0; k < kLevels.size(); ++k) {
    s.host.active[k + 1] = true;
    SetComputer(s.game, int(k) + 1, kLevels[k]);
  }
}

// The input of tick t, at times inside it: a pure function of the seed, the tick and what the
// screen shows as it begins. Space in the menu and at the prompt, the rules box now and then,
// Esc to the menu in the middle of a game, and the people's keys.
void Inputs(Sim& s, uint64_t seed, int t) {
  Game& g = s.game;
  SimHost& h = s.host;
  const uint64_t r = Mix(seed, uint64_t(t));
  auto at = [&h, r](int k, std::function<void()> f) {
    h.At(h.Now() + int64_t((r >> (4 * k)) % kTickMs), std::move(f));
  };
  auto key = [&g](int k, bool down) {
    return [&g, k, down] { down ? FormKeyDown(g, k) : FormKeyUp(g, k); };
  };
  if (h.panel2) {
    if (t % 30 == 0) at(0, key(VK_SPACE, true));
    return;
  }
  if (h.newRace && r % 5 == 0) at(1, key(VK_SPACE, true));
  if (t % 600 == 290) at(2, key(VK_F10, true));
  if (t % 1500 == 1400)
    at(3, [&g, &h] {
      if (!h.panel2) FormKeyDown(g, VK_ESCAPE);  // Esc in the menu would close the window
    });
  for (int i : {1, 3}) {
    const TPlayer& p = g.Players[i];
    const int pick = int((r >> (20 + 8 * i)) % 24);
    if (pick == 0) at(4 + i, key(p.KeyLeft, true));
    if (pick == 1) at(4 + i, key(p.KeyRight, true));
    if (pick == 2) at(4 + i, key(p.KeyLeft, false));
    if (pick == 3) at(4 + i, key(p.KeyRight, false));
    if (pick == 4 || pick == 5) at(5 + i, key(p.KeyFire, true));
  }
}

// What one tick leaves: the field, the game's state, the trail and the controls.
struct Seen {
  uint32_t field;
  GameState state;
  std::vector<Point> trail;
  bool menu, prompt;
  std::array<int, kPlayers + 1> scores;

  explicit Seen(const Sim& s)
      : field(FieldDigest(s.game)),
        trail(s.game.TrailPoints),
        menu(s.host.panel2),
        prompt(s.host.newRace),
        scores(s.host.scoreShown) {
    SaveGame(s.game, state);
  }
  bool operator==(const Seen&) const = default;
};

// What the straight game went through, so that the test is known to cover it.
struct Coverage {
  int roundEnds = 0, bulletsAcrossEnd = 0, escapes = 0, rules = 0, quickFirings = 0;
};

std::vector<Seen> PlayStraight(const Case& c, int w, int h, Coverage& cov) {
  Sim s(w, h, c.seed);
  JoinRows(s, c.mode);
  std::vector<Seen> seen;
  seen.reserve(size_t(c.ticks));
  for (int t = 0; t < c.ticks; ++t) {
    const bool on = s.game.Timer1->Enabled(), menu = s.host.panel2;
    Inputs(s, c.seed, t);
    s.host.RunFor(kTickMs);
    seen.emplace_back(s);
    cov.escapes += t % 1500 == 1400 && !menu && s.host.panel2;
    if (on && !s.game.Timer1->Enabled() && !s.game.RulesOpen && !s.host.panel2) {
      ++cov.roundEnds;
      for (int i = 1; i <= kPlayers; ++i) cov.bulletsAcrossEnd += s.game.Players[i].HasBullet;
    }
    cov.quickFirings += s.game.QuickFirings > 0;
  }
  cov.rules = s.host.rulesShown;
  return seen;
}

// The back buffer after a replay, with the places the rollback and its frames named composed,
// against the whole field composed afresh.
testing::AssertionResult FrameIsFresh(Sim& s) {
  Bitmap32& back = s.host.backBuffer;
  std::vector<Rect> places = s.host.held;
  for (const Rect& r : s.game.FieldDirty.Rects()) places.push_back(r);  // drawn, not yet shown
  for (const Rect& r : places) ComposeFrame(s.game, r, back, r.Left, r.Top);
  Bitmap32 fresh(back.Width, back.Height);
  ComposeFrame(s.game, s.game.FieldBitmap.Bounds(), fresh, 0, 0);
  for (int y = 0; y < back.Height; ++y)
    for (int x = 0; x < back.Width; ++x)
      if (back.At(x, y) != fresh.At(x, y))
        return testing::AssertionFailure()
               << "pixel (" << x << ", " << y << ") is " << std::hex << back.At(x, y)
               << " on screen, " << fresh.At(x, y) << " composed afresh";
  return testing::AssertionSuccess();
}

class RewindTest : public testing::TestWithParam<Case> {};

TEST_P(RewindTest, EveryRollbackReplaysTheStraightGame) {
  const Case c = GetParam();
  constexpr int kW = 320, kH = 240;
  Coverage cov;
  const std::vector<Seen> straight = PlayStraight(c, kW, kH, cov);
  // Round ends with bullets in the air, the rules box, Esc and the quick rounds all played.
  EXPECT_GE(cov.roundEnds, 5);
  EXPECT_GE(cov.bulletsAcrossEnd, 1);
  EXPECT_GE(cov.escapes, 1);
  EXPECT_GE(cov.rules, 2);
  EXPECT_GE(cov.quickFirings, 1);

  Sim s(kW, kH, c.seed);
  JoinRows(s, c.mode);
  Rewind rewind(s.game);
  std::array<SimHost::Saved, Rewind::kMaxTicks> hostAt;
  auto play = [&](int t, uint64_t seed) {
    rewind.Mark();
    s.host.Save(hostAt[size_t(t) % hostAt.size()]);
    Inputs(s, seed, t);
    s.host.RunFor(kTickMs);
  };
  // Back to the start of tick `from`, its frames held until the replay is over.
  auto back = [&](int ticks, int from) {
    s.host.holdFrames = true;
    s.host.held.clear();
    // The game first: a bullet made again arms a timer, whose order the host's own then resets.
    rewind.RollBack(ticks);
    s.host.Restore(hostAt[size_t(from) % hostAt.size()]);
  };
  int fullDepth = 0;
  for (int t = 0; t < c.ticks; ++t) {
    play(t, c.seed);
    ASSERT_TRUE(Seen(s) == straight[size_t(t)]) << "tick " << t << " played straight differs";
    if (t % kRollEvery != 0) continue;
    const int roll = t / kRollEvery;
    const int ticks = std::min(1 + roll % Rewind::kMaxTicks, rewind.Depth());
    const int from = t + 1 - ticks;
    fullDepth += ticks == Rewind::kMaxTicks;
    // Every other time a correction first: other input played, and the screen shown of it.
    if (roll % 2 == 1) {
      back(ticks, from);
      for (int u = from; u <= t; ++u) play(u, ~c.seed);
      s.host.holdFrames = false;
      ASSERT_TRUE(FrameIsFresh(s)) << "after a correction of " << ticks << " ticks at " << t;
      ASSERT_GE(rewind.Depth(), ticks);
    }
    back(ticks, from);
    for (int u = from; u <= t; ++u) {
      play(u, c.seed);
      ASSERT_TRUE(Seen(s) == straight[size_t(u)])
          << "tick " << u << " replayed after going back " << ticks << " ticks from tick " << t;
    }
    s.host.holdFrames = false;
    ASSERT_TRUE(FrameIsFresh(s)) << "after going back " << ticks << " ticks from tick " << t;
  }
  EXPECT_GE(fullDepth, c.ticks / kRollEvery / Rewind::kMaxTicks / 2);
}

INSTANTIATE_TEST_SUITE_P(Modes, RewindTest,
                         testing::Values(Case{kStandard, 3, 3000}, Case{kContinuous, 5, 3000},
                                         Case{kInheriting, 7, 3000}, Case{kWallless, 11, 3000}),
                         [](const testing::TestParamInfo<Case>& info) {
                           return "Mode" + std::to_string(info.param.mode);
                         });

}  // namespace
}  // namespace tekervo
