// Preparing a round: clearing or recolouring the field, walls, placement and the countdown.
#include <limits>
#include <utility>

#include "internal.h"

namespace tekervo {

void ClearTrail(Game& g) {
  g.TrailPoints.clear();
  ++g.TrailEpoch;
}

void UresImage(Game& g, bool Clear, bool Walls) {
  const int w = g.FieldWidth, h = g.FieldHeight;
  // The whole field changes: one copy is cheaper to keep than each drawing.
  FieldKeyframe(g, Clear);
  if (Clear) {
    FieldFill(g, -1, -1, w + 1, h + 1, clBlack);
  } else {
    for (auto it = g.TrailPoints.rbegin(); it != g.TrailPoints.rend(); ++it)
      for (int x = it->X + 3; x >= it->X; --x)
        for (int y = it->Y + 3; y >= it->Y; --y) {
          const uint8_t c = FieldRead(g, x, y);
          if (c != clBlack && c != kNoColour) FieldWrite(g, x, y, clSilver);
        }
    ClearTrail(g);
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

// Where a start coordinate may lie: at least 120 pixels from both borders. A side too short for
// that keeps its players in the middle half instead, so Random never gets a bound below 1.
struct StartRange {
  explicit StartRange(int size) {
    if (size > 240) {
      First = 120;
      Count = size - 240;
    } else {
      First = size / 4;
      Count = std::max(1, size - 2 * First);
    }
  }
  int Draw(Game& g) const { return Random(g, Count) + First; }
  int First, Count;
};

// The spacing two players in the round keep: a fifth of the field's width, compared squared.
double SpacingSquared(const Game& g) {
  const double d = g.FieldWidth / 5;
  return d * d;
}

double DistanceSquared(double ax, double ay, double bx, double by) {
  const double dx = ax - bx, dy = ay - by;
  return dx * dx + dy * dy;
}

// Draws the start points of the players in the round. Works on its own copy of the points,
// with the ranges and the spacing worked out once: the joint draws run by the ten thousand.
class Placer {
 public:
  explicit Placer(Game& g)
      : g_(g), xRange_(g.FieldWidth), yRange_(g.FieldHeight), spacing2_(SpacingSquared(g)) {
    for (int i = 1; i <= kPlayers; ++i)
      if (g.Players[i].InRound) inRound_[count_++] = i;
  }

  // Every player in turn, giving up at the first one too close to an earlier one: each
  // accepted placement is as likely as when all seven are drawn and then tested, and most
  // draws end after two or three players.
  bool Joint() {
    for (int k = 0; k < count_; ++k) {
      Draw(k);
      if (ClashesWithEarlier(k)) return false;
    }
    return true;
  }

  // Player by player, each drawn again until it keeps its distance from those already placed;
  // a player with no room left after `tries` draws starts the whole placement over.
  bool OneByOne(int tries) {
    for (int k = 0; k < count_; ++k) {
      Draw(k);
      for (int t = 1; ClashesWithEarlier(k); ++t) {
        if (t == tries) return false;
        Draw(k);
      }
    }
    return true;
  }

  // For a field without room for the spacing: player by player, the candidate farthest from
  // those already placed; the widest of a few such placements.
  void Widest(int placements, int candidates) {
    std::array<double, kPlayers> bestX{}, bestY{};
    double bestSpread = -1;
    for (int n = 0; n < placements; ++n) {
      double spread = std::numeric_limits<double>::infinity();
      for (int k = 0; k < count_; ++k) {
        double room = -1, x = 0, y = 0;
        for (int c = 0; c < (k == 0 ? 1 : candidates); ++c) {
          Draw(k);
          if (const double r = NearestEarlier(k); r > room) {
            room = r;
            x = x_[k];
            y = y_[k];
          }
        }
        x_[k] = x;
        y_[k] = y;
        spread = std::min(spread, room);
      }
      if (spread <= bestSpread) continue;
      bestSpread = spread;
      bestX = x_;
      bestY = y_;
    }
    x_ = bestX;
    y_ = bestY;
  }

  // The points go to the players in the round; the others get a point in the ranges too.
  void Commit() {
    for (int k = 0; k < count_; ++k) {
      g_.Players[inRound_[k]].X = x_[k];
      g_.Players[inRound_[k]].Y = y_[k];
    }
    for (int i = 1; i <= kPlayers; ++i)
      if (!g_.Players[i].InRound) {
        g_.Players[i].X = xRange_.Draw(g_);
        g_.Players[i].Y = yRange_.Draw(g_);
      }
  }

 private:
  void Draw(int k) {
    x_[k] = xRange_.Draw(g_);
    y_[k] = yRange_.Draw(g_);
  }
  bool ClashesWithEarlier(int k) const {
    for (int j = 0; j < k; ++j)
      if (DistanceSquared(x_[k], y_[k], x_[j], y_[j]) < spacing2_) return true;
    return false;
  }
  // Squared distance to the nearest player placed before it.
  double NearestEarlier(int k) const {
    double nearest = std::numeric_limits<double>::infinity();
    for (int j = 0; j < k; ++j)
      nearest = std::min(nearest, DistanceSquared(x_[k], y_[k], x_[j], y_[j]));
    return nearest;
  }

  Game& g_;
  StartRange xRange_, yRange_;
  double spacing2_;
  std::array<int, kPlayers> inRound_{};
  int count_ = 0;
  std::array<double, kPlayers> x_{}, y_{};
};

}  // namespace

bool JatekosPozicioRendben(const Game& g) {
  const double spacing2 = SpacingSquared(g);
  for (int i = 1; i <= kPlayers; ++i)
    for (int j = i + 1; j <= kPlayers; ++j) {
      const TPlayer &a = g.Players[i], &b = g.Players[j];
      if (a.InRound && b.InRound && DistanceSquared(a.X, a.Y, b.X, b.Y) < spacing2) return false;
    }
  return true;
}

void JatekosokatLerak(Game& g) {
  Placer placer(g);
  // Seven players succeed about once in 4,100 joint draws on 1366 x 768 and once in 6,800 on
  // 2560 x 1080, so the bound is generous there; on 3840 x 1080 only about once in a million,
  // and it runs out. One player at a time then finds a spaced placement within a few restarts
  // (on 3840 x 1080 at most 67 in 2,000 placements).
  constexpr int kJointDraws = 40000, kTriesPerPlayer = 100, kRestarts = 200;
  bool spaced = false;
  for (int d = 0; d < kJointDraws && !spaced; ++d) spaced = placer.Joint();
  for (int r = 0; r < kRestarts && !spaced; ++r) spaced = placer.OneByOne(kTriesPerPlayer);
  if (!spaced) placer.Widest(20, 200);
  placer.Commit();
  // Headings are drawn once the points are settled: a third fewer draws thrown away. They lie
  // on the turns' grid, so a heading stays a multiple of the turn step.
  for (int i = 1; i <= kPlayers; ++i) {
    TPlayer& p = g.Players[i];
    p.Angle = Random(g, 360 / kTurnStep) * kTurnStep;
    p.Turn = 0;
    p.MarkFrames = 0;
  }
  ComputerNewRound(g);
}

namespace {

void Ring(Game& g, int i, int r, uint8_t colour, int width) {
  const TPlayer& p = g.Players[i];
  FieldEllipse(g, RoundPos(p.X - r), RoundPos(p.Y - r), RoundPos(p.X + r), RoundPos(p.Y + r),
               colour, width, std::nullopt);
}

// The rings of radius r round every start point, and the frame that shows them.
void ShowRings(Game& g, int r) {
  g.CountdownRing = r;
  for (int i = 1; i <= kPlayers; ++i)
    if (g.Players[i].InRound) Ring(g, i, r, PlayerColour(i), 2);
  PaintBoxRajzol(g);
}

void EndCountdown(Game& g) {
  g.CountdownRing = 0;
  g.CountdownTimer->SetEnabled(false);
  // What the handler that began the countdown had left to do; an overtaken one's follows the
  // input that came with this end, as its handler went on only once that had been handled.
  if (std::exchange(g.CountdownThenMenu, false)) MenuSpace(g);
  if (g.OvertakenThenMenu && g.CountdownRing == 0) g.ThenTimer->SetEnabled(true);
}

}  // namespace

void UjMenet(Game& g, bool thenMenu) {
  for (int i = 1; i <= kPlayers; ++i)
    if (g.Players[i].HasBullet) DestroyBullet(g, i);
  // A countdown still running is overtaken: it stops without a trace, and what its handler had
  // left to do waits for this one.
  if (g.CountdownRing != 0 && g.CountdownThenMenu) g.OvertakenThenMenu = true;
  g.ThenTimer->SetEnabled(false);
  g.CountdownThenMenu = thenMenu;
  ++g.CountdownSerial;
  ShowRings(g, 80);
  g.CountdownTimer->SetEnabled(false);  // the next step 11 ms after this one
  g.CountdownTimer->SetEnabled(true);
}

// One step: this ring erased, player by player, each time looking for the menu (Esc meanwhile,
// or up from the start), then the next ring, or the round once the last one is gone.
void CountdownTimerTimer(Game& g) {
  if (g.host.Closing()) {
    g.CountdownTimer->SetEnabled(false);
    return;
  }
  const int r = g.CountdownRing;
  for (int i = 1; i <= kPlayers; ++i) {
    if (g.Players[i].InRound) Ring(g, i, r, clBlack, 4);
    if (g.host.Panel2Visible()) return EndCountdown(g);
  }
  if (r > 2) return ShowRings(g, r - 1);
  ClearTrail(g);
  g.Timer1->Tag = 0;
  g.Timer1->SetEnabled(true);
  EndCountdown(g);
}

void ThenTimerTimer(Game& g) {
  g.ThenTimer->SetEnabled(false);
  if (std::exchange(g.OvertakenThenMenu, false)) MenuSpace(g);
}

void PanelLabelHideAll(Game& g) {
  for (int i = 1; i <= kPlayers; ++i) {
    g.host.SetActiveLabelVisible(i, false);
    SetComputer(g, i, 0);
  }
  g.host.SetNewRaceLabelVisible(false);
  g.host.SetPanel2Visible(true);
}

}  // namespace tekervo
