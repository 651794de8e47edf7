// Preparing a round: clearing or recolouring the field, walls, placement and the countdown.
#include <limits>

#include "internal.h"

namespace tekervo {

void UresImage(Game& g, bool Clear, bool Walls) {
  const int w = g.FieldWidth, h = g.FieldHeight;
  if (Clear) {
    FieldFill(g, -1, -1, w + 1, h + 1, clBlack);
  } else {
    for (auto it = g.TrailPoints.rbegin(); it != g.TrailPoints.rend(); ++it)
      for (int x = it->X + 3; x >= it->X; --x)
        for (int y = it->Y + 3; y >= it->Y; --y) {
          const uint8_t c = FieldRead(g, x, y);
          if (c != clBlack && c != kNoColour) FieldWrite(g, x, y, clSilver);
        }
    g.TrailPoints.clear();
  }
  if (Walls) {
    FieldFill(g, 0, 0, w, 7, clWhite);
    FieldFill(g, 0, 0, 7, h, clWhite);
    FieldFill(g, w - 7, 0, w, h, clWhite);
    FieldFill(g, 0, h - 7, w, h, clWhite);
  }
  PaintBoxRajzol(g);
}

namespace {

// A start coordinate at least 120 pixels from both borders. A side too short for that keeps
// its players in the middle half instead, so Random never gets a bound below 1.
int StartCoordinate(Game& g, int size) {
  if (size > 240) return Random(g, size - 240) + 120;
  const int margin = size / 4;
  return Random(g, std::max(1, size - 2 * margin)) + margin;
}

double DistanceSquared(const TPlayer& a, const TPlayer& b) {
  const double dx = a.X - b.X, dy = a.Y - b.Y;
  return dx * dx + dy * dy;
}

// Two players in the round closer than a fifth of the field's width (compared squared, without
// a root).
bool TooClose(const Game& g, const TPlayer& a, const TPlayer& b) {
  const double d = g.FieldWidth / 5;
  return a.InRound && b.InRound && DistanceSquared(a, b) < d * d;
}

// The smallest distance between two players in the round, squared.
double ClosestPair(const Game& g) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 1; i <= kPlayers; ++i)
    for (int j = i + 1; j <= kPlayers; ++j) {
      const TPlayer &a = g.Players[i], &b = g.Players[j];
      if (a.InRound && b.InRound) best = std::min(best, DistanceSquared(a, b));
    }
  return best;
}

void PlacePlayer(Game& g, int i) {
  TPlayer& p = g.Players[i];
  p.Angle = Random(g, 90) * 4;
  p.X = StartCoordinate(g, g.FieldWidth);
  p.Y = StartCoordinate(g, g.FieldHeight);
  p.Turn = 0;
  p.MarkFrames = 0;
}

// Draws every player in turn, giving up at the first one too close to an earlier one: each
// accepted placement is as likely as before, and most draws end after two or three players.
bool PlaceSpaced(Game& g) {
  for (int i = 1; i <= kPlayers; ++i) {
    PlacePlayer(g, i);
    for (int j = 1; j < i; ++j)
      if (TooClose(g, g.Players[i], g.Players[j])) return false;
  }
  return true;
}

// Seven players on a 2560 x 1080 screen succeed about once in 7,000 draws, so the bound is
// generous; a field without room for the spacing then gets the widest of a few more.
constexpr int kPlacementDraws = 60000;
constexpr int kFallbackDraws = 2000;

}  // namespace

bool JatekosPozicioRendben(const Game& g) {
  for (int i = 1; i <= kPlayers; ++i)
    for (int j = i + 1; j <= kPlayers; ++j)
      if (TooClose(g, g.Players[i], g.Players[j])) return false;
  return true;
}

void JatekosokatLerak(Game& g) {
  for (int attempt = 0; attempt < kPlacementDraws; ++attempt)
    if (PlaceSpaced(g)) return;  // every pair checked, as JatekosPozicioRendben does
  struct Placement {
    int32_t Angle;
    double X, Y;
  };
  std::array<Placement, kPlayers + 1> best{};
  double bestSpread = -1;
  for (int attempt = 0; attempt < kFallbackDraws; ++attempt) {
    for (int i = 1; i <= kPlayers; ++i) PlacePlayer(g, i);
    const double spread = ClosestPair(g);
    if (spread <= bestSpread) continue;
    bestSpread = spread;
    for (int i = 1; i <= kPlayers; ++i)
      best[i] = {g.Players[i].Angle, g.Players[i].X, g.Players[i].Y};
  }
  for (int i = 1; i <= kPlayers; ++i) {
    g.Players[i].Angle = best[i].Angle;
    g.Players[i].X = best[i].X;
    g.Players[i].Y = best[i].Y;
  }
}

void UjMenet(Game& g) {
  for (int i = 1; i <= kPlayers; ++i)
    if (g.Players[i].HasBullet) DestroyBullet(g, i);
  const uint32_t serial = ++g.CountdownSerial;

  auto ring = [&g](int i, int r, uint8_t colour, int width) {
    const TPlayer& p = g.Players[i];
    FieldEllipse(g, RoundPos(p.X - r), RoundPos(p.Y - r), RoundPos(p.X + r), RoundPos(p.Y + r),
                 colour, width, std::nullopt);
  };
  for (int r = 80; r >= 2; --r) {
    for (int i = 1; i <= kPlayers; ++i)
      if (g.Players[i].InRound) ring(i, r, PlayerColour(i), 2);
    PaintBoxRajzol(g);
    g.host.ProcessMessages();
    // A close or a newer countdown started meanwhile ends this one without a trace.
    if (g.host.Closing() || g.Released || serial != g.CountdownSerial) return;
    g.host.Wait(11);
    for (int i = 1; i <= kPlayers; ++i) {
      if (g.Players[i].InRound) ring(i, r, clBlack, 4);
      if (g.host.Panel2Visible()) return;
    }
  }
  g.TrailPoints.clear();
  g.Timer1->Tag = 0;
  g.Timer1->SetEnabled(true);
}

void PanelLabelHideAll(Game& g) {
  for (int i = 1; i <= kPlayers; ++i) g.host.SetActiveLabelVisible(i, false);
  g.host.SetNewRaceLabelVisible(false);
  g.host.SetPanel2Visible(true);
}

}  // namespace tekervo
