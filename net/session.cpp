// The lockstep session: the room's log played into the core from a virtual clock.
#include "session.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "internal.h"
#include "trig_tables.h"

namespace tekervo {

namespace {

constexpr uint64_t kDigestEveryMs = 1000;
// Digests older than this are not sent: the server compares only recent ones.
constexpr uint64_t kDigestWindowMs = 20000;
// Kept between the paced clock and the newest step. Steps come when there is input and on the
// room's grid of ticks, where the game's timers fall: the clock need not keep a step behind.
constexpr double kMarginMs = 1;
// The clock keeps as far behind the room as all but the latest 2% of the steps of the last five
// seconds came: network jitter is covered, and a single step held up (often by this very
// program being busy, when every frame is late anyway) delays once instead of adding latency
// for seconds.
constexpr double kLagWindowMs = 5000;
constexpr double kLagQuantile = 0.98;
// The clock closes a gap to where it should be at the gap divided by this per millisecond.
constexpr double kPullMs = 500;
// Further behind than this, the game is played without showing it until it has caught up.
constexpr double kSkipMs = 1000;
// While catching up, the program's own events are handled at least this often.
constexpr double kYieldMs = 30;
// How long a server may take to welcome a peer once the connection is open.
constexpr double kWelcomeMs = 10000;
// Coming back after a lost connection: the first try after this, each wait twice the one
// before up to the most, and no more tries once the connection has been gone for so long.
constexpr double kFirstRetryMs = 250;
constexpr double kMostRetryMs = 4000;
constexpr double kGiveUpMs = 30000;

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

std::string StatusText(Status status, uint32_t waitS) {
  const std::string in = std::to_string(waitS) + " másodperc múlva.";
  switch (status) {
    case Status::Connecting:
      return "Kapcsolódás a szerverhez...";
    case Status::Joining:
      return "Belépés a szobába...";
    case Status::Playing:
    case Status::Left:
      return "";
    case Status::Reconnecting:
      return "Megszakadt a kapcsolat, újracsatlakozás...";
    case Status::Gone:
      return "Nem sikerült visszatérni a szobába.";
    case Status::Unreachable:
      return "A szerver nem érhető el.";
    case Status::Lost:
      return "Megszakadt a kapcsolat a szerverrel.";
    case Status::NoRoom:
      return "Nincs ilyen szoba.";
    case Status::RoomFull:
      return "A szoba megtelt.";
    case Status::ServerFull:
      return "A szerver megtelt, próbálja később.";
    case Status::Version:
      return "A szerver a játék másik változatát futtatja.";
    case Status::Tables:
      return "Ez a gép másként számol, mint a többi: nem léphet be.";
    case Status::Disagree:
      return "Eltérés: a gépek nem ugyanazt a játékot látják. A szoba bezárult.";
    case Status::Refused:
      return "A szerver bontotta a kapcsolatot.";
    case Status::Closing:
      return "A szerver leállt.";
    case Status::LogFull:
      return "A szoba betelt, a játék véget ért.";
    case Status::TooManyRooms:
      if (waitS == 0)
        return "Erről a címről túl sok szoba van nyitva; próbálja újra, ha valamelyik bezárult.";
      return "Erről a címről most nem nyitható több szoba; próbálja újra " + in;
    case Status::TooManyGuesses:
      return "Túl sok hibás szobakód erről a címről; próbálja újra " + in;
    case Status::Differs:
      return "Ez a gép nem ugyanazt a játékot látja, mint a szoba többi gépe: kilépett a "
             "szobából.";
    case Status::OverMemory:
      return "A szoba túl sok memóriát foglalt a szerveren, a játék véget ért.";
    case Status::Untrusted:
      return "A szerver tanúsítványa nem megbízható.";
  }
  return "";
}

// The game's host in a room: timers on the virtual clock, input from the log, the controls'
// flow kept here and mirrored to the display once the game has caught up with the room.
class LockstepHost : public Host {
 public:
  LockstepHost(Session& s, uint32_t seed) : s_(s), seed_(seed) {}
  ~LockstepHost() override { ReleaseGame(game); }

  struct VTimer : HostTimer {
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
  };

  void Start(int screenWidth, int screenHeight, const Bitmap32& skull) {
    CreateGame(game, screenWidth, screenHeight, skull);
  }

  void Append(const wire::Event& e) { log_.push_back(e); }

  // Plays the next timer or event due no later than `limit`; false when there is none.
  bool StepOnce(uint64_t limit) {
    if (game.Released) return false;
    VTimer* t = NextDue(limit);
    if (!log_.empty() && log_.front().time <= std::min(limit, InputUntil()) &&
        (!t || log_.front().time <= t->due)) {
      const wire::Event e = log_.front();
      log_.pop_front();
      SetNow(e.time);
      Dispatch(e);
      return true;
    }
    if (!t) return false;
    SetNow(t->due);
    Fire(t);
    return true;
  }

  // Time passes to `t` with nothing due before it.
  void SettleAt(uint64_t t) {
    SetNow(t);
    DigestsBefore(t + 1);
  }

  // The room time of the next thing that will happen, as far as is known.
  uint64_t NextTime() const {
    uint64_t next = UINT64_MAX;
    for (const auto& t : timers_)
      if (t->enabled && !t->dead) next = std::min(next, std::max(t->due, now_));
    // Input held for the countdown's next step comes with it.
    if (!log_.empty() && log_.front().time <= InputUntil())
      next = std::min(next, log_.front().time);
    return next;
  }

  // The display shows the game from now on.
  void Mirror() {
    if (mirrored_ || game.Released) return;
    mirrored_ = true;
    Display& d = s_.display_;
    d.SetPanel2Visible(panel2_);
    d.SetNewRaceLabelVisible(newRace_);
    d.SelectMode(modeTag_);
    for (int i = 1; i <= kPlayers; ++i) {
      d.SetActiveLabelVisible(i, active_[i]);
      d.ShowComputer(i, game.Computer[i]);
      d.SetScoreLabelVisible(i, scoreVisible_[i]);
      d.ShowScore(i, scores_[i]);
    }
    d.ShowField(&game);
    if (rulesOpen_) d.OpenRules();
  }
  bool Mirrored() const { return mirrored_; }
  void Unmirror() { mirrored_ = false; }
  bool RulesOpen() const { return rulesOpen_; }
  uint64_t Now() const { return now_; }
  size_t Peers() const { return peers_.size(); }

  // Host
  HostTimer* CreateTimer(int intervalMs, std::function<void()> onTick) override {
    auto t = std::make_unique<VTimer>();
    t->host = this;
    t->interval = intervalMs;
    t->onTick = std::move(onTick);
    timers_.push_back(std::move(t));
    return timers_.back().get();
  }
  void DestroyTimer(HostTimer* timer) override {
    auto* t = static_cast<VTimer*>(timer);
    t->enabled = false;
    t->dead = true;  // freed once no handler of it runs
  }
  void Present(const std::vector<Rect>& changed) override {
    if (s_.onFrame) s_.onFrame(now_, FrameDigest(game));
    if (mirrored_) s_.display_.Present(changed);
  }
  bool Panel2Visible() const override { return panel2_; }
  void SetPanel2Visible(bool on) override {
    panel2_ = on;
    if (mirrored_) s_.display_.SetPanel2Visible(on);
    s_.ShowLine();
  }
  bool NewRaceLabelVisible() const override { return newRace_; }
  void SetNewRaceLabelVisible(bool on) override {
    newRace_ = on;
    if (mirrored_) s_.display_.SetNewRaceLabelVisible(on);
    s_.ShowLine();
  }
  bool ActiveLabelVisible(int i) const override { return active_[i]; }
  void SetActiveLabelVisible(int i, bool on) override {
    active_[i] = on;
    if (mirrored_) s_.display_.SetActiveLabelVisible(i, on);
  }
  void ShowComputer(int i, bool on) override {
    if (mirrored_) s_.display_.ShowComputer(i, on);
  }
  void SetScoreLabelVisible(int i, bool on) override {
    scoreVisible_[i] = on;
    if (mirrored_) s_.display_.SetScoreLabelVisible(i, on);
  }
  void ShowScore(int i, int score) override {
    scores_[i] = score;
    if (mirrored_) s_.display_.ShowScore(i, score);
  }
  int GroupModTag() const override { return modeTag_; }
  void SelectMode(int mode) override {
    modeTag_ = mode;
    if (mirrored_) s_.display_.SelectMode(mode);
  }
  // The box takes every peer's keyboard: what is held counts as released. It stays open until a
  // peer's close is in the log; timers go on meanwhile and input to the game is dropped.
  void ShowRules() override {
    ReleaseAll();
    rulesOpen_ = true;
    if (mirrored_) s_.display_.OpenRules();
  }
  // Esc in the menu takes only its peer out of the room (see Dispatch): the room's window
  // never closes.
  void CloseWindow() override {}
  bool Closing() const override { return s_.Ended(); }
  uint32_t ClockSeed() override { return seed_; }

  Game game{*this};

 private:
  void SetNow(uint64_t t) {
    DigestsBefore(t);
    now_ = std::max(now_, t);
  }

  // A digest for every whole second of room time before t, of the game as it stands: the same
  // on every peer, since every peer has played the same log up to here.
  void DigestsBefore(uint64_t t) {
    while (nextDigest_ < t && !game.Released) {
      const uint64_t at = nextDigest_;
      nextDigest_ += kDigestEveryMs;
      // Catching up, older ones would be compared with nothing: not worth hashing the field.
      const bool send = at + kDigestWindowMs >= s_.confirmed_;
      if (!send && !s_.onDigest) continue;
      const uint64_t value = GameDigest();
      if (s_.onDigest) s_.onDigest(at, value);
      if (send) s_.Send(wire::Encode(wire::DigestMessage{at, value}));
    }
  }

  uint64_t GameDigest() const {
    wire::Hasher h;
    h.Add(game.FieldBitmap.Pixels);
    for (int i = 1; i <= kPlayers; ++i) {
      const TPlayer& p = game.Players[i];
      h.AddReal(p.X);
      h.AddReal(p.Y);
      h.Add(uint64_t(uint32_t(p.Angle)) | uint64_t(uint8_t(p.Turn)) << 32 |
            uint64_t(p.Score) << 40 | uint64_t(p.InRound) << 48 | uint64_t(p.HasBullet) << 49 |
            uint64_t(active_[i]) << 50 | uint64_t(scoreVisible_[i]) << 51);
      h.Add(uint64_t(uint32_t(p.MarkFrames)));
      if (p.Bullet) {
        h.AddReal(p.Bullet->X);
        h.AddReal(p.Bullet->Y);
        h.Add(uint64_t(p.Bullet->FTimer->Enabled()));
      }
    }
    h.Add(uint64_t(game.Timer1 && game.Timer1->Enabled()) | uint64_t(panel2_) << 1 |
          uint64_t(newRace_) << 2 | uint64_t(modeTag_) << 8);
    h.Add(uint64_t(game.Timer1 ? uint32_t(game.Timer1->Tag) : 0));
    h.Add(uint64_t(game.TrailPoints.size()));
    return h.Value();
  }

  // The countdown's time between steps was one wait at one computer: input stamped after its
  // last step waits for the next one.
  uint64_t InputUntil() const {
    if (!CountdownWaits(game)) return UINT64_MAX;
    const auto* t = static_cast<const VTimer*>(game.CountdownTimer);
    return t->due - uint64_t(t->interval);
  }

  VTimer* NextDue(uint64_t limit) {
    VTimer* best = nullptr;
    for (auto& t : timers_)
      if (t->enabled && !t->dead && t->due <= limit &&
          (!best || t->due < best->due || (t->due == best->due && t->armed < best->armed)))
        best = t.get();
    return best;
  }

  void Fire(VTimer* t) {
    t->due += uint64_t(t->interval);
    if (t->due <= now_) t->due = now_ + uint64_t(t->interval);  // a late timer does not catch up
    ++t->running;
    t->onTick();
    --t->running;
    std::erase_if(timers_, [](auto& p) { return p->dead && p->running == 0; });
  }

  // One logged event, as the keys and buttons of every peer would act at one computer: a key
  // counts as held while any peer holds it.
  void Dispatch(const wire::Event& e) {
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
    if (rulesOpen_) {
      // The box has every keyboard: only its close counts.
      if (e.kind != Input::RulesClose) return;
      rulesOpen_ = false;
      if (mirrored_) s_.display_.CloseRules();
      RulesBoxClose(game);
      return;
    }
    switch (e.kind) {
      case Input::KeyDown:
        // Esc in the menu takes its peer out of the room instead of closing everyone's game.
        if (e.arg == VK_ESCAPE && panel2_) {
          Leave(e.peer);
          return;
        }
        keys_[e.peer].insert(e.arg);
        FormKeyDown(game, e.arg);
        return;
      case Input::KeyUp:
        if (keys_[e.peer].erase(e.arg) && !HeldByAny(keys_, e.arg)) FormKeyUp(game, e.arg);
        return;
      case Input::MouseDown:
        buttons_[e.peer].insert(e.arg);
        FormMouseDown(game, MouseButton(e.arg));
        return;
      case Input::MouseUp:
        if (buttons_[e.peer].erase(e.arg) && !HeldByAny(buttons_, e.arg))
          FormMouseUp(game, MouseButton(e.arg));
        return;
      case Input::Deactivate:
        Release(e.peer);
        return;
      default:
        return;
    }
  }

  using Held = std::map<uint32_t, std::set<int>>;
  static bool HeldByAny(const Held& held, int what) {
    return std::any_of(held.begin(), held.end(),
                       [what](auto& p) { return p.second.contains(what); });
  }

  // Whatever a peer holds is let go, at one moment of the log that every peer shares.
  void Release(uint32_t peer) {
    const std::set<int> keys = std::move(keys_[peer]), buttons = std::move(buttons_[peer]);
    keys_.erase(peer);
    buttons_.erase(peer);
    for (int k : keys)
      if (!HeldByAny(keys_, k) && !game.Released) FormKeyUp(game, k);
    for (int b : buttons)
      if (!HeldByAny(buttons_, b) && !game.Released) FormMouseUp(game, MouseButton(b));
  }

  void ReleaseAll() {
    keys_.clear();
    buttons_.clear();
    FormDeactivate(game);
  }

  void Leave(uint32_t peer) {
    if (!peers_.erase(peer)) return;
    Release(peer);
    if (peer == s_.peer_) s_.End(Status::Left);
    s_.ShowLine();
  }

  Session& s_;
  uint32_t seed_;
  std::vector<std::unique_ptr<VTimer>> timers_;
  uint64_t armSeq_ = 0;
  uint64_t now_ = 0;
  uint64_t nextDigest_ = kDigestEveryMs;
  std::deque<wire::Event> log_;
  std::set<uint32_t> peers_;
  Held keys_, buttons_;
  bool mirrored_ = false;
  bool rulesOpen_ = false;
  bool panel2_ = true;
  bool newRace_ = true;
  std::array<bool, kPlayers + 1> active_{};
  std::array<bool, kPlayers + 1> scoreVisible_{};
  std::array<int, kPlayers + 1> scores_{};
  int modeTag_ = 1;
};

Session::Session(Link& link, Display& display, const Bitmap32& skull)
    : link_(link), display_(display), skull_(skull) {}

Session::~Session() = default;

void Session::MakeRoom(int screenWidth, int screenHeight) {
  hello_.make = true;
  hello_.screenWidth = std::clamp(screenWidth, wire::kMinScreen, wire::kMaxScreen);
  hello_.screenHeight = std::clamp(screenHeight, wire::kMinScreen, wire::kMaxScreen);
}

void Session::JoinRoom(const std::string& code) {
  hello_.make = false;
  hello_.code = wire::NormalizeCode(code);
}

void Session::Opened() {
  if (Ended()) return;
  hello_.tables = wire::TablesDigest(kSinDegrees, kCosDegrees);
  if (lostAt_ >= 0) {
    wire::Hello resume = hello_;
    resume.make = false;
    resume.resume = true;
    resume.code = code_;
    resume.peer = peer_;
    resume.ticket = *ticket_;
    link_.Send(wire::Encode(resume));
    return;
  }
  if (!hello_.make && hello_.code.empty()) return End(Status::NoRoom);
  link_.Send(wire::Encode(hello_));
  openedAt_ = link_.NowMs();
}

bool Session::Ended() const {
  return status_ != Status::Connecting && status_ != Status::Joining &&
         status_ != Status::Playing && status_ != Status::Reconnecting;
}

const Game* Session::RoomGame() const {
  return host_ ? &host_->game : nullptr;
}

uint64_t Session::Now() const {
  return host_ ? host_->Now() : 0;
}

void Session::Send(const wire::Bytes& bytes) {
  if (!Ended() && live_) link_.Send(bytes);
}

void Session::SendInput(wire::Input kind, uint8_t arg) {
  // Pressed while the connection is gone: the room never hears of it.
  if (!live_) return;
  // In a round a key shows at the next tick, and the tick is confirmed by the grid's step: the
  // server need not send it in a step of its own. Esc leaves the round at once.
  const Game* g = host_ ? &host_->game : nullptr;
  const bool inRound = g && g->Timer1 && g->Timer1->Enabled() && !host_->RulesOpen() &&
                       !(kind == wire::Input::KeyDown && arg == VK_ESCAPE);
  Send(wire::Encode(wire::InputMessage{kind, arg, inRound}));
}

void Session::Received(std::span<const uint8_t> message) {
  // Waiting for the next try, the connection is over whatever still comes of it.
  if (Ended() || retryAt_ >= 0) return;
  const double arrived = link_.NowMs();
  const auto m = wire::DecodeServer(message, wireThrough_);
  if (!m) return End(welcomed_ ? Status::Refused : Status::Version);
  if (const auto* w = std::get_if<wire::Welcome>(&*m)) {
    if (live_ || w->version != wire::kVersion) return End(Status::Version);
    return Welcomed(*w);
  }
  if (const auto* t = std::get_if<wire::Ticket>(&*m)) {
    if (!live_) return End(welcomed_ ? Status::Refused : Status::Version);
    ticket_ = t->ticket;
    return;
  }
  if (const auto* s = std::get_if<wire::Step>(&*m)) {
    if (!live_) return End(welcomed_ ? Status::Refused : Status::Version);
    return Stepped(*s, arrived);
  }
  const wire::Refuse& refuse = std::get<wire::Refuse>(*m);
  waitS_ = refuse.waitS;
  // The room goes on on another connection or server: back at once, but only once in a row.
  if (refuse.reason == wire::Refusal::Moved && ticket_) return Lose(live_);
  switch (refuse.reason) {
    case wire::Refusal::Version:
      return End(Status::Version);
    case wire::Refusal::Tables:
      return End(Status::Tables);
    case wire::Refusal::NoRoom:
      return End(Status::NoRoom);
    case wire::Refusal::RoomFull:
      return End(Status::RoomFull);
    case wire::Refusal::ServerFull:
      return End(Status::ServerFull);
    case wire::Refusal::Disagree:
      return End(Status::Disagree);
    case wire::Refusal::Closing:
      return End(Status::Closing);
    case wire::Refusal::LogFull:
      return End(Status::LogFull);
    case wire::Refusal::TooManyRooms:
      return End(Status::TooManyRooms);
    case wire::Refusal::TooManyGuesses:
      return End(Status::TooManyGuesses);
    case wire::Refusal::Differs:
      return End(Status::Differs);
    case wire::Refusal::OverMemory:
      return End(Status::OverMemory);
    case wire::Refusal::Gone:
      return End(Status::Gone);
    default:
      return End(Status::Refused);
  }
}

void Session::Closed() {
  // Waiting for the next try, no connection is open that could end.
  if (Ended() || retryAt_ >= 0) return;
  if (ticket_ && (live_ || lostAt_ >= 0)) return Lose(false);
  End(welcomed_ ? Status::Lost : Status::Unreachable);
}

void Session::Lose(bool atOnce) {
  const double now = link_.NowMs();
  live_ = false;
  if (lostAt_ < 0) {
    lostAt_ = now;
    backoffMs_ = kFirstRetryMs;
    SetStatus(Status::Reconnecting);
  }
  if (atOnce) {
    retryAt_ = now;
    return;
  }
  retryAt_ = now + backoffMs_;
  backoffMs_ = std::min(2 * backoffMs_, kMostRetryMs);
}

void Session::Tend(double now) {
  if (lostAt_ < 0 || Ended()) return;
  if (now - lostAt_ >= kGiveUpMs) return End(Status::Lost);
  if (retryAt_ >= 0 && now >= retryAt_) {
    retryAt_ = -1;
    triedAt_ = now;
    link_.Reconnect();
  } else if (retryAt_ < 0 && now - triedAt_ > kWelcomeMs) {
    Lose(false);  // a server that takes the connection but never welcomes
  }
}

void Session::Untrusted() {
  if (!Ended()) End(Status::Untrusted);
}

void Session::Welcomed(const wire::Welcome& w) {
  live_ = true;
  wireThrough_ = 0;
  if (welcomed_) {
    // Back as the same peer; another number is not this peer's room any more.
    if (w.peer != peer_ || w.code != code_) return End(Status::Refused);
    resumeFrom_ = confirmed_;
    lostAt_ = -1;
    SetStatus(host_->Mirrored() ? Status::Playing : Status::Joining);
    // What the room still thinks this peer holds is let go: the player presses again.
    SendInput(wire::Input::Deactivate, 0);
    return;
  }
  welcomed_ = true;
  code_ = w.code;
  peer_ = w.peer;
  stepMs_ = w.stepMs;
  host_ = std::make_unique<LockstepHost>(*this, w.seed);
  host_->Start(w.screenWidth, w.screenHeight, skull_);
  SetStatus(Status::Joining);
}

void Session::Stepped(const wire::Step& s, double arrived) {
  if (s.through < wireThrough_) return End(Status::Refused);
  wireThrough_ = s.through;
  for (const wire::Event& e : s.events)
    if (e.time > resumeFrom_) host_->Append(e);
  confirmed_ = std::max(confirmed_, s.through);
  if (s.history) return;
  // A step leaves the server at its `through`: how late it is here, plus the clocks' offset.
  // Steps held up together and arriving at once are one hold-up, not many.
  const double lag = arrived - double(s.through);
  if (!lags_.empty() && arrived - lags_.back().first < 1)
    lags_.back().second = std::max(lags_.back().second, lag);
  else
    lags_.emplace_back(arrived, lag);
  while (lags_.front().first < arrived - kLagWindowMs) lags_.pop_front();
  std::vector<double> recent(lags_.size());
  std::transform(lags_.begin(), lags_.end(), recent.begin(), [](auto& l) { return l.second; });
  const auto at = recent.begin() + ptrdiff_t(double(recent.size() - 1) * kLagQuantile);
  std::nth_element(recent.begin(), at, recent.end());
  lag_ = *at;
}

void Session::UpdateClock(double now) {
  if (lags_.empty()) {
    // Only the log from before this peer joined so far: play it as fast as it comes.
    clock_ = double(confirmed_);
    clockAt_ = now;
    return;
  }
  const double ideal = now - lag_ - kMarginMs;
  if (ideal - clock_ > kSkipMs) {
    // Far behind (joining, or after a long stall): catch up without showing every frame.
    clock_ = ideal;
    if (host_) host_->Unmirror();
  } else {
    // Nudged towards the ideal, a gap halved in about a third of a second but never faster
    // than a tenth, so that ticks stay evenly spaced; and never past the ideal, however long
    // since the last look.
    rate_ = 1 + std::clamp((ideal - clock_) / kPullMs, -0.1, 0.1);
    const double dt = std::max(0.0, now - clockAt_);
    const double paced = clock_ + dt * rate_;
    clock_ = rate_ > 1 ? std::min(paced, std::max(clock_ + dt, ideal))
                       : std::max(paced, std::min(clock_ + dt, ideal));
  }
  clockAt_ = now;
}

uint64_t Session::Limit() const {
  // A hair over, so that a clock a rounding error short of a millisecond reaches it.
  return std::min(confirmed_, uint64_t(std::max(0.0, clock_ + 1e-6)));
}

double Session::RealTimeFor(uint64_t t) const {
  // Beyond the log, only a step can let the game on, and its arrival ends any wait.
  if (t > confirmed_) return clockAt_ + stepMs_;
  if (double(t) <= clock_) return clockAt_;
  return clockAt_ + (double(t) - clock_) / rate_;
}

void Session::CaughtUp() {
  // The log from before this peer joined is played and nothing is due: from here on every
  // frame is shown.
  // Not while the connection is gone: the line says so until the peer is back.
  if (lags_.empty() || !host_ || host_->Mirrored() || !live_) return;
  host_->Mirror();
  SetStatus(Status::Playing);
}

void Session::Yield() {
  if (!host_ || host_->Mirrored()) return;
  const double now = link_.NowMs();
  if (now - lastYield_ < kYieldMs) return;
  lastYield_ = now;
  ++running_;
  link_.Pump(now);
  --running_;
}

double Session::Run() {
  double now = link_.NowMs();
  // A server that takes the connection but never welcomes is as good as none.
  if (!welcomed_ && openedAt_ >= 0 && now - openedAt_ > kWelcomeMs) End(Status::Unreachable);
  Tend(now);
  if (!host_ || Ended()) return now + 50;
  ++running_;
  const double start = now;
  bool idle = false;
  while (!Ended() && !idle) {
    UpdateClock(link_.NowMs());
    idle = !host_->StepOnce(Limit());
    Yield();
    // Shown frames come in real time; a backlog is taken in turns with the program's events.
    if (host_->Mirrored() && link_.NowMs() - start > 50) break;
  }
  if (idle && !Ended()) {
    host_->SettleAt(Limit());
    CaughtUp();
  }
  --running_;
  now = link_.NowMs();
  if (Ended()) return now + 50;
  const uint64_t next = host_->NextTime();
  if (next <= Limit()) return now;
  double at = next == UINT64_MAX ? now + stepMs_ : RealTimeFor(next);
  if (retryAt_ >= 0) at = std::min(at, retryAt_);
  return std::clamp(at, now + 0.1, now + stepMs_);
}

void Session::End(Status status) {
  if (Ended()) return;
  SetStatus(status);
  if (host_) {
    if (host_->RulesOpen() && host_->Mirrored()) display_.CloseRules();
    ReleaseGame(host_->game);
  }
}

void Session::SetStatus(Status status) {
  status_ = status;
  ShowLine();
}

void Session::SetAddress(const std::string& address) {
  address_ = address;
  ShowLine();
}

// The link is for the menu and between rounds: in play nothing covers the field.
void Session::ShowLine() {
  const bool invite = status_ == Status::Playing && host_ &&
                      (host_->Panel2Visible() || host_->NewRaceLabelVisible());
  display_.ShowStatus(invite ? std::string() : EndText());
  display_.ShowInvite(invite ? address_ + "#" + code_ : std::string(), host_ ? host_->Peers() : 0);
}

void Session::KeyDown(int key) {
  if (key <= 0 || key > 255) return;
  // Before the room takes it, Esc gives up the attempt.
  if (!welcomed_ && key == VK_ESCAPE) return End(Status::Left);
  SendInput(wire::Input::KeyDown, uint8_t(key));
}

void Session::KeyUp(int key) {
  if (key > 0 && key <= 255) SendInput(wire::Input::KeyUp, uint8_t(key));
}

void Session::MouseDown(MouseButton button) {
  SendInput(wire::Input::MouseDown, uint8_t(button));
}

void Session::MouseUp(MouseButton button) {
  SendInput(wire::Input::MouseUp, uint8_t(button));
}

void Session::RulesClosed() {
  SendInput(wire::Input::RulesClose, 0);
}

void Session::Deactivated() {
  SendInput(wire::Input::Deactivate, 0);
}

}  // namespace tekervo
