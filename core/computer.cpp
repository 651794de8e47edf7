// The computer player. Each tick it plays a few ways of steering forward on the field as it
// is now, takes the first step of the one that keeps its line alive longest and, boxed in,
// fires when the bullet's channel lets it live clearly longer. It reads the game and draws
// only from its own generator, so every peer of a room computes the same moves.
#include "internal.h"

namespace tekervo {

namespace {

constexpr int kHorizon = 45;  // ticks looked ahead: half a full turning circle
// Ticks after which a way of steering may change to another; the steps are finer close by.
constexpr std::array<int, 7> kSwitchAt = {1, 3, 6, 10, 15, 21, 29};
constexpr int kFireGain = 12;      // ticks a bullet must add to be worth its point
constexpr int kHeadsAhead = 10;    // ticks the other heads are followed ahead
constexpr double kHeadsNear = 80;  // heads farther than this cannot meet ours in that time

struct Head {
  double X, Y;
  int Angle;
};

// A bullet's way: the disc it erases as it flies clears a band 19 pixels wide along its line.
struct Channel {
  bool Open = false;
  double X = 0, Y = 0, Cos = 0, Sin = 0;  // where the bullet is now, and its heading

  // Whether a head square at (x, y) lies in what the bullet has cleared or will clear.
  bool Clears(int x, int y) const {
    if (!Open) return false;
    const double dx = x + 1.5 - X, dy = y + 1.5 - Y;
    const double along = dx * Cos - dy * Sin, across = dx * Sin + dy * Cos;
    // The disc is 19 across; a square's corner is 2.9 from its centre.
    return along >= -6 && std::abs(across) <= 6;
  }
};

class Lookahead {
 public:
  Lookahead(const Game& g, int i) : g_(g), own_(PlayerColour(i)), walls_(g.CurrentMode.Walls) {
    const TPlayer& me = g.Players[i];
    if (me.HasBullet && me.Bullet->FTimer->Enabled()) OpenChannel(*me.Bullet);
    // Heads close by, followed as they are steering now: where they will draw soon.
    for (int q = 1; q <= kPlayers; ++q) {
      const TPlayer& p = g.Players[q];
      if (q == i || !p.InRound) continue;
      const double dx = p.X - me.X, dy = p.Y - me.Y;
      if (dx * dx + dy * dy > kHeadsNear * kHeadsNear) continue;
      Head h{p.X, p.Y, p.Angle};
      auto& path = heads_[headCount_++];
      for (int s = 0; s < kHeadsAhead; ++s) {
        Move(h, p.Turn);
        path[s] = {RoundPos(h.X), RoundPos(h.Y)};
      }
    }
  }

  void OpenChannel(const TFegyver& b) {
    channel_ = {true, b.X, b.Y, g_.CosTable[b.Angle], g_.SinTable[b.Angle]};
  }
  void OpenChannel(const Head& h) {
    const double c = g_.CosTable[h.Angle], s = g_.SinTable[h.Angle];
    channel_ = {true, RoundPos(h.X) + kBulletStart * c, RoundPos(h.Y) - kBulletStart * s, c, s};
  }

  // One tick of the head as Timer1Timer moves it; false when the line would die in it.
  // `step` counts from 1, the tick about to be played.
  bool Step(Head& h, int turn, int step) const {
    Move(h, turn);
    const int x = RoundPos(h.X), y = RoundPos(h.Y);
    const int w = g_.FieldWidth, hgt = g_.FieldHeight;
    if (walls_ && (x <= 0 || y <= 0 || x >= w - 4 || y >= hgt - 4)) return false;
    if (step <= kHeadsAhead && MeetsHead(x, y, step)) return false;
    if (channel_.Clears(x, y)) return true;
    const ProbeCounts c = Probe(x, y);
    // The squares this look ahead passes are not drawn, so beyond the next tick any pixel of
    // its own line in the way is an old one: a crossing.
    return c.Other == 0 && c.Own <= (step == 1 ? 9 : 2);
  }

  // Ticks the line lives holding `turn` from `h`, whose next tick is `step`.
  int Hold(Head h, int turn, int step) const {
    for (; step <= kHorizon; ++step)
      if (!Step(h, turn, step)) return step - 1;
    return kHorizon;
  }

  // The longest life that begins with a tick of `turn`: holding it, or changing to another
  // way of steering after a while.
  int Value(const Head& start, int turn) const {
    std::array<Head, kSwitchAt.size()> at{};
    size_t reached = 0;
    Head h = start;
    int life = kHorizon;
    for (int step = 1; step <= kHorizon; ++step) {
      if (reached < kSwitchAt.size() && kSwitchAt[reached] == step - 1) at[reached++] = h;
      if (!Step(h, turn, step)) {
        life = step - 1;
        break;
      }
    }
    for (size_t k = 0; k < reached && life < kHorizon; ++k)
      for (int other = -1; other <= 1; ++other)
        if (other != turn) life = std::max(life, Hold(at[k], other, kSwitchAt[k] + 1));
    return life;
  }

 private:
  void Move(Head& h, int turn) const {
    h.Angle -= kTurnStep * turn;
    if (h.Angle < 0) h.Angle += 360;
    if (h.Angle >= 360) h.Angle -= 360;
    h.X += kHeadStep * g_.CosTable[h.Angle];
    h.Y -= kHeadStep * g_.SinTable[h.Angle];
    if (!walls_) {
      if (h.X >= g_.FieldWidth) h.X -= g_.FieldWidth;
      if (h.X <= 0) h.X += g_.FieldWidth;
      if (h.Y >= g_.FieldHeight) h.Y -= g_.FieldHeight;
      if (h.Y <= 0) h.Y += g_.FieldHeight;
    }
  }

  // The colour probe, reading the raster's rows directly away from the border.
  ProbeCounts Probe(int x, int y) const {
    const Bitmap8& f = g_.FieldBitmap;
    if (x < 0 || y < 0 || x + 4 > f.Width || y + 4 > f.Height)
      return SzineketSzamol(g_, uint16_t(x), uint16_t(y), own_ - clPlayer1 + 1);
    ProbeCounts c;
    for (int r = 0; r < 4; ++r) {
      const uint8_t* row = f.Row(y + r) + x;
      for (int k = 0; k < 4; ++k) {
        if (row[k] == own_)
          ++c.Own;
        else if (row[k] != clBlack)
          ++c.Other;
      }
    }
    return c;
  }

  // Another head reaches this square by then, or a tick later: its line will be there.
  bool MeetsHead(int x, int y, int step) const {
    for (int k = 0; k < headCount_; ++k)
      for (int s = 0; s < std::min(step + 1, kHeadsAhead); ++s) {
        const auto [hx, hy] = heads_[k][s];
        if (std::abs(hx - x) < 5 && std::abs(hy - y) < 5) return true;
      }
    return false;
  }

  const Game& g_;
  uint8_t own_;
  bool walls_;
  Channel channel_;
  std::array<std::array<std::pair<int, int>, kHeadsAhead>, kPlayers> heads_{};
  int headCount_ = 0;
};

}  // namespace

void ComputerMove(Game& g, int i) {
  TPlayer& p = g.Players[i];
  const Lookahead look(g, i);
  const Head head{p.X, p.Y, p.Angle};
  std::array<int, 3> life{};  // for turns -1, 0, +1
  for (int turn = -1; turn <= 1; ++turn) life[turn + 1] = look.Value(head, turn);
  const int best = *std::max_element(life.begin(), life.end());

  // Straight ahead where nothing is lost by it, else on round the way it turns; between two
  // equal sides, its own coin.
  int choice;
  if (life[1] == best)
    choice = 0;
  else if (p.Turn != 0 && life[p.Turn + 1] == best)
    choice = p.Turn;
  else if (life[0] == life[2])
    choice = g.ComputerRng.Next(2) ? 1 : -1;
  else
    choice = life[0] > life[2] ? -1 : 1;

  if (best < kHorizon && !p.HasBullet && p.Score >= kShotCost) {
    Lookahead shot(g, i);
    shot.OpenChannel(head);
    if (shot.Hold(head, 0, 1) >= best + kFireGain) {
      NewFegyver(g, i);
      choice = 0;
    }
  }
  p.Turn = int8_t(choice);
}

}  // namespace tekervo
