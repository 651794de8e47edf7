// The lockstep session: the room's log played into the core from a virtual clock.
#include "session.h"

#include <algorithm>
#include <cmath>

#include "lockstep_host.h"
#include "trig_tables.h"

namespace tekervo {

namespace {

// Kept between the paced clock and the newest step. Steps come when there is input and on the
// room's grid of ticks, where the game's timers fall: the clock need not keep a step behind.
constexpr double kMarginMs = 1;
// The clock keeps as far behind the room as all but the latest 2% of the steps of the last five
// seconds came: network jitter is covered, and a single step delayed (often by this very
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

// Whether the player is told of a refusal as such: what the table has the player shown.
bool PlayerIsTold(wire::Refusal why) {
  return wire::Meaning(why).shown || wire::Meaning(why).waited;
}

// Whether a press of a key or button already held would change nothing in the game as it
// stands here: in a round, it only turns players that turn so already. Its repeats act
// otherwise, as at one computer: a round begun since, a turn undone by another peer, fire, the
// menu, the prompt and the keys of the game's flow.
bool ChangesNothing(const Game& g, bool panels, int key, std::optional<MouseButton> button) {
  if (g.Released || g.RulesOpen || !g.Timer1 || !g.Timer1->Enabled() || panels) return false;
  if (button) {
    const TPlayer& p = g.Players[kMousePlayer];
    if (g.Computer[kMousePlayer]) return true;
    return (*button == MouseButton::Left && p.Turn == -1) ||
           (*button == MouseButton::Right && p.Turn == 1);
  }
  if (key == VK_ESCAPE || key == VK_F10) return false;
  for (int i = 1; i <= kPlayers; ++i) {
    const TPlayer& p = g.Players[i];
    if (g.Computer[i]) continue;
    if (key == p.KeyFire || (key == p.KeyLeft && p.Turn != -1) ||
        (key == p.KeyRight && p.Turn != 1))
      return false;
  }
  return true;
}

}  // namespace

std::string StatusText(Status status, uint32_t waitS) {
  if (int(status) > kRefusedStatus) {
    const wire::RefusalMeaning& m = wire::Meaning(wire::Refusal(int(status) - kRefusedStatus));
    if (m.waited && (waitS > 0 || !m.shown))
      return m.waited + std::to_string(waitS) + " másodperc múlva.";
    return m.shown;
  }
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
    case Status::Unreachable:
      return "A szerver nem érhető el.";
    case Status::Lost:
      return "Megszakadt a kapcsolat a szerverrel.";
    case Status::Refused:
      return "A szerver bontotta a kapcsolatot.";
    case Status::Untrusted:
      return "A szerver tanúsítványa nem megbízható.";
    case Status::RoomClosed:
      return "A szoba bezárult.";
    default:  // a refusal's, above
      break;
  }
  return "";
}

Session::Session(RoomConnection& connection, RoomView& view, const Bitmap32& skull)
    : connection_(connection), view_(view), skull_(skull) {}

Session::~Session() = default;

void Session::MakeRoom(int screenWidth, int screenHeight) {
  hello_.make = true;
  hello_.screenWidth = std::clamp(screenWidth, wire::kMinScreen, wire::kMaxScreen);
  hello_.screenHeight = std::clamp(screenHeight, wire::kMinScreen, wire::kMaxScreen);
}

void Session::JoinRoom(const std::string& code) {
  hello_.make = false;
  hello_.seat = false;
  hello_.code = wire::NormalizeCode(code);
}

void Session::JoinSeatFirst(const std::string& code) {
  JoinRoom(code);
  hello_.seat = !hello_.code.empty();
}

void Session::Opened() {
  if (Ended()) return;
  hello_.tables = wire::TablesDigest(kSinDegrees, kCosDegrees);
  if (lostAt_ >= 0) {
    wire::Hello resume = hello_;
    resume.make = false;
    resume.seat = false;
    resume.resume = true;
    resume.code = code_;
    resume.peer = peer_;
    resume.ticket = *ticket_;
    connection_.Send(wire::Encode(resume));
    return;
  }
  if (!hello_.make && hello_.code.empty()) return End(Status::NoRoom);
  connection_.Send(wire::Encode(hello_));
  openedAt_ = connection_.NowMs();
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

void Session::SendToRoom(const wire::Bytes& bytes) {
  if (!Ended() && live_) connection_.Send(bytes);
}

void Session::SendInput(wire::Input kind, uint8_t arg) {
  // Pressed while the connection is gone: the room never hears of it.
  if (!live_ || !Changes(kind, arg)) return;
  // In a round a key shows at the next tick, and the tick is confirmed by the grid's step: the
  // server need not send it in a step of its own. Esc leaves the round at once.
  const Game* g = host_ ? &host_->game : nullptr;
  const bool inRound = g && g->Timer1 && g->Timer1->Enabled() && !host_->RulesOpen() &&
                       !(kind == wire::Input::KeyDown && arg == VK_ESCAPE) &&
                       kind != wire::Input::Back;
  SendToRoom(wire::Encode(wire::InputMessage{kind, arg, inRound}));
}

// What this peer holds as the room was told it; a press of what it holds is a repeat.
bool Session::Changes(wire::Input kind, uint8_t arg) {
  using wire::Input;
  if (kind == Input::Deactivate) down_.reset();
  const bool press = kind == Input::KeyDown || kind == Input::MouseDown;
  const bool mouse = kind == Input::MouseDown || kind == Input::MouseUp;
  if (!press && kind != Input::KeyUp && !mouse) return true;  // the rules box, a Deactivate
  const size_t at = mouse ? 256u + arg : arg;
  if (at >= down_.size()) return true;
  const bool held = down_[at];
  down_.set(at, press);
  if (!press) return held;
  if (!held || !host_) return true;
  const bool panels = host_->Panel2Visible() || host_->NewRaceLabelVisible();
  return !ChangesNothing(host_->game, panels, arg,
                         mouse ? std::optional(MouseButton(arg)) : std::nullopt);
}

void Session::Received(std::span<const uint8_t> message) {
  // Waiting for the next try, the connection is over whatever still comes of it.
  if (Ended() || retryAt_ >= 0) return;
  const double arrived = connection_.NowMs();
  const auto m = wire::DecodeServer(message, wireThrough_);
  if (!m) return End(welcomed_ ? Status::Refused : Status::Version);
  if (const auto* w = std::get_if<wire::Welcome>(&*m)) {
    if (live_ || w->version != wire::kVersion) return End(Status::Version);
    return Welcomed(*w);
  }
  if (const auto* t = std::get_if<wire::Ticket>(&*m)) {
    if (!live_) return End(welcomed_ ? Status::Refused : Status::Version);
    ticket_ = t->ticket;
    connection_.KeepSeat(code_, peer_, t->ticket);
    return;
  }
  if (const auto* s = std::get_if<wire::Step>(&*m)) {
    if (!live_) return End(welcomed_ ? Status::Refused : Status::Version);
    return Stepped(*s, arrived);
  }
  Refused(std::get<wire::Refuse>(*m));
}

void Session::Refused(const wire::Refuse& refuse) {
  waitS_ = refuse.waitS;
  const bool seat = hello_.seat && !welcomed_;
  hello_.seat = false;
  // No place of this peer's is away there: it joins as a new one.
  if (seat && refuse.reason == wire::Refusal::Gone) return connection_.Reconnect();
  // The room this peer was away from (or kept a seat in) has closed meanwhile. A Gone, with the
  // room still there, is told as such.
  if ((seat || lostAt_ >= 0) && refuse.reason == wire::Refusal::NoRoom)
    return End(Status::RoomClosed);
  // The room goes on on another connection or server: back at once, but only once in a row.
  if (refuse.reason == wire::Refusal::Moved && ticket_) return Lose(live_);
  End(PlayerIsTold(refuse.reason) ? Status(RefusedStatus(refuse.reason)) : Status::Refused);
}

void Session::Closed() {
  // Waiting for the next try, no connection is open that could end.
  if (Ended() || retryAt_ >= 0) return;
  if (ticket_ && (live_ || lostAt_ >= 0)) return Lose(false);
  End(welcomed_ ? Status::Lost : Status::Unreachable);
}

void Session::Lose(bool atOnce) {
  const double now = connection_.NowMs();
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
    connection_.Reconnect();
  } else if (retryAt_ < 0 && now - triedAt_ > kWelcomeMs) {
    Lose(false);  // a server that takes the connection but never welcomes
  }
}

void Session::Untrusted() {
  if (!Ended()) End(Status::Untrusted);
}

void Session::Woke() {
  if (Ended() || !ticket_) return;
  // Frozen, the connection may have been lost long ago by this clock, or not be known as lost
  // yet: either way the tries start again now.
  lostAt_ = -1;
  Lose(true);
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
    // What the room still thinks this peer has down is let go: the player presses again.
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
  // Steps delayed together and arriving at once are one delay, not many.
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
  const double now = connection_.NowMs();
  if (now - lastYield_ < kYieldMs) return;
  lastYield_ = now;
  ++running_;
  connection_.Pump(now);
  --running_;
}

double Session::Run() {
  double now = connection_.NowMs();
  // A server that takes the connection but never welcomes is as good as none.
  if (!welcomed_ && openedAt_ >= 0 && now - openedAt_ > kWelcomeMs) End(Status::Unreachable);
  Tend(now);
  if (!host_ || Ended()) return now + 50;
  ++running_;
  const double start = now;
  bool idle = false;
  while (!Ended() && !idle) {
    UpdateClock(connection_.NowMs());
    idle = !host_->StepOnce(Limit());
    Yield();
    // Shown frames come in real time; a backlog is taken in turns with the program's events.
    if (host_->Mirrored() && connection_.NowMs() - start > 50) break;
  }
  if (idle && !Ended()) {
    host_->SettleAt(Limit());
    CaughtUp();
  }
  --running_;
  now = connection_.NowMs();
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
  if (host_) host_->EndGame();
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
  view_.ShowStatus(invite ? std::string() : EndText());
  view_.ShowInvite(invite ? address_ + "#" + code_ : std::string(), host_ ? host_->Peers() : 0);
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

void Session::Claim(int row) {
  if (row >= 1 && row <= kPlayers) SendInput(wire::Input::Claim, uint8_t(row));
}

void Session::Unclaim(int row) {
  if (row >= 1 && row <= kPlayers) SendInput(wire::Input::Release, uint8_t(row));
}

void Session::Back(int row) {
  if (row >= 1 && row <= kPlayers) SendInput(wire::Input::Back, uint8_t(row));
}

void Session::Steer(int row, int control, bool down) {
  if (row >= 1 && row <= kPlayers && control >= 0 && control < wire::kControls)
    SendInput(wire::Input::Steer, wire::SteerArg(row, control, down));
}

}  // namespace tekervo
