// A room with friends on the page: the lockstep session, fed by the page's connection, input and
// wake-ups, and shown in the page's view.
#pragma once

#include <string>

#include "game.h"
#include "session.h"
#include "view.h"

namespace tekervo {

class OnlinePage : public RoomConnection {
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

  // RoomConnection
  double NowMs() override;
  void Send(std::span<const uint8_t> message) override;
  void Pump(double untilMs) override;
  void Reconnect() override;
  void KeepSeat(const std::string& code, uint32_t peer, uint64_t ticket) override;

 private:
  // Hands a message to the session; true when it may let the game go on.
  bool Handle(int message);
  void RunGame();
  // A phone's row: claimed, let go, or steered (page_calls.h says how the argument packs it).
  void Row(int arg);

  PageView view_;
  Session session_;
  bool codeShown_ = false;
};

}  // namespace tekervo
