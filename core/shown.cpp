// The host's controls kept as one value and told to the view that shows them.
#include "shown.h"

namespace tekervo {

// Replays the whole state through the same calls that single changes use. The rules box comes last
// and is only ever opened here, so a caller whose view may still have it open must close it
// separately.
void ShowWhole(View& view, const Shown& shown) {
  view.ShowMenu(shown.menu);
  view.ShowNewRoundPrompt(shown.newRoundPrompt);
  view.ShowMode(shown.mode);
  for (int i = 1; i <= kPlayers; ++i) {
    const ShownRow& row = shown.rows[i];
    view.ShowJoined(i, row);
    view.ShowWhoPlays(i, row);
    view.ShowInGame(i, row);
    view.ShowScore(i, row);
  }
  if (shown.rulesOpen) view.OpenRules();
}

// The view is borrowed, never deleted here, and the one it replaces is told nothing.
void ShownHost::ShowOn(View* view) {
  view_ = view;
  if (view_) ShowWhole(*view_, shown_);
}

void ShownHost::PutBack(const Shown& shown) {
  if (shown == shown_) return;
  // Read before the assignment below overwrites it.
  const bool wasOpen = shown_.rulesOpen;
  // Stored before the view check, so the state goes back even when nobody is watching.
  shown_ = shown;
  if (!view_) return;
  Shown rest = shown;
  rest.rulesOpen = false;  // the box only opens or closes, never twice
  ShowWhole(*view_, rest);
  // A box open both before and after gets no call; open before and closed after gives one
  // CloseRules.
  if (wasOpen != shown.rulesOpen) SetRulesOpen(shown.rulesOpen);
}

void ShownHost::SetPanel2Visible(bool on) {
  shown_.menu = on;
  if (view_) view_->ShowMenu(on);
}

void ShownHost::SetNewRaceLabelVisible(bool on) {
  shown_.newRoundPrompt = on;
  if (view_) view_->ShowNewRoundPrompt(on);
}

template <typename T>
void ShownHost::ChangeRow(int player, T ShownRow::*part, T value,
                          void (View::*show)(int, const ShownRow&)) {
  // Slot 0 is unused, so 0 and kPlayers + 1 are both ignored.
  if (player < 1 || player > kPlayers) return;
  ShownRow& row = shown_.rows[player];
  // Written first, so the row handed to the view already holds the new value.
  row.*part = value;
  if (view_) (view_->*show)(player, row);
}

bool ShownHost::ActiveLabelVisible(int player) const {
  return player >= 1 && player <= kPlayers && shown_.rows[player].joined;
}

void ShownHost::SetActiveLabelVisible(int player, bool on) {
  ChangeRow(player, &ShownRow::joined, on, &View::ShowJoined);
}

void ShownHost::ShowComputer(int player, int level) {
  ChangeRow(player, &ShownRow::computer, level, &View::ShowWhoPlays);
}

void ShownHost::SetScoreLabelVisible(int player, bool on) {
  ChangeRow(player, &ShownRow::inGame, on, &View::ShowInGame);
}

void ShownHost::ShowScore(int player, int score) {
  ChangeRow(player, &ShownRow::score, score, &View::ShowScore);
}

void ShownHost::SelectMode(int mode) {
  shown_.mode = mode;
  if (view_) view_->ShowMode(mode);
}

void ShownHost::SetRulesOpen(bool open) {
  // Kept without a view too: a later ShowOn then opens the box.
  shown_.rulesOpen = open;
  if (!view_) return;
  if (open)
    view_->OpenRules();
  else
    view_->CloseRules();
}

}  // namespace tekervo
