// The page's side of a room: its messages into the session.
#include "online.h"

#include <emscripten.h>

#include "page_calls.h"

namespace tekervo {

namespace {

// The room a test page (`?check`) reads its time from.
const OnlinePage* checked = nullptr;

}  // namespace

// The class declares view_ before session_, so the view is built before the session that receives
// it and destroyed after it; keep that order.
OnlinePage::OnlinePage(const Bitmap32& skull, bool make) : session_(*this, view_, skull) {
  const bool check = page::Option("check");
  if (check) checked = this;
  // Nothing of the room is shown before it has been caught up with.
  view_.ShowMenu(false);
  view_.ShowNewRoundPrompt(false);
  if (check)
    session_.onFrame = [](uint64_t time, uint64_t digest) { page::RecordFrame(time, digest); };
  // The address, and whether to make or join, reach the session before Connect, so both are
  // settled when the first network message is handled.
  session_.SetAddress(page::Address());
  if (make)
    session_.MakeRoom(page::StartWidth(), page::StartHeight());
  else if (const std::string code = page::RoomCode(); page::SeatKept(code))
    session_.JoinSeatFirst(code);
  else
    session_.JoinRoom(code);
  page::Connect();
}

OnlinePage::~OnlinePage() {
  if (checked == this) checked = nullptr;
  page::Disconnect();
}

// The game is tried after any message, whatever Handle answers. Pump calls Handle directly, so
// messages taken there do not reach RunGame.
void OnlinePage::Dispatch(int message) {
  Handle(message);
  if (!session_.Running()) RunGame();
}

void OnlinePage::RunGame() {
  if (session_.Ended()) return;
  const double next = session_.Run();
  if (!codeShown_ && !session_.Code().empty()) {
    codeShown_ = true;
    page::RoomMade(session_.Code());
  }
  // Run may itself have ended the session, so this is asked again before booking a wake-up.
  if (!session_.Ended()) page::WakeAt(next);
}

// The low four bits are the kind, the rest the argument: 37 is kind 5 with argument 2. Network
// messages and wake-ups answer true, which ends Pump's wait; input does not.
bool OnlinePage::Handle(int message) {
  const int kind = message & 15, arg = message >> 4;
  switch (kind) {
    case kKeyDown:
      session_.KeyDown(arg);
      return false;
    case kKeyUp:
      session_.KeyUp(arg);
      return false;
    case kMouseDown:
    case kMouseUp:
      if (arg < 0 || arg > 2) return false;
      if (kind == kMouseDown)
        session_.MouseDown(MouseButton(arg));
      else
        session_.MouseUp(MouseButton(arg));
      return false;
    case kRulesClosed:
      session_.RulesClosed();
      return false;
    case kDeactivate:
      session_.Deactivated();
      return false;
    case kNetOpen:
      session_.Opened();
      return true;
    case kNetData:
      session_.Received(page::TakeData());
      return true;
    case kNetClosed:
      session_.Closed();
      return true;
    case kWake:
      if (arg == kWoke) session_.Woke();
      return true;
    case kAddress:
      session_.SetAddress(page::Address());
      return false;
    case kRow:
      Row(arg);
      return false;
    default:
      return false;
  }
}

void OnlinePage::Row(int arg) {
  // The row takes three bits, what the next three, control the rest: 138 gives row 2, what 1,
  // control 2.
  const int row = arg & 7, what = arg >> 3 & 7, control = arg >> 6;
  if (what == kRowClaim)
    session_.Claim(row);
  else if (what == kRowRelease)
    session_.Unclaim(row);
  else if (what == kRowBack)
    session_.Back(row);
  else if (what == kRowUp || what == kRowDown)
    session_.Steer(row, control, what == kRowDown);
}

double OnlinePage::NowMs() {
  return page::Now();
}

void OnlinePage::Send(std::span<const uint8_t> message) {
  page::Send(message.data(), message.size());
}

void OnlinePage::Reconnect() {
  page::Reconnect();
}

void OnlinePage::KeepSeat(const std::string& code, uint32_t peer, uint64_t ticket) {
  std::string hex(16, '0');
  // The lowest digit is written last and leading zeros stay: 0x1f ends in 1f after fourteen zeros.
  // As text all 64 bits survive, which a JavaScript number could not promise.
  for (int i = 0; i < 16; ++i) hex[size_t(15 - i)] = "0123456789abcdef"[(ticket >> (4 * i)) & 15];
  page::KeepSeat(code, peer, hex);
}

// This can return before untilMs, since a network message also ends the wait; the caller has to
// look at the clock itself.
void OnlinePage::Pump(double untilMs) {
  page::WakeAt(untilMs);
  while (!session_.Ended() && !Handle(page::WaitMessage())) {
  }
}

}  // namespace tekervo

// Test pages only (`?check`): the room millisecond this peer has played through; -1 outside a
// room, also once this peer's session has ended.
extern "C" EMSCRIPTEN_KEEPALIVE double tekervo_room_time() {
  const tekervo::OnlinePage* room = tekervo::checked;
  return room && !room->Ended() ? double(room->Played()) : -1;
}
