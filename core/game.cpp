// Start-up and release of the tables, the random generator, drawing into the field and the
// colour probe.
#include "internal.h"
#include "rewind.h"
#include "trig_tables.h"

namespace tekervo {

// Builds and releases the state of one Game and holds the low-level helpers that draw random
// numbers and read or change the field. CreateGame sizes the field, makes the sprites, seeds both
// generators, binds the keys and creates the timers, then has the field cleared; ReleaseGame takes
// this down again. The drawing helpers share one order: an attached Journal first keeps what is
// about to be overwritten, then the pixels change, and the rectangle touched joins FieldDirty for
// the next frame.
void RandomGenerator::Seed(uint64_t seed) {
  state_ = seed;
  NextRaw();
}

// splitmix64: small, fast and the same on every machine.
uint64_t RandomGenerator::NextRaw() {
  uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Multiply and shift, rejecting the few values that would make the draw uneven; no division
// on the common path, since placement draws many thousands of numbers.
int RandomGenerator::Next(int n) {
  if (n <= 1) return 0;
  const uint32_t bound = uint32_t(n);
  // The high half of m is the result and the low half decides on rejection: a draw of 0x80000000
  // with bound 10 gives 5 * 2^32, so 5.
  uint64_t m = (NextRaw() >> 32) * bound;
  if (uint32_t(m) < bound) {
    // This is 2^32 modulo bound: for 10 it is 6, so low halves 0 to 5 are drawn again. It is
    // always below bound, which is why the outer test can skip the division.
    const uint32_t threshold = uint32_t(-bound) % bound;
    while (uint32_t(m) < threshold) m = (NextRaw() >> 32) * bound;
  }
  return int(m >> 32);
}

int Random(Game& g, int n) {
  return g.Rng.Next(n);
}

namespace {

Bitmap8 SolidSquare(uint8_t colour) {
  return Bitmap8(4, 4, colour);
}

Bitmap8 BulletPicture(uint8_t background, uint8_t rim, uint8_t body) {
  Bitmap8 b(kBulletSize, kBulletSize);
  FillRect(b, 0, 0, kBulletSize, kBulletSize, background);
  DrawEllipse(b, 0, 0, kBulletSize, kBulletSize, rim, 2, std::optional<uint8_t>(body));
  b.Transparent = true;
  return b;
}

Bitmap32 MarkPicture(const Bitmap32& skull, int player) {
  Bitmap32 m(50, 48);
  DrawSprite(m, 0, 0, skull);
  m.Transparent = true;
  // PlayerColors has no alpha byte, so it is added to match the opaque pixels of the picture.
  const uint32_t colour = 0xff000000 | PlayerColors[player];
  for (int x = 0; x < 50; ++x)
    for (int y = 0; y < 48; ++y)
      if (m.At(x, y) == 0xffffffff) m.At(x, y) = colour;
  return m;
}

}  // namespace

void CreateGame(Game& g, int screenWidth, int screenHeight, const Bitmap32& skull) {
  // A strip of 120 pixels stays outside the field: a 1920 pixel screen gives 1800. The lower limit
  // of 1 keeps the raster from being empty on a tiny screen.
  g.FieldWidth = std::max(1, screenWidth - 120);
  g.FieldHeight = std::max(1, screenHeight);
  g.ActivePlayerCount = 0;
  g.SinTable = kSinDegrees;
  g.CosTable = kCosDegrees;
  for (int i = 1; i <= kPlayers; ++i) {
    TPlayer& p = g.Players[i];
    p.HeadBitmap = SolidSquare(PlayerColour(i));
    p.MarkBitmap = MarkPicture(skull, i);
    p.MarkFrames = 0;
  }
  g.HeadEraser = SolidSquare(clBlack);
  g.FieldBitmap = Bitmap8(g.FieldWidth, g.FieldHeight, clBlack);
  // Rim and body are both black here, so the background takes another colour to stay distinct from
  // the shape.
  g.BulletEraser = BulletPicture(clWhite, clBlack, clBlack);
  for (int i = 1; i <= kPlayers; ++i)
    g.Players[i].BulletBitmap = BulletPicture(clBlack, clMaroon, PlayerColour(i));
  const uint32_t seed = g.host.ClockSeed();
  g.Rng.Seed(seed);
  // The changed seed gives the computer players a different sequence, still fixed by the same
  // clock value.
  g.ComputerRng.Seed(seed ^ 0x6b6f6d70757465ULL);

  // The columns are left, right and fire; the empty row 0 lets the player number index the table.
  static constexpr int kKeys[kPlayers + 1][3] = {
      {},
      {'1', 'Q', '2'},
      {VK_CONTROL, VK_MENU, 'X'},
      {'4', '5', 'R'},
      {'M', VK_OEM_COMMA, 'K'},
      {VK_LEFT, VK_DOWN, VK_UP},
      {VK_DIVIDE, VK_MULTIPLY, VK_SUBTRACT},
      {0, 0, 0},  // the mouse player
  };
  for (int i = 1; i <= kPlayers; ++i) {
    g.Players[i].KeyLeft = kKeys[i][0];
    g.Players[i].KeyRight = kKeys[i][1];
    g.Players[i].KeyFire = kKeys[i][2];
  }

  // The callbacks hold g by reference, so the timers must be destroyed before the Game is.
  g.Timer1 = g.host.CreateTimer(kTickMs, [&g] { Timer1Timer(g); });
  g.CountdownTimer = g.host.CreateTimer(kCountdownStepMs, [&g] { CountdownTimerTimer(g); });
  g.ThenTimer = g.host.CreateTimer(0, [&g] { ThenTimerTimer(g); });
  UresImage(g, true, g.CurrentMode.Walls);
}

void ReleaseGame(Game& g) {
  // The destructor calls this again after an explicit release, and the second call must do
  // nothing.
  if (g.Released) return;
  g.Released = true;
  for (int i = 1; i <= kPlayers; ++i) DestroyBullet(g, i);
  // Pointers to the members let the loop null them in g itself, which the null checks in
  // CountdownWaits rely on.
  for (HostTimer** t : {&g.Timer1, &g.CountdownTimer, &g.ThenTimer}) {
    if (!*t) continue;
    (*t)->SetEnabled(false);
    g.host.DestroyTimer(*t);
    *t = nullptr;
  }
  g.CountdownRing = 0;
  g.CountdownThenMenu = g.OvertakenThenMenu = false;
  g.RulesOpen = false;
  // Empty rasters clip every later drawing away, so a stray repaint is harmless.
  g.FieldBitmap = {};
  g.FieldDirty.Clear();
  g.FrameMarks.clear();
  for (int i = 1; i <= kPlayers; ++i) {
    TPlayer& p = g.Players[i];
    p.HeadBitmap = {};
    p.MarkBitmap = {};
    p.BulletBitmap = {};
  }
  g.HeadEraser = {};
  g.BulletEraser = {};
}

// Releasing calls into host, so the host must outlive the Game.
Game::~Game() {
  ReleaseGame(*this);
}

void FieldFill(Game& g, int x1, int y1, int x2, int y2, uint8_t colour) {
  if (g.Journal) g.Journal->Keep(FillBounds(g.FieldBitmap.Bounds(), x1, y1, x2, y2));
  g.FieldDirty.Add(FillRect(g.FieldBitmap, x1, y1, x2, y2, colour));
}

void FieldSprite(Game& g, int x, int y, const Bitmap8& sprite) {
  if (g.Journal)
    g.Journal->Keep(SpriteBounds(g.FieldBitmap.Bounds(), x, y, sprite.Width, sprite.Height));
  g.FieldDirty.Add(DrawSprite(g.FieldBitmap, x, y, sprite));
}

void FieldEllipse(Game& g, int x1, int y1, int x2, int y2, uint8_t outline, int penWidth,
                  std::optional<uint8_t> fill) {
  if (g.Journal) g.Journal->KeepEllipse(x1, y1, x2, y2, penWidth, fill.has_value());
  g.FieldDirty.Add(DrawEllipse(g.FieldBitmap, x1, y1, x2, y2, outline, penWidth, fill));
}

void FieldKeyframe(Game& g, bool overwritten) {
  if (g.Journal) g.Journal->Keyframe(overwritten);
}

uint8_t FieldRead(const Game& g, int x, int y) {
  return ReadPixel(g.FieldBitmap, x, y, uint8_t(kNoColour));
}

void FieldWrite(Game& g, int x, int y, uint8_t colour) {
  if (g.Journal) g.Journal->Keep(Intersect({x, y, x + 1, y + 1}, g.FieldBitmap.Bounds()));
  g.FieldDirty.Add(WritePixel(g.FieldBitmap, x, y, colour));
}

uint32_t FieldDigest(const Game& g) {
  uint32_t h = 2166136261u;
  for (uint8_t px : g.FieldBitmap.Pixels) h = (h ^ px) * 16777619u;
  return h;
}

// With a width of 1800, x from 10 to 1790 is clear of the sides.
bool NearBorder(const Game& g, int x, int y) {
  return x < 10 || x > g.FieldWidth - 10 || y < 10 || y > g.FieldHeight - 10;
}

// Near an edge nine copies are drawn, one field size apart, so the part that leaves one side
// enters at the other: a 4 pixel sprite at x 1798 of 1800 also lands at -2 and fills columns 0 and
// 1.
void DrawSquare(Game& g, int x, int y, const Bitmap8& sprite) {
  const int w = g.FieldWidth, h = g.FieldHeight;
  if (NearBorder(g, x, y)) {
    for (int a = -1; a <= 1; ++a)
      for (int b = -1; b <= 1; ++b) FieldSprite(g, x + a * w, y + b * h, sprite);
  } else {
    FieldSprite(g, x, y, sprite);
  }
}

ProbeCounts SzineketSzamol(const Game& g, uint16_t X, uint16_t Y, int Index) {
  ProbeCounts c;
  const uint8_t own = PlayerColour(Index);
  for (int x = X; x <= X + 3; ++x)
    for (int y = Y; y <= Y + 3; ++y) {
      const uint8_t pixel = FieldRead(g, x, y);
      // Without this test kNoColour would count as Other past the right or bottom edge. X and Y
      // are unsigned, so the left and top need no test.
      if (x < g.FieldWidth && y < g.FieldHeight) {
        if (pixel == own)
          ++c.Own;
        else if (pixel != clBlack)
          ++c.Other;
      }
    }
  return c;
}

}  // namespace tekervo
