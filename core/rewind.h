// The game saved and put back: its whole state but the field as one value, and the field's
// changes kept by rectangle, so that a game can go back a few ticks and be played forward again.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "game.h"

namespace tekervo {

struct BulletState {
  bool Present = false;
  int32_t Angle = 0;
  uint8_t Player = 0;
  uint32_t Serial = 0;
  double X = 0, Y = 0;
  TimerPhase Timer;
  bool operator==(const BulletState&) const = default;
};

struct PlayerState {
  int32_t Angle = 0;
  int8_t Turn = 0;
  double X = 0, Y = 0;
  bool InRound = false, HasBullet = false;
  uint8_t Score = 0;
  int32_t MarkX = 0, MarkY = 0, MarkFrames = 0;
  BulletState Bullet;
  bool operator==(const PlayerState&) const = default;
};

// Everything the game holds and reads but the field, its pictures and its key bindings. The
// trail's points are named by its epoch and length: a rewind keeps the points themselves. The
// controls the game reads through its host (the menu, the prompt, the rows, the mode) are the
// host's, saved with the host's clock.
struct GameState {
  std::array<PlayerState, kPlayers + 1> Players{};
  TGameMode CurrentMode;
  uint8_t ActivePlayerCount = 0;
  uint32_t TrailEpoch = 0;
  uint32_t TrailSize = 0;
  RandomGenerator Rng, ComputerRng;
  std::array<uint8_t, kPlayers + 1> Computer{};
  std::array<ComputerMind, kPlayers + 1> Minds{};
  bool QuickRounds = true;
  int32_t QuickFirings = 0;
  uint32_t BulletsFired = 0;
  std::array<ShownMark, kPlayers> FrameMarks{};
  uint8_t FrameMarkCount = 0;
  uint32_t CountdownSerial = 0;
  int32_t CountdownRing = 0;
  bool CountdownThenMenu = false, OvertakenThenMenu = false;
  bool RulesOpen = false, RulesTimer1WasOn = false;
  int32_t TickPhase = 0;  // Timer1's Tag
  TimerPhase Timer1, Countdown, Then;
  bool operator==(const GameState&) const = default;
};

// Nothing allocates, and nothing of the host is called.
void SaveGame(const Game& g, GameState& out);
// Bullets fired since are destroyed with their timers, and those gone since are made again; the
// trail is cut to the saved length if it is still the saved epoch's, and left alone otherwise.
void RestoreGame(Game& g, const GameState& s);

// The last kMaxTicks tick boundaries of one game: at each, the game's state; between them, the
// old pixels of every drawing into the field (one copy of the whole field where a round's start
// changes all of it). Attached to the game from construction to destruction, which must come
// before the game's own; the game must not be released meanwhile. At a round's start the field's
// pixels may change places with a kept copy's: read them through the game, never by a pointer
// kept from an earlier frame.
class Rewind {
 public:
  static constexpr int kMaxTicks = 30;

  explicit Rewind(Game& g);
  ~Rewind();
  Rewind(const Rewind&) = delete;
  Rewind& operator=(const Rewind&) = delete;

  // A tick boundary: the game as it now stands can be gone back to. The oldest beyond
  // kMaxTicks is forgotten.
  void Mark();
  // How many marks back RollBack may go: kMaxTicks once as many were made, fewer after a
  // rollback or where round starts came closer together than the keyframes kept.
  int Depth() const { return int(next_ - oldest_); }
  // Back to the state and field of the `ticks`-th newest mark (1 to Depth()); it and the newer
  // ones are forgotten, so the replay marks that boundary again. Returns the field's places the
  // screen may now show wrongly: those put back and the death marks last shown. They are added
  // to the game's dirty list as well (which keeps what was drawn and not yet shown), and the
  // replay's frames bring what it draws.
  const std::vector<Rect>& RollBack(int ticks);

  // The field's drawing calls these before it draws: the rectangle of a fill, sprite or pixel,
  // the covered runs of an ellipse, or the whole field (`overwritten`: every pixel of it is
  // drawn next, so its pixels are taken rather than copied).
  void Keep(const Rect& r);
  void KeepEllipse(int x1, int y1, int x2, int y2, int penWidth, bool fill);
  void Keyframe(bool overwritten);

 private:
  struct Span {
    int32_t Y, Left, Right;
  };
  // One drawing's old pixels: its rectangle row by row, or its spans one after another.
  struct Drawing {
    Rect Bounds;
    uint32_t Pixels;
    uint32_t FirstSpan, EndSpan;  // equal: the whole rectangle
  };
  // What changed after one mark, and the game as it stood at it.
  struct Tick {
    GameState State;
    std::vector<Drawing> Drawings;
    std::vector<Span> Spans;
    std::vector<uint8_t> Pixels;
    int Keyframe = -1;  // the copy of the whole field taken in this tick; nothing kept after it
    uint32_t TrailSlot = 0;
  };
  // A cleared trail's points, kept while a mark names its epoch.
  struct Trail {
    uint32_t Epoch = 0;
    bool Used = false;
    std::vector<Point> Points;
  };
  static constexpr int kKeyframes = 3;
  static constexpr int kTrails = 4;

  Tick& At(uint64_t mark) { return ticks_[mark % kMaxTicks]; }
  Tick* Open() { return next_ == oldest_ ? nullptr : &At(next_ - 1); }
  void Undo(Tick& t);
  void KeepTrail(Tick& t);
  void RestoreTrail(const Tick& t);

  Game& g_;
  std::array<Tick, kMaxTicks> ticks_;
  uint64_t oldest_ = 0, next_ = 0;                          // the marks kept: oldest_ to next_ - 1
  std::array<std::vector<uint8_t>, kKeyframes> keyframes_;  // the field's pixels
  std::array<uint64_t, kKeyframes> keyframeMark_{};         // the mark whose tick took it
  std::array<Trail, kTrails> trails_;
  uint32_t trail_ = 0;  // the slot of the trail now played
  DirtyRects putBack_;
};

}  // namespace tekervo
