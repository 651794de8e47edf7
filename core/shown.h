// What the game shows beside its field, in its own terms: the menu, the new-round prompt, the
// mode, each row and its score, the rules box. A host keeps it as one value; a platform's view
// shows it.
#pragma once

#include <array>

#include "game.h"

namespace tekervo {

// A row of the menu, and its player's place in the score column.
struct ShownRow {
  bool joined = false;  // "Aktív": someone plays the row
  int computer = 0;     // the computer plays it at this level: its label reads "Gép 1" ...
  bool inGame = false;  // it plays the game under way: its score is in the column
  int score = 0;
  bool operator==(const ShownRow&) const = default;
};

struct Shown {
  bool menu = true;
  bool newRoundPrompt = true;                 // "Új menethez szóköz..."
  int mode = 1;                               // 1 to 4
  std::array<ShownRow, kPlayers + 1> rows{};  // 1 to kPlayers
  bool rulesOpen = false;
  bool operator==(const Shown&) const = default;
};

// One platform's way of showing it. Every call is one change; a row's calls name what changed
// of it and bring the row as it now is.
class View {
 public:
  virtual ~View() = default;
  virtual void ShowMenu(bool on) = 0;
  virtual void ShowNewRoundPrompt(bool on) = 0;
  virtual void ShowMode(int mode) = 0;
  virtual void ShowJoined(int player, const ShownRow& row) = 0;
  virtual void ShowWhoPlays(int player, const ShownRow& row) = 0;
  virtual void ShowInGame(int player, const ShownRow& row) = 0;
  virtual void ShowScore(int player, const ShownRow& row) = 0;
  // The rules box, without waiting for it: the player's close comes back as the platform's
  // other input does.
  virtual void OpenRules() = 0;
  virtual void CloseRules() = 0;
};

// All of it, on a view that showed something else.
void ShowWhole(View& view, const Shown& shown);

// A host whose controls are a Shown, told to a view as they change; without a view they change
// unseen.
class ShownHost : public Host {
 public:
  explicit ShownHost(View* view) : view_(view) {}

  const Shown& shown() const { return shown_; }
  View* view() const { return view_; }
  // From now on this view shows the controls, given them whole; nullptr: none does.
  void ShowOn(View* view);

  bool Panel2Visible() const override { return shown_.menu; }
  void SetPanel2Visible(bool on) override;
  bool NewRaceLabelVisible() const override { return shown_.newRoundPrompt; }
  void SetNewRaceLabelVisible(bool on) override;
  bool ActiveLabelVisible(int player) const override;
  void SetActiveLabelVisible(int player, bool on) override;
  void ShowComputer(int player, int level) override;
  void SetScoreLabelVisible(int player, bool on) override;
  void ShowScore(int player, int score) override;
  int GroupModTag() const override { return shown_.mode; }
  void SelectMode(int mode) override;

 protected:
  // The rules box opens on the view without waiting for it, or closes there.
  void SetRulesOpen(bool open);
  // The player closed it on the view itself.
  void RulesClosedOnView() { shown_.rulesOpen = false; }
  // The controls as they stood earlier, for a game gone back: the view is given them whole.
  void PutBack(const Shown& shown);

 private:
  // One part of a player's row changes, and the view hears of it by `show`.
  template <typename T>
  void ChangeRow(int player, T ShownRow::*part, T value, void (View::*show)(int, const ShownRow&));

  Shown shown_;
  View* view_;
};

}  // namespace tekervo
