// The host services on the page: timers, frames on the canvas, the rules box and the message
// pump. Everything on the page side is in page.js, reached through `Tekervo`.
#include "host.h"

#include <emscripten.h>

#include <cmath>
#include <string>
#include <utility>

namespace tekervo {

const Game* ShownGame = nullptr;

class WebTimer : public HostTimer {
 public:
  WebTimer(int id, int intervalMs, std::function<void()> onTick)
      : id_(id), interval_(intervalMs), onTick_(std::move(onTick)) {}
  void SetEnabled(bool on) override {
    if (dead_ || on == enabled_) return;
    enabled_ = on;
    if (!realTime_) return page::SetTimer(id_, interval_, on);
    if (on) Arm(page::Now() + interval_);
  }
  bool Enabled() const override { return enabled_; }
  // On the page's own clock, never the test's: the countdown's steps were waits. The page has
  // one such wake-up, and the countdown's timers are never on together.
  void UseRealTime() { realTime_ = true; }
  // A real-time timer's wake-up came: true when it is due, and then armed for the next.
  bool Woken() {
    if (!Due()) return false;
    const double now = page::Now();
    if (now < due_ - 0.05) {
      Arm(due_);
      return false;
    }
    Arm(due_ + interval_ > now ? due_ + interval_ : now + interval_);
    return true;
  }
  void Kill() {
    SetEnabled(false);
    dead_ = true;
  }
  bool Due() const { return enabled_ && !dead_; }
  void Fire() { onTick_(); }

 private:
  int id_;
  int interval_;
  void Arm(double due) {
    due_ = due;
    page::WakeAt(due);
  }

  std::function<void()> onTick_;
  bool enabled_ = false;
  bool dead_ = false;
  bool realTime_ = false;
  double due_ = 0;
};

WebHost::WebHost(int screenWidth, int screenHeight, const Bitmap32& skull) : ShownHost(&view_) {
  checkFrames_ = page::Option("check");
  CreateGame(game, screenWidth, screenHeight, skull);
  for (HostTimer* t : {game.CountdownTimer, game.ThenTimer})
    static_cast<WebTimer*>(t)->UseRealTime();
  ShownGame = &game;
}

WebHost::~WebHost() {
  ShownGame = nullptr;
  ReleaseGame(game);
  for (auto& [id, timer] : timers_) timer->Kill();
}

void WebHost::Dispatch(int message) {
  const int kind = message & 15;
  if (closing_) return;
  // Between the countdown's steps the program at one computer waited without handling
  // messages: input that arrives meanwhile acts after the next step's frame.
  const bool input = kind == kKeyDown || kind == kKeyUp || kind == kMouseDown || kind == kMouseUp ||
                     kind == kDeactivate;
  if (input && CountdownWaits(game))
    held_.push_back(message);
  else
    Handle(message);
}

void WebHost::Handle(int message) {
  const int kind = message & 15, arg = message >> 4;
  if (closing_) return;
  switch (kind) {
    case kKeyDown:
      if (!shown().rulesOpen) FormKeyDown(game, arg);
      break;
    case kKeyUp:
      if (!shown().rulesOpen) FormKeyUp(game, arg);
      break;
    case kMouseDown:
    case kMouseUp:
      if (shown().rulesOpen || arg < 0 || arg > 2) break;
      if (kind == kMouseDown)
        FormMouseDown(game, MouseButton(arg));
      else
        FormMouseUp(game, MouseButton(arg));
      break;
    case kTimerTick: {
      auto it = timers_.find(arg);
      if (it == timers_.end() || !it->second->Due()) break;
      const bool main = it->second.get() == game.Timer1;
      const double start = main ? page::Now() : 0;
      it->second->Fire();  // may destroy the timer: it then waits in dead_
      if (main) page::TickTimed(start, page::Now());
      break;
    }
    case kWake: {
      auto* countdown = static_cast<WebTimer*>(game.CountdownTimer);
      auto* then = static_cast<WebTimer*>(game.ThenTimer);
      if (countdown && countdown->Woken()) {
        countdown->Fire();
        for (int m : std::exchange(held_, {})) Handle(m);
      } else if (then && then->Woken()) {
        then->Fire();
      }
      break;
    }
    case kRulesClosed:
      RulesClosedOnView();
      RulesBoxClose(game);
      break;
    case kDeactivate:
      FormDeactivate(game);
      break;
    default:
      break;
  }
}

void WebHost::CollectTimers() {
  dead_.clear();
}

HostTimer* WebHost::CreateTimer(int intervalMs, std::function<void()> onTick) {
  const int id = nextTimerId_++;
  auto timer = std::make_unique<WebTimer>(id, intervalMs, std::move(onTick));
  WebTimer* t = timer.get();
  timers_.emplace(id, std::move(timer));
  return t;
}

void WebHost::DestroyTimer(HostTimer* timer) {
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.get() != timer) continue;
    it->second->Kill();
    dead_.push_back(std::move(it->second));  // its handler may be running
    timers_.erase(it);
    return;
  }
}

void WebHost::Present(const std::vector<Rect>& changed) {
  page::PutFrame(game, changed);
  if (checkFrames_ && !changed.empty()) page::CheckFrame(game);
  page::FrameShown(game);
}

void WebHost::ShowRules() {
  // Input to the game is dropped until OK; timers go on firing.
  SetRulesOpen(true);
}

void WebHost::CloseWindow() {
  closing_ = true;
}

uint32_t WebHost::ClockSeed() {
  return page::Seed();
}

}  // namespace tekervo

// Test pages read the game's state through this (`?check`): 0 X, 1 Y, 2 Angle, 3 Score,
// 4 HasBullet, 5 Timer1 on, 6 the countdown's ring (0 when none runs), 7 InRound, 8 the field's
// digest. NaN when no game is shown.
extern "C" EMSCRIPTEN_KEEPALIVE double tekervo_probe(int player, int what) {
  using namespace tekervo;
  if (!ShownGame || ShownGame->Released || player < 1 || player > kPlayers) return NAN;
  const TPlayer& p = ShownGame->Players[player];
  switch (what) {
    case 0:
      return p.X;
    case 1:
      return p.Y;
    case 2:
      return p.Angle;
    case 3:
      return p.Score;
    case 4:
      return p.HasBullet;
    case 5:
      return ShownGame->Timer1 && ShownGame->Timer1->Enabled();
    case 6:
      return ShownGame->CountdownRing;
    case 7:
      return p.InRound;
    case 8:
      return FieldDigest(*ShownGame);
    default:
      return NAN;
  }
}

// Test pages only (`?check`): a pixel of the shown game's field changed behind its back, as the
// game of a peer that went its own way would have it.
extern "C" EMSCRIPTEN_KEEPALIVE void tekervo_diverge() {
  using namespace tekervo;
  if (!ShownGame || ShownGame->Released || !page::Option("check")) return;
  Bitmap8& field = const_cast<Game*>(ShownGame)->FieldBitmap;
  if (!field.Pixels.empty()) field.Pixels[field.Pixels.size() / 2] ^= 1;
}
