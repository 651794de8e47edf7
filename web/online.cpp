// The page's side of a room: its messages into the session, the session's game onto the page.
#include "online.h"

#include <emscripten.h>

#include "host.h"
#include "page_calls.h"

namespace tekervo {

namespace {

// The room a test page (`?check`) reads its time from.
const OnlinePage* checked = nullptr;

}  // namespace

OnlinePage::OnlinePage(const Bitmap32& skull, bool make) : session_(*this, *this, skull) {
  checkFrames_ = page::Option("check");
  draw_ = !page::Controller();
  if (checkFrames_) checked = this;
  for (int i = 1; i <= kPlayers; ++i) page::SetPlayerColour(i, PlayerColors[i]);
  // Nothing of the room is shown before it has been caught up with.
  page::Show("Panel2", false);
  page::Show("NewRaceLabel", false);
  if (checkFrames_)
    session_.onFrame = [](uint64_t time, uint64_t digest) { page::RecordFrame(time, digest); };
  session_.SetAddress(page::Address());
  if (make)
    session_.MakeRoom(page::StartWidth(), page::StartHeight());
  else
    session_.JoinRoom(page::RoomCode());
  page::Connect();
}

OnlinePage::~OnlinePage() {
  if (checked == this) checked = nullptr;
  if (ShownGame == shown_) ShownGame = nullptr;
  page::Disconnect();
}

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
  if (!session_.Ended()) page::WakeAt(next);
}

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
      return true;
    case kAddress:
      session_.SetAddress(page::Address());
      return false;
    default:
      return false;
  }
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

void OnlinePage::Pump(double untilMs) {
  page::WakeAt(untilMs);
  while (!session_.Ended() && !Handle(page::WaitMessage())) {
  }
}

void OnlinePage::ShowField(const Game* game) {
  shown_ = game;
  ShownGame = game;
  if (!game) return;
  if (draw_) page::ShowRoomField(game->FieldWidth, game->FieldHeight);
  Present({game->FieldBitmap.Bounds()});
}

void OnlinePage::Present(const std::vector<Rect>& changed) {
  if (!shown_) return;
  // A controller composes no frame: the game's own state is all it shows.
  if (draw_) {
    page::PutFrame(*shown_, changed);
    if (checkFrames_ && !changed.empty()) page::CheckFrame(*shown_);
  }
  page::FrameShown(*shown_);
}

void OnlinePage::SetPanel2Visible(bool on) {
  page::Show("Panel2", on);
}

void OnlinePage::SetNewRaceLabelVisible(bool on) {
  page::Show("NewRaceLabel", on);
}

void OnlinePage::SetActiveLabelVisible(int player, bool on) {
  page::Show("Active" + std::to_string(player), on);
}

void OnlinePage::ShowComputer(int player, int level) {
  page::ShowComputer(player, level);
}

void OnlinePage::SetScoreLabelVisible(int player, bool on) {
  page::Show("Score" + std::to_string(player), on);
}

void OnlinePage::ShowScore(int player, int score) {
  page::ShowScore(player, score);
}

void OnlinePage::SelectMode(int mode) {
  page::SelectMode(mode);
}

void OnlinePage::OpenRules() {
  page::OpenRules(RulesText);
}

void OnlinePage::CloseRules() {
  page::CloseRules();
}

void OnlinePage::ShowStatus(const std::string& line) {
  page::ShowStatus(line);
}

void OnlinePage::ShowInvite(const std::string& link, size_t peers) {
  page::ShowInvite(link, peers);
}

}  // namespace tekervo

// Test pages only (`?check`): the room millisecond this peer has played through; -1 outside a
// room, also once this peer's session has ended.
extern "C" EMSCRIPTEN_KEEPALIVE double tekervo_room_time() {
  const tekervo::OnlinePage* room = tekervo::checked;
  return room && !room->Ended() ? double(room->Played()) : -1;
}
