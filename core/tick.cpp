// The main tick: gaps, turning, moving, wrapping, collisions, deaths and scoring.
#include <algorithm>

#include "internal.h"

namespace tekervo {

namespace {

void AddScore(Game& g, int i, int points) {
  TPlayer& p = g.Players[i];
  // The sum is taken as an int and capped before the cast: 250 + 10 is stored as 255, not 4.
  p.Score = uint8_t(std::min(255, p.Score + points));  // never wraps round to a low score
  g.host.ShowScore(i, p.Score);
}

// Pays the survivors; returns true when the death ended the round.
bool Die(Game& g, int i, int x, int y) {
  TPlayer& dead = g.Players[i];
  dead.InRound = false;
  dead.MarkX = x - 25;
  dead.MarkY = y - 24;
  dead.MarkFrames = kMarkFrames;

  bool bonusOpen = true;
  int alive = 0;
  for (int q = 1; q <= kPlayers; ++q) {
    TPlayer& p = g.Players[q];
    if (p.InRound) {
      if (bonusOpen && p.HasBullet) {
        const double dx = p.Bullet->X - dead.X, dy = p.Bullet->Y - dead.Y;
        if (dx * dx + dy * dy < kBonusDistanceSquared) {
          p.Score = uint8_t(std::min(255, p.Score + kBonusPoints));
          bonusOpen = false;
        }
      }
      AddScore(g, q, kSurvivorPoints);
      ++alive;
    }
  }
  if (alive > 1) return false;

  g.Timer1->SetEnabled(false);
  g.QuickFirings = 0;
  if (!GameWon(g))
    g.host.SetNewRaceLabelVisible(true);
  else
    PanelLabelHideAll(g);
  PaintBoxRajzol(g);
  return true;
}

// One tick of every head; true when a death ended the round.
bool PlayTick(Game& g) {
  int phase = g.Timer1->Tag + 1;
  if (phase == kPhaseCycle) phase = 0;
  g.Timer1->Tag = phase;

  const TGameMode& mode = g.CurrentMode;
  for (int i = 1; i <= kPlayers; ++i) {
    TPlayer& p = g.Players[i];
    if (!p.InRound) continue;
    if (g.Computer[i]) ComputerMove(g, i);
    if (phase >= mode.GapStart) DrawSquare(g, RoundPos(p.X), RoundPos(p.Y), g.HeadEraser);

    p.Angle -= kTurnStep * p.Turn;
    if (p.Angle < 0) p.Angle += 360;
    if (p.Angle >= 360) p.Angle -= 360;
    p.X += kHeadStep * g.CosTable[p.Angle];
    p.Y -= kHeadStep * g.SinTable[p.Angle];
    if (!mode.Walls) {
      if (p.X >= g.FieldWidth) p.X -= g.FieldWidth;
      if (p.X <= 0) p.X += g.FieldWidth;
      if (p.Y >= g.FieldHeight) p.Y -= g.FieldHeight;
      if (p.Y <= 0) p.Y += g.FieldHeight;
    }

    const int x = RoundPos(p.X), y = RoundPos(p.Y);
    const ProbeCounts c = SzineketSzamol(g, uint16_t(x), uint16_t(y), i);
    const bool outside =
        mode.Walls && (x <= 0 || y <= 0 || x >= g.FieldWidth - 4 || y >= g.FieldHeight - 4);
    if ((c.Other > 0 || c.Own > 9 || outside) && Die(g, i, x, y)) return true;

    DrawSquare(g, x, y, p.HeadBitmap);
    if (!mode.ClearField) g.TrailPoints.push_back({x, y});
  }
  return false;
}

// Whether no person still moves: every head left in the round is a computer's.
bool OnlyComputersMove(const Game& g) {
  bool computer = false;
  for (int i = 1; i <= kPlayers; ++i) {
    if (!g.Players[i].InRound) continue;
    if (!g.Computer[i]) return false;
    computer = true;
  }
  return computer;
}

// Ticks a quick firing plays: 8 at first, twice as many every 16 firings, as many as keep a
// firing within kQuickHeadTicks moves of a head (the computer's look ahead is most of a tick).
constexpr int kQuickFirstTicks = 8, kQuickDoublingFirings = 16, kQuickHeadTicks = 256;
int QuickTicks(const Game& g) {
  int moving = 0;
  for (int i = 1; i <= kPlayers; ++i) moving += g.Players[i].InRound;
  const int most = std::max(kQuickFirstTicks, kQuickHeadTicks / std::max(1, moving));
  const int doublings = std::min(g.QuickFirings / kQuickDoublingFirings, 8);
  return std::min(most, kQuickFirstTicks << doublings);
}

// The bullets whose timers would step next, in the order they would: by when they were fired,
// as timers of one interval armed one after another fire.
struct Flying {
  std::array<uint8_t, kPlayers> Player{};
  int Count = 0;
};
Flying FlyingBullets(const Game& g) {
  Flying f;
  for (int i = 1; i <= kPlayers; ++i) {
    const TPlayer& p = g.Players[i];
    if (p.HasBullet && p.Bullet && p.Bullet->FTimer->Enabled()) f.Player[f.Count++] = uint8_t(i);
  }
  std::sort(f.Player.begin(), f.Player.begin() + f.Count, [&g](uint8_t a, uint8_t b) {
    return g.Players[a].Bullet->Serial < g.Players[b].Bullet->Serial;
  });
  return f;
}

// Several ticks in one firing and one frame of them all. Between two ticks every bullet flying
// before the first steps once, as its own timer would have between two firings: a bullet fired
// in a tick steps first after the next one, its timer being armed after Timer1's.
void PlayQuickly(Game& g) {
  const int ticks = QuickTicks(g);
  ++g.QuickFirings;
  for (int t = 0; t < ticks; ++t) {
    const Flying flying = FlyingBullets(g);
    const bool ended = PlayTick(g);
    for (int k = 0; k < flying.Count; ++k) {
      TPlayer& p = g.Players[flying.Player[k]];
      if (p.Bullet) p.Bullet->Step();
    }
    if (ended) return;
  }
  PaintBoxRajzol(g);
}

}  // namespace

bool GameWon(const Game& g) {
  int best = 0;
  for (int i = 1; i <= kPlayers; ++i) best = std::max(best, int(g.Players[i].Score));
  return best >= (g.ActivePlayerCount - 1) * kTargetPerOpponent;
}

void Timer1Timer(Game& g) {
  if (g.QuickRounds && OnlyComputersMove(g)) return PlayQuickly(g);
  if (!PlayTick(g)) PaintBoxRajzol(g);
}

}  // namespace tekervo
