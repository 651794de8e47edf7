// The game's controls as the page's elements, and a room's field on the canvas.
#include "view.h"

#include "host.h"
#include "page_calls.h"

namespace tekervo {

PageView::PageView() {
  checkFrames_ = page::Option("check");
  draw_ = !page::Controller();
  for (int i = 1; i <= kPlayers; ++i) page::SetPlayerColour(i, PlayerColors[i]);
}

PageView::~PageView() {
  if (field_ && ShownGame == field_) ShownGame = nullptr;
}

void PageView::ShowMenu(bool on) {
  page::Show("Panel2", on);
  // The menu after the round in which the target was reached is the game's end.
  if (on && !menu_ && field_ && field_->ActivePlayerCount >= 2 && GameWon(*field_))
    page::GameOver();
  menu_ = on;
}

void PageView::ShowNewRoundPrompt(bool on) {
  page::Show("NewRaceLabel", on);
}

void PageView::ShowMode(int mode) {
  page::SelectMode(mode);
}

void PageView::ShowJoined(int player, const ShownRow& row) {
  page::Show("Active" + std::to_string(player), row.joined);
}

void PageView::ShowWhoPlays(int player, const ShownRow& row) {
  page::ShowComputer(player, row.computer);
}

void PageView::ShowInGame(int player, const ShownRow& row) {
  page::Show("Score" + std::to_string(player), row.inGame);
}

void PageView::ShowScore(int player, const ShownRow& row) {
  page::ShowScore(player, row.score);
}

void PageView::OpenRules() {
  page::OpenRules(RulesText);
}

void PageView::CloseRules() {
  page::CloseRules();
}

void PageView::ShowField(const Game* game) {
  field_ = game;
  ShownGame = game;
  if (!game) return;
  if (draw_) page::ShowRoomField(game->FieldWidth, game->FieldHeight);
  Present({game->FieldBitmap.Bounds()});
}

void PageView::Present(const std::vector<Rect>& changed) {
  if (!field_) return;
  // A controller composes no frame: the game's own state is all it shows.
  if (draw_) {
    page::PutFrame(*field_, changed);
    if (checkFrames_ && !changed.empty()) page::CheckFrame(*field_);
  }
  page::FrameShown(*field_);
}

void PageView::ShowStatus(const std::string& line) {
  page::ShowStatus(line);
}

void PageView::ShowInvite(const std::string& link, size_t peers) {
  page::ShowInvite(link, peers);
}

void PageView::ShowOwners(const RowOwners& owners) {
  page::ShowOwners(&owners.owner[1], owners.self, owners.refused, owners.answered);
}

}  // namespace tekervo
