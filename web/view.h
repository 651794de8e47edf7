// What the game shows, on the page: its controls, and in a room the room's field, the line
// about the connection and the invitation.
#pragma once

#include "session.h"

namespace tekervo {

class PageView : public RoomView {
 public:
  PageView();
  ~PageView() override;
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  // View
  void ShowMenu(bool on) override;
  void ShowNewRoundPrompt(bool on) override;
  void ShowMode(int mode) override;
  void ShowJoined(int player, const ShownRow& row) override;
  void ShowWhoPlays(int player, const ShownRow& row) override;
  void ShowInGame(int player, const ShownRow& row) override;
  void ShowScore(int player, const ShownRow& row) override;
  void OpenRules() override;
  void CloseRules() override;

  // RoomView
  void ShowField(const Game* game) override;
  void Present(const std::vector<Rect>& changed) override;
  void ShowStatus(const std::string& line) override;
  void ShowInvite(const std::string& link, size_t peers) override;
  void ShowOwners(const RowOwners& owners) override;

 private:
  const Game* field_ = nullptr;
  bool checkFrames_ = false;
  bool draw_ = true;  // false on a phone used as a controller
  bool menu_ = false;
};

}  // namespace tekervo
