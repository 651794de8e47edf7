// The simulated host used by the core tests.
#include "sim_host.h"
#include "internal.h"

#include <algorithm>

namespace tekervo {

// Runs the game core on a simulated clock, so hours of play need no real waiting. RunFor picks the
// next due timer or queued event, moves now_ to it and runs its handler, which may itself add or
// destroy timers and events. Timers and events draw their tie-breaking numbers from the same
// armSeq_. The helpers at the end build a game on this host and drive it through countdowns,
// rounds and whole games.
void SimHost::Timer::SetEnabled(bool on) {
  if (dead) return;
  if (on && !enabled) {
    due = host->now_ + interval;
    armed = host->armSeq_++;
  }
  enabled = on;
}

// Sets due and armed directly, where SetEnabled would begin a new interval, so the timer fires at
// its old moment and in its old place among ties.
void SimHost::Timer::SetPhase(const TimerPhase& p) {
  if (dead) return;
  enabled = p.Enabled;
  due = p.Due;
  armed = p.Armed;
}

void SimHost::Save(Saved& out) const {
  out.now = now_;
  out.armSeq = armSeq_;
  out.events = events_;
  out.panel2 = panel2;
  out.newRace = newRace;
  out.closing = closing;
  out.rulesOpen = rulesOpen;
  out.active = active;
  out.scoreVisible = scoreVisible;
  out.computerShown = computerShown;
  out.scoreShown = scoreShown;
  out.modeTag = modeTag;
  out.gamesStarted = gamesStarted;
  out.rulesCloseAt = rulesCloseAt;
}

void SimHost::Restore(const Saved& s) {
  now_ = s.now;
  armSeq_ = s.armSeq;
  events_ = s.events;
  panel2 = s.panel2;
  newRace = s.newRace;
  closing = s.closing;
  rulesOpen = s.rulesOpen;
  active = s.active;
  scoreVisible = s.scoreVisible;
  computerShown = s.computerShown;
  scoreShown = s.scoreShown;
  modeTag = s.modeTag;
  gamesStarted = s.gamesStarted;
  rulesCloseAt = s.rulesCloseAt;
}

// The host owns the timer; the returned pointer stays good as timers_ grows, because the vector
// holds unique_ptrs.
HostTimer* SimHost::CreateTimer(int intervalMs, std::function<void()> onTick) {
  auto t = std::make_unique<Timer>();
  t->host = this;
  t->interval = intervalMs;
  t->onTick = std::move(onTick);
  timers_.push_back(std::move(t));
  return timers_.back().get();
}

// Only marks the timer: onTick may destroy its own timer, and Fire still touches it after the
// handler returns.
void SimHost::DestroyTimer(HostTimer* timer) {
  auto* t = static_cast<Timer*>(timer);
  t->enabled = false;
  t->dead = true;  // freed by Sweep once no handler of it is running
}

size_t SimHost::LiveTimers() const {
  return size_t(std::count_if(timers_.begin(), timers_.end(), [](auto& t) { return !t->dead; }));
}

void SimHost::Sweep() {
  std::erase_if(timers_, [](auto& t) { return t->dead && t->running == 0; });
}

// Among timers due at the same moment, the one armed first wins.
SimHost::Timer* SimHost::NextDue(int64_t limit) {
  Timer* best = nullptr;
  for (auto& t : timers_)
    if (t->enabled && !t->dead && t->due <= limit &&
        (!best || t->due < best->due || (t->due == best->due && t->armed < best->armed)))
      best = t.get();
  return best;
}

void SimHost::Fire(Timer* t) {
  // Moved on before the handler runs, so a handler that re-arms the timer has the last word. With
  // an interval of 11, due 22 becomes 33; fired late at 50, it becomes 61.
  t->due += t->interval;
  if (t->due <= now_) t->due = now_ + t->interval;  // a late timer does not catch up
  ++t->running;
  t->onTick();
  --t->running;
  Sweep();
}

bool SimHost::RunEventDue(int64_t limit) {
  auto it = std::min_element(events_.begin(), events_.end(), [](const Event& a, const Event& b) {
    return a.time != b.time ? a.time < b.time : a.order < b.order;
  });
  if (it == events_.end() || it->time > limit) return false;
  // Taken out and erased before it runs, since the event may itself change events_.
  auto run = std::move(it->run);
  now_ = std::max(now_, it->time);
  events_.erase(it);
  run();
  return true;
}

// Input stamped after the countdown's last step waits for its next one.
int64_t SimHost::InputUntil() const {
  if (!game || !CountdownWaits(*game)) return INT64_MAX;
  const auto* t = static_cast<const Timer*>(game->CountdownTimer);
  // The time of the last step: due 33 with an interval of 11 gives 22, so input stamped 27 waits
  // until the step at 33 has run.
  return t->due - t->interval;
}

void SimHost::At(int64_t time, std::function<void()> event) {
  events_.push_back({time, armSeq_++, std::move(event)});
}

void SimHost::RunFor(int64_t ms) {
  const int64_t end = now_ + ms;
  for (;;) {
    Timer* t = NextDue(end);
    if (rulesOpen) {
      // Timers due as it closes fire first; input meanwhile went to the box.
      if (rulesCloseAt <= end && (!t || rulesCloseAt < t->due)) {
        now_ = std::max(now_, rulesCloseAt);
        CloseRules();
        continue;
      }
    } else if (RunEventDue(std::min(t ? t->due : end, InputUntil()))) {
      continue;  // input due no later than the next timer
    }
    if (!t) break;
    now_ = std::max(now_, t->due);
    Fire(t);
  }
  // A handler that ran the host itself may have moved the clock past end; it must not go back.
  now_ = std::max(now_, end);
}

// Steps by 1 ms, so pred is tested only after everything runnable in that millisecond has run.
bool SimHost::RunUntil(const std::function<bool()>& pred, int64_t maxMs) {
  const int64_t end = now_ + maxMs;
  while (!pred() && now_ < end) RunFor(1);
  return pred();
}

void SimHost::ShowRules() {
  ++rulesShown;
  rulesOpen = true;
  rulesCloseAt = now_ + rulesOpenMs;
}

void SimHost::CloseRules() {
  rulesOpen = false;
  // Input stamped up to and including the closing time is dropped, not delayed: a box open from
  // 220 to 720 swallows an event at 720.
  std::erase_if(events_, [this](const Event& e) { return e.time <= now_; });
  if (game) RulesBoxClose(*game);
}

void SimHost::CloseWindow() {
  if (closing) return;
  // Set before the release, so a second call returns early.
  closing = true;
  if (game) ReleaseGame(*game);
}

void SimHost::Present(const std::vector<Rect>& changed) {
  if (holdFrames) {
    held.insert(held.end(), changed.begin(), changed.end());
  } else if (game) {
    const Bitmap8& field = game->FieldBitmap;
    if (backBuffer.Width != field.Width || backBuffer.Height != field.Height)
      backBuffer = Bitmap32(field.Width, field.Height);
    // Only the listed rectangles are composed, each at its own field position; a changed part
    // missing from the list keeps its old pixels.
    for (const Rect& r : changed) ComposeFrame(*game, r, backBuffer, r.Left, r.Top);
  }
  ++framesPresented;
  lastChanged = changed;
  if (onPresent) onPresent(changed);
}

Bitmap32 TestSkull() {
  constexpr uint32_t grey = 0xff848484, white = 0xffffffff, black = 0xff000000;
  Bitmap32 s(50, 48, grey);
  DrawEllipse(s, 5, 2, 45, 40, black, 2, std::optional<uint32_t>(white));
  FillRect(s, 14, 16, 22, 24, black);
  FillRect(s, 28, 16, 36, 24, black);
  return s;
}

// Starts a round from fixed seats without placement or countdown; players not seated are taken out
// first.
void PlayRound(Sim& s, int mode, std::initializer_list<Seat> seats) {
  Game& g = s.game;
  g.CurrentMode = GameModes[mode];
  UresImage(g, true, g.CurrentMode.Walls);
  s.host.panel2 = false;
  s.host.newRace = false;
  for (int i = 1; i <= kPlayers; ++i) {
    g.Players[i].InRound = false;
    s.host.active[i] = false;
  }
  for (const Seat& seat : seats) {
    TPlayer& p = g.Players[seat.player];
    p.InRound = true;
    p.X = seat.x;
    p.Y = seat.y;
    p.Angle = seat.angle;
    p.Turn = 0;
    p.Score = uint8_t(g.CurrentMode.StartScore);
    s.host.active[seat.player] = true;
  }
  g.ActivePlayerCount = uint8_t(seats.size());
  g.Timer1->Tag = 0;
  g.Timer1->SetEnabled(true);
}

// Waits until no countdown ring, pending ThenTimer or open rules box is left. Running out of time
// is not reported, so callers check the state they need.
void Settle(Sim& s) {
  s.host.RunUntil(
      [&s] {
        const Game& g = s.game;
        return g.CountdownRing == 0 && !(g.ThenTimer && g.ThenTimer->Enabled()) &&
               !s.host.rulesOpen;
      },
      1000000);
}

int CountColour(const Game& g, uint8_t colour) {
  const auto& px = g.FieldBitmap.Pixels;
  return int(std::count(px.begin(), px.end(), colour));
}

Sim::Sim(int fieldWidth, int fieldHeight, uint32_t seed) {
  // Seed and game are set before CreateGame, so they are in place if it calls the host.
  host.seed = seed;
  host.game = &game;
  CreateGame(game, fieldWidth + 120, fieldHeight, TestSkull());
}

WholeGame PlayWholeGame(Sim& s, int mode, const std::vector<int>& levels, int maxRounds,
                        int maxRoundTicks) {
  Game& g = s.game;
  SimHost& h = s.host;
  h.newRace = false;
  h.modeTag = mode;
  for (size_t k = 0; k < levels.size(); ++k) {
    h.active[k + 1] = true;
    SetComputer(g, int(k) + 1, levels[k]);
  }
  FormKeyDown(g, VK_SPACE);
  Settle(s);
  WholeGame r;
  while (r.rounds < maxRounds && g.Timer1->Enabled()) {
    for (int t = 0; t < maxRoundTicks && g.Timer1->Enabled(); ++t) h.RunFor(kTickMs);
    // Such a round is not counted, and finished is not set.
    if (g.Timer1->Enabled()) break;  // a round without end
    ++r.rounds;
    // Whoever is still in the round when its timer stops is credited with it.
    for (int i = 1; i <= kPlayers; ++i) r.roundWins[i] += g.Players[i].InRound;
    if (h.panel2) {
      r.finished = true;
      // Strictly greater, so a tie goes to the lowest number: scores 5, 9, 9 make player 2 the
      // winner.
      for (int i = 1; i <= kPlayers; ++i)
        if (!r.winner || g.Players[i].Score > g.Players[r.winner].Score) r.winner = i;
      break;
    }
    FormKeyDown(g, VK_SPACE);
    Settle(s);
  }
  g.Timer1->SetEnabled(false);
  return r;
}

}  // namespace tekervo
