// The core's own routines: drawing into the field, the probe, the tick, rounds, frames and
// bullets. Hosts call what game.h offers; this header is for the core and its tests.
#pragma once

#include <cmath>

#include "game.h"

namespace tekervo {

// Pixel coordinate of a position: nearest integer, halves to even.
inline int RoundPos(double v) {
  return int(std::nearbyint(v));
}

int Random(Game& g, int n);

// Drawing into the field, recording what changed.
void FieldFill(Game& g, int x1, int y1, int x2, int y2, uint8_t colour);
void FieldSprite(Game& g, int x, int y, const Bitmap8& sprite);
void FieldEllipse(Game& g, int x1, int y1, int x2, int y2, uint8_t outline, int penWidth,
                  std::optional<uint8_t> fill);
uint8_t FieldRead(const Game& g, int x, int y);
// The whole field is about to change (`overwritten`: every pixel of it is drawn afresh): an
// attached rewind keeps one copy of it.
void FieldKeyframe(Game& g, bool overwritten);
void FieldWrite(Game& g, int x, int y, uint8_t colour);
// A 4 x 4 head square or eraser near the border is drawn nine times, wrapped round.
bool NearBorder(const Game& g, int x, int y);
void DrawSquare(Game& g, int x, int y, const Bitmap8& sprite);

struct ProbeCounts {
  uint8_t Own = 0;
  uint8_t Other = 0;
};
ProbeCounts SzineketSzamol(const Game& g, uint16_t X, uint16_t Y, int Index);

// Tick, rounds, frames.
void Timer1Timer(Game& g);
void UresImage(Game& g, bool Clear, bool Walls);
void ClearTrail(Game& g);
void JatekosokatLerak(Game& g);
bool JatekosPozicioRendben(const Game& g);
// Begins the countdown: its first rings now, the rest on CountdownTimer's steps. `thenMenu`: the
// menu's Space follows once it is over, as after the next round's countdown.
void UjMenet(Game& g, bool thenMenu = false);
void CountdownTimerTimer(Game& g);
void ThenTimerTimer(Game& g);
// Space in the menu: a game starts when two or more have joined.
void MenuSpace(Game& g);
// Composes a frame: records what changed since the last one and hands that to the host, whose
// back buffer then takes those places from ComposeFrame.
void PaintBoxRajzol(Game& g);
void PanelLabelHideAll(Game& g);

// The computer plays row i (a joined row) at `level`, or a person again at 0.
void SetComputer(Game& g, int i, int level);

// A player's limits, as a person's are: how far ahead it plans (ticks), how many ticks late its
// hand follows what it saw, how often it looks again, the room it keeps from walls and lines
// (pixels), the shortest press of a turn key, and how far on it sees along the heading where its
// plan ends (pixels; 0: not at all).
struct ComputerLimits {
  int Horizon, Delay, Every, Margin, MinTap, Reach;
};
const ComputerLimits& LevelLimits(int level);
// The computer steers player i for the tick about to be played at its level, and may fire.
void ComputerMove(Game& g, int i);
void ComputerMove(Game& g, int i, const ComputerLimits& limits);
// A round begins: plans are forgotten, one more half bullet may be fired, and the round plays at
// one tick a firing until only computers move.
void ComputerNewRound(Game& g);

// Firing and bullet removal.
void NewFegyver(Game& g, int i);
void DestroyBullet(Game& g, int i);

}  // namespace tekervo
