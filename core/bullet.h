// A bullet: one per player at a time, flying on its own timer and cutting a channel through
// the field until it leaves it.
#pragma once

#include <cstdint>

namespace tekervo {

struct Game;
class HostTimer;

class TFegyver {
 public:
  TFegyver(Game& g, int32_t X, int32_t Y, int32_t A, uint8_t P);
  ~TFegyver();
  TFegyver(const TFegyver&) = delete;
  TFegyver& operator=(const TFegyver&) = delete;

  // Its own timer's handler; while Timer1 plays a round out quickly, Timer1 steps it instead.
  void TimerTick();
  // One step of its flight; may delete this.
  void Step();

  HostTimer* FTimer = nullptr;
  int32_t Angle = 0;
  uint8_t Player = 0;
  uint32_t Serial = 0;  // fired after every bullet of a lower one
  double X = 0;
  double Y = 0;

 private:
  Game& game_;
};

}  // namespace tekervo
