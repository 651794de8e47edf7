// The computer player. Each time it looks, it plays a few ways of steering forward on the field
// as it is now, from where it will be once what it has already decided is done, and plans the
// first step of the one that keeps its line alive longest; boxed in, it fires when the bullet's
// channel lets it live clearly longer. Its levels are a person's limits: a shorter look, a late
// hand, fewer looks, room kept from walls and lines, no quick taps. It reads the game and draws
// only from its own generator, so every peer of a room computes the same moves.
#include "internal.h"

namespace tekervo {

namespace {

// The levels, "Gép 1" to "Gép 4"; the strongest looks half a full turning circle ahead.
constexpr std::array<ComputerLimits, kComputerLevels + 1> kLevels = {{
    {},
    {14, 10, 4, 14, 4, 24},
    {22, 6, 3, 9, 3, 40},
    {32, 3, 2, 5, 3, 56},
    {45, 0, 1, 0, 1, 0},
}};
// Ticks after which a way of steering may change to another; the steps are finer close by.
constexpr std::array<int, 7> kSwitchAt = {1, 3, 6, 10, 15, 21, 29};
constexpr int kFireGain = 12;      // ticks a bullet must add to be worth its point
constexpr int kHeadsAhead = 10;    // ticks the other heads are followed ahead
constexpr double kHeadsNear = 80;  // heads farther than this cannot meet ours in that time

struct Head {
  double X, Y;
  int Angle;
};

// One tick of a head as Timer1Timer moves it.
void Move(const Game& g, bool walls, Head& h, int turn) {
  h.Angle -= kTurnStep * turn;
  if (h.Angle < 0) h.Angle += 360;
  if (h.Angle >= 360) h.Angle -= 360;
  h.X += kHeadStep * g.CosTable[h.Angle];
  h.Y -= kHeadStep * g.SinTable[h.Angle];
  if (!walls) {
    if (h.X >= g.FieldWidth) h.X -= g.FieldWidth;
    if (h.X <= 0) h.X += g.FieldWidth;
    if (h.Y >= g.FieldHeight) h.Y -= g.FieldHeight;
    if (h.Y <= 0) h.Y += g.FieldHeight;
  }
}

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
  // `late`: ticks from now to the first one looked at; `margin`: the room it keeps; `reach`:
  // how far on it looks along the heading where the look ends.
  Lookahead(const Game& g, int i, int horizon, int late = 0, int margin = 0, int reach = 0,
            int every = 1)
      : g_(g),
        own_(PlayerColour(i)),
        walls_(g.CurrentMode.Walls),
        horizon_(horizon),
        late_(late),
        margin_(margin),
        reach_(reach),
        every_(every) {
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
        Move(g, walls_, h, p.Turn);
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
    Move(g_, walls_, h, turn);
    const int x = RoundPos(h.X), y = RoundPos(h.Y);
    const int w = g_.FieldWidth, hgt = g_.FieldHeight;
    if (walls_ && (x <= 0 || y <= 0 || x >= w - 4 || y >= hgt - 4)) return false;
    // Just beyond the last column or row nothing is seen; a head running along it there would
    // meet nothing and its round would never end.
    if (!walls_ && ((x >= w && h.Angle % 180 == 90) || (y >= hgt && h.Angle % 180 == 0)))
      return false;
    const int tick = step + late_;  // counted from now
    if (tick <= kHeadsAhead && MeetsHead(x, y, tick)) return false;
    if (channel_.Clears(x, y)) return true;
    const ProbeCounts c = Probe(x, y);
    // The squares this look ahead passes are not drawn, so beyond the next tick any pixel of
    // its own line in the way is an old one: a crossing.
    if (c.Other != 0 || c.Own > (tick == 1 ? 9 : 2)) return false;
    return margin_ == 0 || Roomy(h, x, y);
  }

  // Ticks the line lives holding `turn` from `h`, whose next tick is `step`.
  int Hold(Head h, int turn, int step) const {
    for (; step <= horizon_; ++step)
      if (!Step(h, turn, step)) return step - 1;
    return Ends(h);
  }

  // The longest life that begins with a tick of `turn`: holding it, or changing to another
  // way of steering after a while.
  int Value(const Head& start, int turn) const {
    std::array<Head, kSwitchAt.size()> at{};
    size_t reached = 0;
    Head h = start;
    int life = horizon_;
    for (int step = 1; step <= horizon_; ++step) {
      if (reached < kSwitchAt.size() && kSwitchAt[reached] == step - 1) at[reached++] = h;
      if (!Step(h, turn, step)) {
        life = step - 1;
        break;
      }
    }
    if (life == horizon_) life = Ends(h);
    for (size_t k = 0; k < reached && life < horizon_; ++k)
      for (int other = -1; other <= 1 && kSwitchAt[k] >= every_; ++other)
        if (other != turn) life = std::max(life, Hold(at[k], other, kSwitchAt[k] + 1));
    return life;
  }

 private:
  // A look that ends alive, a tick short of it where a wall or line lies within reach ahead:
  // there is no turning away in time beyond the look.
  int Ends(const Head& h) const {
    if (reach_ == 0) return horizon_;
    const double c = g_.CosTable[h.Angle], s = g_.SinTable[h.Angle];
    for (int d = 8; d <= reach_; d += 8)
      if (!Clear(RoundPos(h.X + 1.5 + d * c), RoundPos(h.Y + 1.5 - d * s))) return horizon_ - 1;
    return horizon_;
  }

  // A pixel nothing has drawn on and no wall holds.
  bool Clear(int px, int py) const {
    if (walls_ && (px <= 0 || py <= 0 || px >= g_.FieldWidth - 1 || py >= g_.FieldHeight - 1))
      return false;
    px = (px % g_.FieldWidth + g_.FieldWidth) % g_.FieldWidth;
    py = (py % g_.FieldHeight + g_.FieldHeight) % g_.FieldHeight;
    const uint8_t c = FieldRead(g_, px, py);
    return c == clBlack || c == kNoColour;
  }

  // Nothing ahead or beside the head within the margin: five points on a half ring round it.
  bool Roomy(const Head& h, int x, int y) const {
    const double r = margin_ + 2;
    for (int side : {0, 45, -45, 90, -90}) {
      const int a = (h.Angle + side + 360) % 360;
      if (!Clear(RoundPos(x + 1.5 + r * g_.CosTable[a]), RoundPos(y + 1.5 - r * g_.SinTable[a])))
        return false;
    }
    return true;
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
  int horizon_, late_, margin_, reach_;
  int every_;  // ticks before it may steer otherwise
  Channel channel_;
  std::array<std::array<std::pair<int, int>, kHeadsAhead>, kPlayers> heads_{};
  int headCount_ = 0;
};

using Lives = std::array<int, 3>;  // for turns -1, 0, +1

Lives LivesFrom(const Lookahead& look, const Head& head) {
  Lives life{};
  for (int turn = -1; turn <= 1; ++turn) life[turn + 1] = look.Value(head, turn);
  return life;
}

// Straight ahead where nothing is lost by it, else on round the way it turns; between two equal
// sides, its own coin.
int Choose(Game& g, const Lives& life, int best, int turning) {
  if (life[1] == best) return 0;
  if (turning != 0 && life[turning + 1] == best) return turning;
  if (life[0] == life[2]) return g.ComputerRng.Next(2) ? 1 : -1;
  return life[0] > life[2] ? -1 : 1;
}

constexpr int kPlanTicks = ComputerMind::kPlanTicks;

// Ticks the plan holds `turn` up to tick `at`, counting back no further than `enough`.
int HeldFor(const ComputerMind& m, int at, int turn, int enough) {
  int n = 0;
  while (n < enough && n < at && m.Plan[(at - 1 - n) % kPlanTicks] == turn) ++n;
  return n;
}

// Looks from where the head will be once the plan so far is done, and plans the ticks after.
void Decide(Game& g, int i, const ComputerLimits& lim, int now) {
  TPlayer& p = g.Players[i];
  ComputerMind& m = g.Minds[i];
  Head head{p.X, p.Y, p.Angle};
  for (int k = 0; k < lim.Delay; ++k)
    Move(g, g.CurrentMode.Walls, head, m.Plan[(now + k) % kPlanTicks]);
  const int at = now + lim.Delay;  // the first tick this decision steers
  const int turning = lim.Delay == 0 ? p.Turn : m.Plan[(at - 1) % kPlanTicks];

  Lives life =
      LivesFrom(Lookahead(g, i, lim.Horizon, lim.Delay, lim.Margin, lim.Reach, lim.Every), head);
  int best = *std::max_element(life.begin(), life.end());
  if (lim.Margin > 0 && best < lim.Horizon / 3) {  // no room anywhere: then as close as it must
    life = LivesFrom(Lookahead(g, i, lim.Horizon, lim.Delay, 0, lim.Reach, lim.Every), head);
    best = *std::max_element(life.begin(), life.end());
  }
  int choice = Choose(g, life, best, turning);

  bool fire = false;
  if (best < lim.Horizon && !p.HasBullet && p.Score >= kShotCost && m.Shots >= 2) {
    Lookahead shot(g, i, lim.Horizon, lim.Delay, 0, lim.Reach);
    shot.OpenChannel(head);
    if (shot.Hold(head, 0, 1) >= best + kFireGain) {
      fire = true;
      choice = 0;
    }
  }
  // A thumb holds a turn key a few ticks at the least.
  if (turning != 0 && choice != turning && HeldFor(m, at, turning, lim.MinTap) < lim.MinTap) {
    choice = turning;
    fire = false;
  }
  for (int k = 0; k < lim.Every; ++k) {
    m.Plan[(at + k) % kPlanTicks] = int8_t(choice);
    m.Fire[(at + k) % kPlanTicks] = fire && k == 0;
  }
}

}  // namespace

const ComputerLimits& LevelLimits(int level) {
  return kLevels[std::clamp(level, 1, kComputerLevels)];
}

void ComputerMove(Game& g, int i) {
  ComputerMove(g, i, LevelLimits(g.Computer[i]));
}

void ComputerMove(Game& g, int i, const ComputerLimits& limits) {
  TPlayer& p = g.Players[i];
  ComputerMind& m = g.Minds[i];
  const int now = m.Age++;
  if ((now + i) % limits.Every == 0) Decide(g, i, limits, now);
  const int slot = now % kPlanTicks;
  p.Turn = m.Plan[slot];
  if (!m.Fire[slot]) return;
  m.Fire[slot] = false;
  if (p.HasBullet || p.Score < kShotCost || m.Shots < 2) return;
  m.Shots -= 2;
  NewFegyver(g, i);
}

void ComputerNewRound(Game& g) {
  g.QuickFirings = 0;
  for (ComputerMind& m : g.Minds) {
    m.Plan = {};
    m.Fire = {};
    m.Age = 0;
    m.Shots = std::min(m.Shots + 1, 2);
  }
}

}  // namespace tekervo
