// A room with friends on the desktop: the lockstep session over Qt WebSockets, run from the Qt
// event loop and shown in the game's window.
#pragma once

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QObject>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <memory>

#include "session.h"

class QEventLoop;

namespace tekervo {

class TForm1;

// The room's WebSocket address and code from the address players share
// ("http://host:8080/#K7Q2XM"); an empty code when it names no room.
struct RoomAddress {
  QUrl socket;
  std::string code;
  std::string shared;  // the address without the code, as the status line shows it
};
RoomAddress ParseRoomAddress(const QString& text);

// A link only this machine can open (a server that listens on the loopback alone makes such):
// localhost and its subdomains, 127.0.0.0/8, ::1. No phone could follow it.
bool LoopbackLink(const std::string& link);

// The connection to the room, its clock and the wait between the session's steps; the game shows
// in the window's view.
class OnlineRoom : public QObject, public RoomConnection {
 public:
  OnlineRoom(TForm1& form, const RoomAddress& address);
  ~OnlineRoom() override;

  Session& session() { return session_; }
  // Ends the room for this peer (the window is closing), also from inside a wait.
  void Leave();
  // Called once the session has ended and no wait of it is running.
  std::function<void()> onEnded;

  // RoomConnection
  double NowMs() override;
  void Send(std::span<const uint8_t> message) override;
  void Pump(double untilMs) override;
  void Reconnect() override;

 private:
  // Asks the server how friends reach it, for the room's link.
  void LearnInviteAddress(const QUrl& page);

  // Plays on, unless a wait of the session is running; then says when to come back.
  void RunGame();
  void Arrived();
  void CheckEnded();
  // Tests: the room time played through, in a file beside the frames.
  void LogTime();

  TForm1& form_;
  QWebSocket socket_;
  QUrl url_;
  bool reopening_ = false;  // the old connection's end is no news to the session
  QNetworkAccessManager http_;
  QElapsedTimer clock_;
  QTimer runTimer_;
  QTimer connectTimer_;
  QEventLoop* pump_ = nullptr;  // the wait that ends when something arrives
  std::unique_ptr<QFile> frameLog_;
  QString timeLog_;
  QString endLog_;
  int64_t timeLogged_ = INT64_MIN;
  Session session_;
  bool endReported_ = false;
};

}  // namespace tekervo
