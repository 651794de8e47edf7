// A room with friends on the page: the lockstep session, fed by the page's connection, input and
// wake-ups, and shown on the page's canvas and controls.
#pragma once

#include <string>

#include "game.h"
#include "session.h"

namespace tekervo {

class OnlinePage : public Link, public Display {
 public:
  // `make`: a new room of this screen's size; otherwise the room the address names.
  OnlinePage(const Bitmap32& skull, bool make);
  ~OnlinePage() override;
  OnlinePage(const OnlinePage&) = delete;
  OnlinePage& operator=(const OnlinePage&) = delete;

  // One message of the page, handled at the top of the page's loop.
  void Dispatch(int message);
  bool Ended() const { return session_.Ended(); }
  // What the title screen says once the room is left: empty when the player left it.
  std::string EndText() const { return session_.EndText(); }
  uint64_t Played() const { return session_.Played(); }

  // Link
  double NowMs() override;
  void Send(std::span<const uint8_t> message) override;
  void Pump(double untilMs) override;
  void Reconnect() override;

  // Display
  void ShowField(const Game* game) override;
  void Present(const std::vector<Rect>& changed) override;
  void SetPanel2Visible(bool on) override;
  void SetNewRaceLabelVisible(bool on) override;
  void SetActiveLabelVisible(int player, bool on) override;
  void ShowComputer(int player, int level) override;
  void SetScoreLabelVisible(int player, bool on) override;
  void ShowScore(int player, int score) override;
  void SelectMode(int mode) override;
  void OpenRules() override;
  void CloseRules() override;
  void ShowStatus(const std::string& line) override;
  void ShowInvite(const std::string& link, size_t peers) override;

 private:
  // Hands a message to the session; true when it may let the game go on.
  bool Handle(int message);
  void RunGame();

  Session session_;
  const Game* shown_ = nullptr;
  bool checkFrames_ = false;
  bool draw_ = true;  // false on a phone held as a controller
  bool codeShown_ = false;
};

}  // namespace tekervo
