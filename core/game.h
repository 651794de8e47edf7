// What a host sees of the game: its numbers, the state tables (players, colours, modes, field
// size, rasters) and the calls a window makes: start-up, release, input, repaint, composition.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "bullet.h"
#include "host.h"
#include "raster.h"

namespace tekervo {

constexpr int kPlayers = 7;
constexpr int kMousePlayer = 7;

// The game's numbers.
constexpr int kTickMs = 24;                    // Timer1, and every bullet's timer
constexpr int kCountdownStepMs = 11;           // between the countdown's rings
constexpr double kHeadStep = 3;                // pixels a head moves per tick
constexpr int kTurnStep = 4;                   // degrees a head turns per tick
constexpr int kPhaseCycle = 70;                // ticks in one gap cycle (phases 0 to 69)
constexpr int kSurvivorPoints = 2;             // to each player still moving when one dies
constexpr int kBonusPoints = 3;                // to the owner of a bullet next to the dying head
constexpr double kBonusDistanceSquared = 138;  // bullet to head, squared, below which it pays
constexpr int kShotCost = 1;            // a bullet's price, and the least score that may fire
constexpr int kTargetPerOpponent = 25;  // the game ends when the best reaches this per opponent
constexpr int kMarkFrames = 50;         // frames a death mark stays
constexpr int kComputerLevels = 4;      // "Gép 1", a beginner's, to "Gép 4", the strongest
constexpr double kBulletStart = 18;     // pixels ahead of the head a bullet starts
constexpr double kBulletSpeed = 1.3;    // a bullet's step, in head steps
constexpr int kBulletSize = 19;         // side of a bullet's picture and of its eraser

// The field's palette: exactly the colours the game draws into it.
enum FieldColour : uint8_t {
  clBlack = 0,
  clWhite = 1,
  clSilver = 2,
  clMaroon = 3,
  clPlayer1 = 4,  // players 1 to 7 follow in order
  kFieldColours = 11,
  kNoColour = 0xff,  // what a read outside the field returns: equals no colour
};

inline uint8_t PlayerColour(int player) {
  return uint8_t(clPlayer1 + player - 1);
}

// 0xffRRGGBB, the back buffer's format.
constexpr std::array<uint32_t, kFieldColours> FieldPalette = {
    0xff000000, 0xffffffff, 0xffc0c0c0, 0xff800000, 0xffff0000, 0xffffff00,
    0xff0000ff, 0xff808000, 0xff00ff00, 0xffff00ff, 0xff00ffff,
};

// Indexed 1 to 7, as RGB: the field's player colours, so the probe and the labels agree.
constexpr std::array<uint32_t, kPlayers + 1> PlayerColors = [] {
  std::array<uint32_t, kPlayers + 1> c{};
  for (int i = 1; i <= kPlayers; ++i) c[i] = FieldPalette[clPlayer1 + i - 1] & 0xffffff;
  return c;
}();
static_assert(clPlayer1 + kPlayers == kFieldColours, "one palette entry per player");
static_assert(PlayerColors[1] == 0xff0000 && PlayerColors[7] == 0x00ffff);

// Windows virtual-key codes, the game's key vocabulary.
enum VirtualKey : int {
  VK_CONTROL = 17,
  VK_MENU = 18,
  VK_ESCAPE = 27,
  VK_SPACE = 32,
  VK_LEFT = 37,
  VK_UP = 38,
  VK_RIGHT = 39,
  VK_DOWN = 40,
  VK_MULTIPLY = 106,
  VK_SUBTRACT = 109,
  VK_DIVIDE = 111,
  VK_F1 = 112,
  VK_F4 = 115,
  VK_F10 = 121,
  VK_OEM_COMMA = 188,
};

struct TPlayer {
  int32_t KeyLeft = 0;
  int32_t KeyRight = 0;
  int32_t KeyFire = 0;
  int32_t Angle = 0;
  int8_t Turn = 0;
  double X = 0;
  double Y = 0;
  bool InRound = false;
  bool HasBullet = false;
  uint8_t Score = 0;
  std::unique_ptr<TFegyver> Bullet;
  int32_t MarkX = 0;
  int32_t MarkY = 0;
  int32_t MarkFrames = 0;
  Bitmap8 HeadBitmap;
  Bitmap32 MarkBitmap;
  Bitmap8 BulletBitmap;
};

struct TGameMode {
  int32_t GapStart = 0;
  int32_t StartScore = 0;
  bool ClearField = false;
  bool Walls = false;
  bool operator==(const TGameMode&) const = default;
};

constexpr std::array<TGameMode, 5> GameModes = {{
    {},
    {66, 0, true, true},   // standard
    {70, 3, true, true},   // continuous: the phase never reaches 70
    {26, 0, false, true},  // inheriting
    {66, 0, true, false},  // wall-less
}};

struct Point {
  int X = 0;
  int Y = 0;
  bool operator==(const Point&) const = default;
};

struct ShownMark {
  int Player;
  int X, Y;    // the skull's top-left corner
  Rect Place;  // the part of it inside the field
  bool operator==(const ShownMark&) const = default;
};

// One generator for the whole program; deterministic for a given seed.
// What a computer player has decided and not yet done: each decision acts some ticks after it
// was taken, as a person's hand follows their eye.
struct ComputerMind {
  static constexpr int kPlanTicks = 32;
  std::array<int8_t, kPlanTicks> Plan{};  // the turn for each tick ahead, by tick modulo
  std::array<bool, kPlanTicks> Fire{};
  int32_t Age = 0;    // ticks it has played this round
  int32_t Shots = 2;  // half bullets it may still fire: one more a round, at most a whole one
  bool operator==(const ComputerMind&) const = default;
};

class RandomGenerator {
 public:
  void Seed(uint64_t seed);
  // Uniform in 0 to n - 1; n must be at least 1.
  int Next(int n);
  bool operator==(const RandomGenerator&) const = default;

 private:
  uint64_t NextRaw();
  uint64_t state_ = 0x853c49e6748fea9bULL;
};

class Rewind;

struct Game {
  explicit Game(Host& h) : host(h) {}
  Game(const Game&) = delete;
  Game& operator=(const Game&) = delete;
  ~Game();

  Host& host;
  HostTimer* Timer1 = nullptr;
  // The countdown's steps; off under the rules box, where the countdown stands still.
  HostTimer* CountdownTimer = nullptr;
  // Once, at once: an overtaken countdown's menu step, after the input that came with the end
  // of the countdown that overtook it.
  HostTimer* ThenTimer = nullptr;

  std::array<TPlayer, kPlayers + 1> Players;  // index 0 unused
  TGameMode CurrentMode;
  int32_t FieldWidth = 0;
  int32_t FieldHeight = 0;
  std::array<double, 360> SinTable{};
  std::array<double, 360> CosTable{};
  uint8_t ActivePlayerCount = 0;
  std::vector<Point> TrailPoints;
  uint32_t TrailEpoch = 0;  // bumped whenever the trail is cleared: a rewind tells trails apart
  RandomGenerator Rng;
  // The level the computer plays each row at (0: a person's row), each joined as well; chosen
  // in the menu.
  std::array<uint8_t, kPlayers + 1> Computer{};
  std::array<ComputerMind, kPlayers + 1> Minds{};
  // The computer's own draws, seeded with the game: the game's stay those of its people.
  RandomGenerator ComputerRng;
  // A round in which only computers still move is played out several ticks a firing of Timer1,
  // the bullets stepping between them as their own timers would; off, always one tick a firing.
  bool QuickRounds = true;
  int32_t QuickFirings = 0;   // this round's firings played quickly so far
  uint32_t BulletsFired = 0;  // numbers the bullets, the order their timers step in

  Bitmap8 FieldBitmap;
  DirtyRects FieldDirty;  // drawn since the last composed frame
  Bitmap8 HeadEraser;
  Bitmap8 BulletEraser;
  std::vector<ShownMark> FrameMarks;  // the death marks of the frame last composed
  // Keeps what each drawing into the field overwrites, while a rewind is attached.
  Rewind* Journal = nullptr;

  // Bumped by each countdown.
  uint32_t CountdownSerial = 0;
  // The ring the countdown shows, 80 down to 2; 0 when no countdown runs.
  int CountdownRing = 0;
  // The menu's Space follows the countdown: it was the next round's.
  bool CountdownThenMenu = false;
  bool OvertakenThenMenu = false;  // an overtaken countdown's, waiting on ThenTimer
  // The rules box is open: the window takes no key or button; Timer1 comes back as it was.
  bool RulesOpen = false;
  bool RulesTimer1WasOn = false;
  bool Released = false;
};

// The rules box's text: paragraphs separated by line feed and carriage return.
extern const char RulesText[];

// Start-up: the tables, sprites, rasters, random seed, key bindings and a cleared field.
// `skull` is the 50 x 48 death-mark picture on its grey key colour.
void CreateGame(Game& g, int screenWidth, int screenHeight, const Bitmap32& skull);
// Close: stops every timer and releases the rasters; later drawing does nothing.
void ReleaseGame(Game& g);

// The best score has reached the game's target, 25 for each opponent of the players who started
// it: the round just over ended the game.
bool GameWon(const Game& g);

// The player closed the rules box (Host::ShowRules).
void RulesBoxClose(Game& g);
// Between two of the countdown's steps. At one computer the program waited there without
// handling messages: a host on a virtual clock holds input stamped after the last step (the
// countdown timer's due time less its interval) until the timer has fired.
bool CountdownWaits(const Game& g);

// Input and game flow: keys are Windows virtual-key codes.
void FormKeyDown(Game& g, int Key);
// FNV-1a over the field's pixels: one game's field in one number, the same on every host.
uint32_t FieldDigest(const Game& g);
void FormKeyUp(Game& g, int Key);
void FormMouseDown(Game& g, MouseButton Button);
void FormMouseUp(Game& g, MouseButton Button);
// The window lost the keyboard focus: the releases of what is held now go elsewhere, so every
// key and button counts as released.
void FormDeactivate(Game& g);

// The window system lost the pixels of `exposed` (by default the whole field): a frame that puts
// them back too. The rest of the screen still shows the last frame, so only the lost part is sent
// again (a whole field at 3840x2160 is 32 MB for the display).
void PaintBoxOnPaint(Game& g, const Rect& exposed);
inline void PaintBoxOnPaint(Game& g) {
  PaintBoxOnPaint(g, g.FieldBitmap.Bounds());
}
// Writes the last composed frame's pixels of field rectangle r into dst (0xffRRGGBB) with r's
// top-left corner at (dstX, dstY); dst must hold them.
void ComposeFrame(const Game& g, const Rect& r, Bitmap32& dst, int dstX, int dstY);

}  // namespace tekervo
