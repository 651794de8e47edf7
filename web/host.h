// The browser's host: the game's controls are page elements, its timers the page's, its frames
// are put on a canvas, and one message queue carries keys, buttons and timer ticks.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "game.h"
#include "page_calls.h"

namespace tekervo {

// The game the page shows, for the test pages' probe.
extern const Game* ShownGame;

class WebTimer;

class WebHost : public Host {
 public:
  WebHost(int screenWidth, int screenHeight, const Bitmap32& skull);
  ~WebHost() override;
  WebHost(const WebHost&) = delete;
  WebHost& operator=(const WebHost&) = delete;

  // Runs the handler of one message to completion, or holds input for the countdown's next step.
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
  void ShowComputer(int player, bool on) override;
  void SetScoreLabelVisible(int player, bool on) override;
  void ShowScore(int player, int score) override;
  int GroupModTag() const override { return modeTag_; }
  void SelectMode(int mode) override;
  void ShowRules() override;
  void CloseWindow() override;
  bool Closing() const override { return closing_; }
  uint32_t ClockSeed() override;

  Game game{*this};

 private:
  void Handle(int message);

  std::map<int, std::unique_ptr<WebTimer>> timers_;
  std::vector<int> held_;  // input that waits for the countdown's next step
  std::vector<std::unique_ptr<WebTimer>> dead_;
  int nextTimerId_ = 1;
  bool panel2_ = true;
  bool newRace_ = true;
  std::array<bool, kPlayers + 1> active_{};
  int modeTag_ = 1;
  bool closing_ = false;
  bool rulesOpen_ = false;
  bool checkFrames_ = false;
};

}  // namespace tekervo
