// What the game needs of a window system, and nothing more. The Qt window implements it; the
// tests implement it with a virtual clock.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "raster.h"

namespace tekervo {

// Where a timer stands on its host's clock, as a value: saved with the game and put back with
// it, so that a game rolled back fires its timers again exactly as it did.
struct TimerPhase {
  bool Enabled = false;
  int64_t Due = 0;     // the host's time of its next firing
  uint64_t Armed = 0;  // the host's order among timers due at once
  bool operator==(const TimerPhase&) const = default;
};

class HostTimer {
 public:
  virtual ~HostTimer() = default;
  virtual void SetEnabled(bool on) = 0;
  virtual bool Enabled() const = 0;
  // A host on a wall clock keeps only on or off; one on a virtual clock keeps its whole phase.
  virtual TimerPhase Phase() const { return {Enabled(), 0, 0}; }
  virtual void SetPhase(const TimerPhase& p) { SetEnabled(p.Enabled); }
  int Tag = 0;
};

enum class MouseButton { Left, Right, Middle };

class Host {
 public:
  virtual ~Host() = default;

  // Timers fire their handler every interval while enabled. DestroyTimer may be called from
  // inside the timer's own handler: the host must not call or touch it again afterwards.
  virtual HostTimer* CreateTimer(int intervalMs, std::function<void()> onTick) = 0;
  virtual void DestroyTimer(HostTimer* timer) = 0;

  // A new frame: only these field rectangles differ from the last one. The host takes them
  // from ComposeFrame into its own back buffer (the window's, the canvas) and shows them.
  virtual void Present(const std::vector<Rect>& changed) = 0;

  // The controls whose own visibility settings carry the flow of a game.
  virtual bool Panel2Visible() const = 0;
  virtual void SetPanel2Visible(bool on) = 0;
  virtual bool NewRaceLabelVisible() const = 0;
  virtual void SetNewRaceLabelVisible(bool on) = 0;
  virtual bool ActiveLabelVisible(int player) const = 0;
  virtual void SetActiveLabelVisible(int player, bool on) = 0;
  virtual void SetScoreLabelVisible(int player, bool on) = 0;
  // The computer plays this row at `level` (1 to kComputerLevels), or a person again at 0: the
  // row's "Aktív" reads "Gép 1" and so on meanwhile.
  virtual void ShowComputer(int player, int level) = 0;
  virtual void ShowScore(int player, int score) = 0;
  // The selected mode is the group box's Tag; selecting one also makes its caption bold.
  virtual int GroupModTag() const = 0;
  virtual void SelectMode(int mode) = 0;

  // Opens the rules box and returns; the host calls RulesBoxClose when the player closes it.
  // Meanwhile the window's keys and buttons go to the box, and timers keep firing.
  virtual void ShowRules() = 0;
  // Asks the main window to close; the program ends once control returns to the main loop.
  virtual void CloseWindow() = 0;
  virtual bool Closing() const = 0;

  virtual uint32_t ClockSeed() = 0;
};

}  // namespace tekervo
