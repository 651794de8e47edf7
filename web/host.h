// The browser's host: the game's controls are page elements, its timers the page's, its frames
// are put on a canvas, and one message queue carries keys, buttons and timer ticks.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "game.h"

namespace tekervo {

// What the page posts, packed in one int: the kind in the low 4 bits, its argument above.
enum MessageKind : int {
  kNoMessage = 0,
  kKeyDown = 1,
  kKeyUp = 2,
  kMouseDown = 3,
  kMouseUp = 4,
  kTimerTick = 5,
  kStart = 6,        // the title screen was left: make a game of the page's size
  kRulesClosed = 7,  // the rules box's OK
  kDeactivate = 8,   // the page lost the keyboard: no key release will come
};

// Blocks (through Asyncify: the browser goes on meanwhile) until the page posts a message.
int WaitMessage();
// The next waiting message, or kNoMessage.
int PollMessage();

class WebTimer;

class WebHost : public Host {
 public:
  WebHost(int screenWidth, int screenHeight, const Bitmap32& skull);
  ~WebHost() override;
  WebHost(const WebHost&) = delete;
  WebHost& operator=(const WebHost&) = delete;

  // Runs the handler of one message to completion.
  void Dispatch(int message);
  // Timers destroyed inside their own handlers go here, once no handler runs.
  void CollectTimers();

  HostTimer* CreateTimer(int intervalMs, std::function<void()> onTick) override;
  void DestroyTimer(HostTimer* timer) override;
  void Present(const std::vector<Rect>& changed) override;
  bool Panel2Visible() const override { return panel2_; }
  void SetPanel2Visible(bool on) override;
  bool NewRaceLabelVisible() const override { return newRace_; }
  void SetNewRaceLabelVisible(bool on) override;
  bool ActiveLabelVisible(int player) const override { return active_[player]; }
  void SetActiveLabelVisible(int player, bool on) override;
  void SetScoreLabelVisible(int player, bool on) override;
  void ShowScore(int player, int score) override;
  int GroupModTag() const override { return modeTag_; }
  void SelectMode(int mode) override;
  void ShowRules() override;
  void CloseWindow() override;
  bool Closing() const override { return closing_; }
  void ProcessMessages() override;
  void Wait(int ms) override;
  uint32_t ClockSeed() override;

  Game game{*this};

 private:
  void CheckFrame();

  std::map<int, std::unique_ptr<WebTimer>> timers_;
  std::vector<std::unique_ptr<WebTimer>> dead_;
  int nextTimerId_ = 1;
  bool panel2_ = true;
  bool newRace_ = true;
  std::array<bool, kPlayers + 1> active_{};
  int modeTag_ = 1;
  bool closing_ = false;
  bool rulesOpen_ = false;
  bool checkFrames_ = false;
  Bitmap32 scratch_;  // one changed place on its way to the canvas
};

}  // namespace tekervo
