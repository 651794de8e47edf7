// The main tick: gaps, turning, moving, wrapping, collisions, deaths and scoring.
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
  // Cleared before the loop below, so the dead player is neither paid nor counted as alive.
  dead.InRound = false;
  dead.MarkX = x - 25;
  dead.MarkY = y - 24;
  dead.MarkFrames = kMarkFrames;

  // At most one bonus per death: the first survivor in player order whose bullet is near enough
  // takes it.
  bool bonusOpen = true;
  int alive = 0;
  int best = 0;
  for (int q = 1; q <= kPlayers; ++q) {
    TPlayer& p = g.Players[q];
    if (p.InRound) {
      if (bonusOpen && p.HasBullet) {
        const double dx = p.Bullet->X - dead.X, dy = p.Bullet->Y - dead.Y;
        if (dx * dx + dy * dy < kBonusDistanceSquared) {
          // Not shown here: the AddScore below displays the total with the bonus in it.
          p.Score = uint8_t(std::min(255, p.Score + kBonusPoints));
          bonusOpen = false;
        }
      }
      AddScore(g, q, kSurvivorPoints);
      ++alive;
    }
    // Outside the InRound test, so a player who is already dead can still hold the best score.
    best = std::max(best, int(p.Score));
  }
  // With one survivor the round ends at once, and the caller moves nobody else in this tick.
  if (alive > 1) return false;

  g.Timer1->SetEnabled(false);
  if (best < (g.ActivePlayerCount - 1) * kTargetPerOpponent)
    g.host.SetNewRaceLabelVisible(true);
  else
    PanelLabelHideAll(g);
  PaintBoxRajzol(g);
  return true;
}

}  // namespace

void Timer1Timer(Game& g) {
  int phase = g.Timer1->Tag + 1;
  if (phase == kPhaseCycle) phase = 0;
  g.Timer1->Tag = phase;

  const TGameMode& mode = g.CurrentMode;
  for (int i = 1; i <= kPlayers; ++i) {
    TPlayer& p = g.Players[i];
    if (!p.InRound) continue;
    if (g.Computer[i]) ComputerMove(g, i);
    // Must run before the move: p.X and p.Y still give the square drawn last tick, and erasing it
    // leaves the gap.
    if (phase >= mode.GapStart) DrawSquare(g, RoundPos(p.X), RoundPos(p.Y), g.HeadEraser);

    p.Angle -= kTurnStep * p.Turn;
    // Keeps Angle within 0 to 359, the index range of the tables: -4 becomes 356.
    if (p.Angle < 0) p.Angle += 360;
    if (p.Angle >= 360) p.Angle -= 360;
    p.X += kHeadStep * g.CosTable[p.Angle];
    p.Y -= kHeadStep * g.SinTable[p.Angle];
    if (!mode.Walls) {
      // On a field 1366 wide, 1367 becomes 1 and -1 becomes 1365.
      if (p.X >= g.FieldWidth) p.X -= g.FieldWidth;
      if (p.X <= 0) p.X += g.FieldWidth;
      if (p.Y >= g.FieldHeight) p.Y -= g.FieldHeight;
      if (p.Y <= 0) p.Y += g.FieldHeight;
    }

    const int x = RoundPos(p.X), y = RoundPos(p.Y);
    const ProbeCounts c = SzineketSzamol(g, uint16_t(x), uint16_t(y), i);
    const bool outside =
        mode.Walls && (x <= 0 || y <= 0 || x >= g.FieldWidth - 4 || y >= g.FieldHeight - 4);
    // When the round goes on after a death, control falls through and the dead player's last head
    // is still drawn.
    if ((c.Other > 0 || c.Own > 9 || outside) && Die(g, i, x, y)) return;

    DrawSquare(g, x, y, p.HeadBitmap);
    // Kept only when the field is not cleared between rounds: UresImage recolours the old trails
    // from these points.
    if (!mode.ClearField) g.TrailPoints.push_back({x, y});
  }
  PaintBoxRajzol(g);
}

}  // namespace tekervo
