// The browser's host: the game's controls are page elements (see PageView), its timers the page's,
// its frames are put on a canvas, and one message queue carries keys, buttons and timer ticks.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "game.h"
#include "page_calls.h"
#include "shown.h"
#include "view.h"

namespace tekervo {

// The game the page shows, for the test pages' probe.
extern const Game* ShownGame;

class WebTimer;

class WebHost : public ShownHost {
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
  void ShowRules() override;
  void CloseWindow() override;
  bool Closing() const override { return closing_; }
  uint32_t ClockSeed() override;

  Game game{*this};

 private:
  void Handle(int message);

  PageView view_;
  std::map<int, std::unique_ptr<WebTimer>> timers_;
  std::vector<int> held_;  // input that waits for the countdown's next step
  std::vector<std::unique_ptr<WebTimer>> dead_;
  int nextTimerId_ = 1;
  bool closing_ = false;
  bool checkFrames_ = false;
};

}  // namespace tekervo
