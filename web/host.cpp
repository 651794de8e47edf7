// The host services on the page: timers, controls, frames on the canvas, the rules box and the
// message pump. Everything on the page side is in page.js, reached through `Tekervo`.
#include "host.h"

#include <emscripten.h>

#include <cmath>
#include <string>

namespace tekervo {

// clang-format off
EM_ASYNC_JS(int, js_wait_message, (), { return await Tekervo.nextMessage(); });
EM_JS(int, js_poll_message, (), { return Tekervo.pollMessage(); });
EM_JS(void, js_timer, (int id, int ms, int on), { Tekervo.setTimer(id, ms, on); });
EM_JS(void, js_put, (const void* pixels, int x, int y, int w, int h), {
  Tekervo.putPixels(HEAPU8, pixels, x, y, w, h);
});
EM_JS(void, js_show, (const char* control, int on), {
  Tekervo.show(UTF8ToString(control), on);
});
EM_JS(void, js_score, (int player, int score), { Tekervo.showScore(player, score); });
EM_JS(void, js_colour, (int player, int rgb), { Tekervo.setPlayerColour(player, rgb); });
EM_JS(void, js_mode, (int mode), { Tekervo.selectMode(mode); });
EM_JS(void, js_rules, (const char* text), { Tekervo.openRules(UTF8ToString(text)); });
EM_JS(double, js_seed, (), { return Tekervo.seed(); });
EM_JS(int, js_option, (const char* name), { return Tekervo.option(UTF8ToString(name)); });
EM_JS(void, js_tick_timed, (double start, double end), { Tekervo.tickTimed(start, end); });
EM_JS(void, js_check_frame, (const void* pixels, int w, int h), {
  Tekervo.checkFrame(HEAPU8, pixels, w, h);
});
// clang-format on

namespace {

WebHost* shown = nullptr;  // the game on the page, for the test pages' probe

// 0xffRRGGBB to the canvas' byte order, R G B A.
void ToCanvasOrder(Bitmap32& b) {
  for (uint32_t& p : b.Pixels)
    p = 0xff000000u | (p & 0xff00u) | ((p >> 16) & 0xffu) | ((p & 0xffu) << 16);
}

}  // namespace

int WaitMessage() {
  // Only an empty queue is worth unwinding the stack for.
  const int waiting = js_poll_message();
  return waiting ? waiting : js_wait_message();
}

int PollMessage() {
  return js_poll_message();
}

class WebTimer : public HostTimer {
 public:
  WebTimer(int id, int intervalMs, std::function<void()> onTick)
      : id_(id), interval_(intervalMs), onTick_(std::move(onTick)) {}
  void SetEnabled(bool on) override {
    if (dead_ || on == enabled_) return;
    enabled_ = on;
    js_timer(id_, interval_, on);
  }
  bool Enabled() const override { return enabled_; }
  void Kill() {
    SetEnabled(false);
    dead_ = true;
  }
  bool Due() const { return enabled_ && !dead_; }
  void Fire() { onTick_(); }

 private:
  int id_;
  int interval_;
  std::function<void()> onTick_;
  bool enabled_ = false;
  bool dead_ = false;
};

WebHost::WebHost(int screenWidth, int screenHeight, const Bitmap32& skull) {
  checkFrames_ = js_option("check") != 0;
  for (int i = 1; i <= kPlayers; ++i) js_colour(i, int(PlayerColors[i]));
  CreateGame(game, screenWidth, screenHeight, skull);
  shown = this;
}

WebHost::~WebHost() {
  shown = nullptr;
  ReleaseGame(game);
  for (auto& [id, timer] : timers_) timer->Kill();
}

void WebHost::Dispatch(int message) {
  const int kind = message & 15, arg = message >> 4;
  if (closing_) return;
  switch (kind) {
    case kKeyDown:
      if (!rulesOpen_) FormKeyDown(game, arg);
      break;
    case kKeyUp:
      if (!rulesOpen_) FormKeyUp(game, arg);
      break;
    case kMouseDown:
    case kMouseUp:
      if (rulesOpen_ || arg < 0 || arg > 2) break;
      if (kind == kMouseDown)
        FormMouseDown(game, MouseButton(arg));
      else
        FormMouseUp(game, MouseButton(arg));
      break;
    case kTimerTick: {
      auto it = timers_.find(arg);
      if (it == timers_.end() || !it->second->Due()) break;
      const bool main = it->second.get() == game.Timer1;
      const double start = main ? emscripten_get_now() : 0;
      it->second->Fire();  // may destroy the timer: it then waits in dead_
      if (main) js_tick_timed(start, emscripten_get_now());
      break;
    }
    case kRulesClosed:
      rulesOpen_ = false;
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
  for (const Rect& r : changed) {
    const int w = r.Right - r.Left, h = r.Bottom - r.Top;
    if (w <= 0 || h <= 0) continue;
    scratch_.Width = w;  // reuses the memory of earlier places
    scratch_.Height = h;
    scratch_.Pixels.resize(size_t(w) * h);
    ComposeFrame(game, r, scratch_, 0, 0);
    ToCanvasOrder(scratch_);
    js_put(scratch_.Pixels.data(), r.Left, r.Top, w, h);
  }
  if (checkFrames_ && !changed.empty()) CheckFrame();
}

// Test pages only: the whole field composed again, for the page to compare with the canvas.
void WebHost::CheckFrame() {
  Bitmap32 full(game.FieldBitmap.Width, game.FieldBitmap.Height);
  ComposeFrame(game, full.Bounds(), full, 0, 0);
  ToCanvasOrder(full);
  js_check_frame(full.Pixels.data(), full.Width, full.Height);
}

void WebHost::SetPanel2Visible(bool on) {
  panel2_ = on;
  js_show("Panel2", on);
}

void WebHost::SetNewRaceLabelVisible(bool on) {
  newRace_ = on;
  js_show("NewRaceLabel", on);
}

void WebHost::SetActiveLabelVisible(int player, bool on) {
  if (player < 1 || player > kPlayers) return;
  active_[player] = on;
  js_show(("Active" + std::to_string(player)).c_str(), on);
}

void WebHost::SetScoreLabelVisible(int player, bool on) {
  js_show(("Score" + std::to_string(player)).c_str(), on);
}

void WebHost::ShowScore(int player, int score) {
  js_score(player, score);
}

void WebHost::SelectMode(int mode) {
  modeTag_ = mode;
  js_mode(mode);
}

void WebHost::ShowRules() {
  // Modal: input to the game is dropped until OK, timers go on firing.
  rulesOpen_ = true;
  js_rules(RulesText);
  while (rulesOpen_ && !closing_) Dispatch(WaitMessage());
}

void WebHost::CloseWindow() {
  closing_ = true;
}

void WebHost::ProcessMessages() {
  // The page posts only while the game waits, so everything posted is here already.
  while (const int m = PollMessage()) Dispatch(m);
}

void WebHost::Wait(int ms) {
  emscripten_sleep(unsigned(ms));
}

uint32_t WebHost::ClockSeed() {
  return uint32_t(uint64_t(js_seed()));
}

}  // namespace tekervo

// Test pages read the game's state through this (`?check`): 0 X, 1 Y, 2 Angle, 3 Score,
// 4 HasBullet, 5 Timer1 on. NaN when no game is shown.
extern "C" EMSCRIPTEN_KEEPALIVE double tekervo_probe(int player, int what) {
  using namespace tekervo;
  if (!shown || player < 1 || player > kPlayers) return NAN;
  const TPlayer& p = shown->game.Players[player];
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
      return shown->game.Timer1 && shown->game.Timer1->Enabled();
    default:
      return NAN;
  }
}
