// The room's game played from the log on the virtual clock, and what it shows kept for the room's
// view.
#include "lockstep_host.h"

#include <algorithm>

#include "internal.h"
#include "rewind.h"

namespace tekervo {

namespace {

constexpr uint64_t kDigestEveryMs = 1000;
// Digests older than this are not sent: the server compares only recent ones.
constexpr uint64_t kDigestWindowMs = 20000;
// Taps on rows sent before the menu came back (a game's end, Esc) arrive within this of it: they
// change nothing.
constexpr uint64_t kClaimDeadMs = 500;
constexpr int kFirst = 0, kSecond = 1;  // a row's controls
static_assert(wire::kRows == kPlayers);

uint64_t FrameDigest(const Game& g) {
  wire::Hasher h;
  h.Add(g.FieldBitmap.Pixels);
  for (const ShownMark& m : g.FrameMarks) {
    h.Add(uint64_t(m.Player));
    h.Add(uint64_t(uint32_t(m.X)) | uint64_t(uint32_t(m.Y)) << 32);
  }
  return h.Value();
}

}  // namespace

struct LockstepHost::VTimer : HostTimer {
  LockstepHost* host = nullptr;
  int interval = kTickMs;
  std::function<void()> onTick;
  bool enabled = false;
  bool dead = false;
  int running = 0;
  uint64_t due = 0;
  uint64_t armed = 0;
  void SetEnabled(bool on) override {
    if (dead) return;
    if (on && !enabled) {
      // The ticks on the room's grid of whole intervals, where the server's steps fall when
      // its step is the tick: a tick is then confirmed as it falls due, and waits for no step.
      // The countdown's steps follow one another as its waits did at one computer.
      const uint64_t every = uint64_t(std::max(1, interval));
      due = interval == kTickMs ? (host->now_ / every + 1) * every
                                : host->now_ + uint64_t(std::max(0, interval));
      armed = host->armSeq_++;
    }
    enabled = on;
  }
  bool Enabled() const override { return enabled; }
  TimerPhase Phase() const override { return {enabled, int64_t(due), armed}; }
  void SetPhase(const TimerPhase& p) override {
    if (dead) return;
    enabled = p.Enabled;
    due = uint64_t(p.Due);
    armed = p.Armed;
  }
};

struct LockstepHost::Saved {
  uint64_t now = 0, nextDigest = 0, armSeq = 0;
  uint64_t played = 0;
  uint64_t markAfter = 0;  // nothing played came later: an event after it may be put in late
  std::set<uint32_t> peers;
  Pressed keys, buttons;
  std::array<uint32_t, kPlayers + 1> owners{};
  std::map<uint32_t, int> refused;
  uint32_t answered = 0;
  uint64_t claimsFrom = 0;
  Shown shown;
};

LockstepHost::LockstepHost(Session& s, uint32_t seed)
    : ShownHost(nullptr), s_(s), seed_(seed), nextDigest_(kDigestEveryMs) {}

LockstepHost::~LockstepHost() {
  rewind_.reset();
  ReleaseGame(game);
}

void LockstepHost::KeepHistory() {
  if (rewind_ || game.Released) return;
  rewind_ = std::make_unique<Rewind>(game);
  marks_.resize(Rewind::kMaxTicks);
  MarkAt(now_);
}

void LockstepHost::Start(int screenWidth, int screenHeight, const Bitmap32& skull) {
  CreateGame(game, screenWidth, screenHeight, skull);
}

bool LockstepHost::StepOnce(uint64_t limit) {
  if (game.Released) return false;
  reached_ = std::max(reached_, limit);
  VTimer* t = NextDue(limit);
  const wire::Event* next = NextEvent();
  if (next && next->time <= std::min(limit, InputUntil()) && (!t || next->time <= t->due)) {
    const wire::Event e = *next;
    MarkBefore(std::max(now_, e.time));
    ++played_;
    SetNow(e.time);
    Dispatch(e);
    TellOwners();
    Trim();
    return true;
  }
  if (!t) return false;
  MarkBefore(std::max(now_, t->due));
  SetNow(t->due);
  Fire(t);
  TellOwners();
  return true;
}

void LockstepHost::SettleAt(uint64_t t) {
  reached_ = std::max(reached_, t);
  settled_ = std::max(settled_, t);
  MarkBefore(t);
  SetNow(t);
  DigestsBefore(t + 1);
}

uint64_t LockstepHost::NextTime() const {
  uint64_t next = UINT64_MAX;
  for (const auto& t : timers_)
    if (t->enabled && !t->dead) next = std::min(next, std::max(t->due, now_));
  // Input held for the countdown's next step comes with it.
  const wire::Event* e = NextEvent();
  if (e && e->time <= InputUntil()) next = std::min(next, e->time);
  return next;
}

const wire::Event* LockstepHost::NextEvent() const {
  return played_ < logBase_ + log_.size() ? &log_[size_t(played_ - logBase_)] : nullptr;
}

// The log is in time order: an event goes after those of its own time. Nothing at its time or
// later played yet, it only waits its turn.
bool LockstepHost::InsertLate(const wire::Event& e) {
  const auto at = std::upper_bound(log_.begin(), log_.end(), e.time,
                                   [](uint64_t t, const wire::Event& x) { return t < x.time; });
  const uint64_t place = logBase_ + uint64_t(at - log_.begin());
  if (place >= played_ && e.time > now_) {
    log_.insert(at, e);
    return true;
  }
  if (!rewind_ || game.Released) return false;
  auto mark = [this](int ticks) -> Saved& {
    return marks_[size_t((markCount_ - uint64_t(ticks)) % Rewind::kMaxTicks)];
  };
  int ticks = 1;
  while (ticks <= rewind_->Depth() && mark(ticks).markAfter >= e.time) ++ticks;
  if (ticks > rewind_->Depth() || place < mark(ticks).played) return false;
  log_.insert(at, e);
  // The game first: a bullet made again arms a timer, whose order the host's own then resets.
  rewind_->RollBack(ticks);
  Restore(mark(ticks));
  markCount_ -= uint64_t(ticks);
  TellOwners();
  while (StepOnce(reached_)) {
  }
  if (settled_ > now_) SettleAt(settled_);
  TellOwners();
  s_.ShowLine();
  return true;
}

// The tick that ends at the next multiple of kTickMs at or after `t` begins.
void LockstepHost::MarkBefore(uint64_t t) {
  if (rewind_ && t > markAfter_) MarkAt((t - 1) / kTickMs * kTickMs);
}

// Nothing played so far came after `key`.
void LockstepHost::MarkAt(uint64_t key) {
  markAfter_ = key;  // saved as the mark's own, so that the replay marks it again
  rewind_->Mark();
  Save(marks_[size_t(markCount_++ % Rewind::kMaxTicks)]);
  markAfter_ = key / kTickMs * kTickMs + kTickMs;
}

void LockstepHost::Save(Saved& out) const {
  out.now = now_;
  out.nextDigest = nextDigest_;
  out.armSeq = armSeq_;
  out.played = played_;
  out.markAfter = markAfter_;
  out.peers = peers_;
  out.keys = keys_;
  out.buttons = buttons_;
  out.owners = owners_;
  out.refused = refused_;
  out.answered = answered_;
  out.claimsFrom = claimsFrom_;
  out.shown = shown();
}

void LockstepHost::Restore(const Saved& s) {
  now_ = s.now;
  nextDigest_ = s.nextDigest;
  armSeq_ = s.armSeq;
  played_ = s.played;
  markAfter_ = s.markAfter;
  peers_ = s.peers;
  keys_ = s.keys;
  buttons_ = s.buttons;
  owners_ = s.owners;
  refused_ = s.refused;
  answered_ = s.answered;
  claimsFrom_ = s.claimsFrom;
  PutBack(s.shown);
}

void LockstepHost::Trim() {
  uint64_t keep = played_;
  if (rewind_ && rewind_->Depth() > 0)
    keep = std::min(
        keep, marks_[size_t((markCount_ - uint64_t(rewind_->Depth())) % Rewind::kMaxTicks)].played);
  for (; logBase_ < keep; ++logBase_) log_.pop_front();
}

// The countdown's time between steps was one wait at one computer: input stamped after its last
// step waits for the next one.
uint64_t LockstepHost::InputUntil() const {
  if (!CountdownWaits(game)) return UINT64_MAX;
  const auto* t = static_cast<const VTimer*>(game.CountdownTimer);
  return t->due - uint64_t(t->interval);
}

void LockstepHost::Mirror() {
  if (Mirrored() || game.Released) return;
  ShowOn(&s_.view_);
  s_.view_.ShowField(&game);
  TellOwners(true);
}

int LockstepHost::Refused(uint32_t peer) const {
  const auto it = refused_.find(peer);
  return it == refused_.end() ? 0 : it->second;
}

void LockstepHost::EndGame() {
  if (RulesOpen()) SetRulesOpen(false);
  rewind_.reset();
  ReleaseGame(game);
}

HostTimer* LockstepHost::CreateTimer(int intervalMs, std::function<void()> onTick) {
  auto t = std::make_unique<VTimer>();
  t->host = this;
  t->interval = intervalMs;
  t->onTick = std::move(onTick);
  timers_.push_back(std::move(t));
  return timers_.back().get();
}

void LockstepHost::DestroyTimer(HostTimer* timer) {
  auto* t = static_cast<VTimer*>(timer);
  t->enabled = false;
  t->dead = true;  // freed once no handler of it runs
}

void LockstepHost::Present(const std::vector<Rect>& changed) {
  if (s_.onFrame) s_.onFrame(now_, FrameDigest(game));
  if (Mirrored()) s_.view_.Present(changed);
}

void LockstepHost::SetPanel2Visible(bool on) {
  if (on && !Panel2Visible()) claimsFrom_ = now_ + kClaimDeadMs;
  if (on != Panel2Visible()) refused_.clear();
  ShownHost::SetPanel2Visible(on);
  s_.ShowLine();
}

void LockstepHost::SetNewRaceLabelVisible(bool on) {
  ShownHost::SetNewRaceLabelVisible(on);
  s_.ShowLine();
}

void LockstepHost::SetActiveLabelVisible(int player, bool on) {
  ShownHost::SetActiveLabelVisible(player, on);
  if (!on) Disown(player);
}

void LockstepHost::ShowComputer(int player, int level) {
  ShownHost::ShowComputer(player, level);
  if (level) Disown(player);
}

// The box takes every peer's keyboard: what is down counts as released. It stays open until a
// peer's close is in the log; timers go on meanwhile and input to the game is dropped.
void LockstepHost::ShowRules() {
  ReleaseAll();
  SetRulesOpen(true);
}

void LockstepHost::SetNow(uint64_t t) {
  DigestsBefore(t);
  now_ = std::max(now_, t);
}

// A digest for every whole second of room time before t, of the game as it stands: the same
// on every peer, since every peer has played the same log up to here.
void LockstepHost::DigestsBefore(uint64_t t) {
  while (nextDigest_ < t && !game.Released) {
    const uint64_t at = nextDigest_;
    nextDigest_ += kDigestEveryMs;
    // Catching up, older ones would be compared with nothing: not worth hashing the field.
    const bool send = at + kDigestWindowMs >= s_.confirmed_ && at >= digestsSent_;
    if (!send && !s_.onDigest) continue;
    const uint64_t value = GameDigest();
    if (s_.onDigest) s_.onDigest(at, value);
    if (!send) continue;
    digestsSent_ = at + 1;
    s_.SendToRoom(wire::Encode(wire::DigestMessage{at, value}));
  }
}

uint64_t LockstepHost::GameDigest() const {
  const Shown& shown = this->shown();
  wire::Hasher h;
  h.Add(game.FieldBitmap.Pixels);
  for (int i = 1; i <= kPlayers; ++i) {
    const TPlayer& p = game.Players[i];
    h.AddReal(p.X);
    h.AddReal(p.Y);
    h.Add(uint64_t(uint32_t(p.Angle)) | uint64_t(uint8_t(p.Turn)) << 32 | uint64_t(p.Score) << 40 |
          uint64_t(p.InRound) << 48 | uint64_t(p.HasBullet) << 49 |
          uint64_t(shown.rows[i].joined) << 50 | uint64_t(shown.rows[i].inGame) << 51);
    h.Add(owners_[i]);
    h.Add(uint64_t(uint32_t(p.MarkFrames)));
    if (p.Bullet) {
      h.AddReal(p.Bullet->X);
      h.AddReal(p.Bullet->Y);
      h.Add(uint64_t(p.Bullet->FTimer->Enabled()));
    }
  }
  h.Add(uint64_t(game.Timer1 && game.Timer1->Enabled()) | uint64_t(shown.menu) << 1 |
        uint64_t(shown.newRoundPrompt) << 2 | uint64_t(shown.mode) << 8);
  h.Add(uint64_t(game.Timer1 ? uint32_t(game.Timer1->Tag) : 0));
  h.Add(uint64_t(game.TrailPoints.size()));
  return h.Value();
}

LockstepHost::VTimer* LockstepHost::NextDue(uint64_t limit) {
  VTimer* best = nullptr;
  for (auto& t : timers_)
    if (t->enabled && !t->dead && t->due <= limit &&
        (!best || t->due < best->due || (t->due == best->due && t->armed < best->armed)))
      best = t.get();
  return best;
}

void LockstepHost::Fire(VTimer* t) {
  t->due += uint64_t(t->interval);
  if (t->due <= now_) t->due = now_ + uint64_t(t->interval);  // a late timer does not catch up
  ++t->running;
  t->onTick();
  --t->running;
  std::erase_if(timers_, [](auto& p) { return p->dead && p->running == 0; });
}

// One logged event, as the keys and buttons of every peer would act at one computer: a key
// counts as down while it is down on any peer.
void LockstepHost::Dispatch(const wire::Event& e) {
  using wire::Input;
  if (e.kind == Input::Join) {
    peers_.insert(e.peer);
    s_.ShowLine();
    return;
  }
  if (e.kind == Input::Leave) {
    Leave(e.peer);
    return;
  }
  if (!peers_.contains(e.peer)) return;  // gone: nothing of it acts any more
  if (e.peer == s_.peer_ && (e.kind == Input::Claim || e.kind == Input::Release)) ++answered_;
  if (RulesOpen()) {
    // The box has every keyboard: only its close counts.
    if (e.kind != Input::RulesClose) return;
    SetRulesOpen(false);
    RulesBoxClose(game);
    return;
  }
  switch (e.kind) {
    case Input::KeyDown:
      // Esc in the menu takes its peer out of the room instead of closing everyone's game.
      if (e.arg == VK_ESCAPE && Panel2Visible()) {
        Leave(e.peer);
        return;
      }
      keys_[e.peer].insert(e.arg);
      FormKeyDown(game, e.arg);
      return;
    case Input::KeyUp:
      if (keys_[e.peer].erase(e.arg) && !DownOnAnyPeer(keys_, e.arg)) FormKeyUp(game, e.arg);
      return;
    case Input::MouseDown:
      buttons_[e.peer].insert(e.arg);
      FormMouseDown(game, MouseButton(e.arg));
      return;
    case Input::MouseUp:
      if (buttons_[e.peer].erase(e.arg) && !DownOnAnyPeer(buttons_, e.arg))
        FormMouseUp(game, MouseButton(e.arg));
      return;
    case Input::Deactivate:
      Release(e.peer);  // away, not gone: its rows stay its own
      return;
    case Input::Claim:
    case Input::Release:
    case Input::Steer:
    case Input::Back:
      DispatchRow(e);
      return;
    default:
      return;
  }
}

bool LockstepHost::DownOnAnyPeer(const Pressed& pressed, int what) {
  return std::any_of(pressed.begin(), pressed.end(),
                     [what](auto& p) { return p.second.contains(what); });
}

// Whatever a peer has down is let go, at one moment of the log that every peer shares.
void LockstepHost::Release(uint32_t peer) {
  const std::set<int> keys = std::move(keys_[peer]), buttons = std::move(buttons_[peer]);
  keys_.erase(peer);
  buttons_.erase(peer);
  for (int k : keys)
    if (!DownOnAnyPeer(keys_, k) && !game.Released) FormKeyUp(game, k);
  for (int b : buttons)
    if (!DownOnAnyPeer(buttons_, b) && !game.Released) FormMouseUp(game, MouseButton(b));
}

void LockstepHost::ReleaseAll() {
  keys_.clear();
  buttons_.clear();
  FormDeactivate(game);
}

void LockstepHost::Leave(uint32_t peer) {
  if (!peers_.erase(peer)) return;
  Release(peer);
  refused_.erase(peer);
  for (int row = 1; row <= kPlayers; ++row) {
    if (owners_[row] != peer) continue;
    owners_[row] = 0;
    // In a round its line goes on straight to the round's end, as a keyboard left alone's would.
    if (Panel2Visible()) PressInMenu(row, kSecond);
  }
  if (peer == s_.peer_) s_.End(Status::Left);
  s_.ShowLine();
}

// A claim or release counts only in the menu and once taps from before it are over; steering
// and Back only outside the menu, from the row's owner, so that one in flight as the menu comes
// back is never a menu key.
void LockstepHost::DispatchRow(const wire::Event& e) {
  if (e.kind == wire::Input::Steer) return Steer(e.peer, wire::FromSteerArg(e.arg));
  if (e.kind == wire::Input::Back) {
    if (!Panel2Visible() && owners_[e.arg] == e.peer) FormKeyDown(game, VK_ESCAPE);
    return;
  }
  if (!Panel2Visible() || now_ < claimsFrom_) return;
  if (e.kind == wire::Input::Claim) return Claim(e.peer, e.arg);
  if (owners_[e.arg] != e.peer) return;
  refused_.erase(e.peer);
  owners_[e.arg] = 0;
  PressInMenu(e.arg, kSecond);
}

// The first claim of a free row in the log wins it; a claim of a taken one changes nothing.
void LockstepHost::Claim(uint32_t peer, int row) {
  if (owners_[row] == peer) return;
  if (owners_[row] || shown().rows[row].joined) {
    refused_[peer] = row;
    return;
  }
  refused_.erase(peer);
  for (int other = 1; other <= kPlayers; ++other)
    if (owners_[other] == peer) {
      owners_[other] = 0;
      PressInMenu(other, kSecond);
    }
  PressInMenu(row, kFirst);
  if (shown().rows[row].joined) owners_[row] = peer;
}

void LockstepHost::Steer(uint32_t peer, wire::Steering s) {
  const bool mouse = s.row == kMousePlayer;
  const TPlayer& p = game.Players[s.row];
  const int what = mouse ? s.control : std::array{p.KeyLeft, p.KeyRight, p.KeyFire}[s.control];
  Pressed& pressed = mouse ? buttons_ : keys_;
  if (!s.down) {
    if (!pressed[peer].erase(what) || DownOnAnyPeer(pressed, what)) return;
    if (mouse)
      FormMouseUp(game, MouseButton(what));
    else
      FormKeyUp(game, what);
    return;
  }
  if (Panel2Visible() || owners_[s.row] != peer) return;
  pressed[peer].insert(what);
  if (mouse)
    FormMouseDown(game, MouseButton(what));
  else
    FormKeyDown(game, what);
}

void LockstepHost::PressInMenu(int row, int control) {
  if (row == kMousePlayer)
    FormMouseDown(game, MouseButton(control));
  else
    FormKeyDown(game, control == kFirst ? game.Players[row].KeyLeft : game.Players[row].KeyRight);
}

void LockstepHost::Disown(int row) {
  owners_[row] = 0;
  std::erase_if(refused_, [row](auto& r) { return r.second == row; });
}

void LockstepHost::TellOwners(bool whole) {
  if (!Mirrored()) return;
  const RowOwners now{owners_, s_.peer_, Refused(s_.peer_), answered_};
  if (!whole && now == told_) return;
  told_ = now;
  s_.view_.ShowOwners(now);
}

}  // namespace tekervo
