// The program's entry: the application, the one window and the message loop. Without a display
// to open it says so in one line and ends with exit code 1.
#include <unistd.h>
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "form.h"
#include "online.h"

namespace {

// The displays asked for, X and Wayland, as the environment names them.
QByteArray DisplayName() {
  QByteArrayList named;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const QByteArray value = qgetenv(name); !value.isEmpty())
      named.append(name + ('=' + value));
  return named.isEmpty() ? QByteArrayLiteral("not set") : named.join(", ");
}

[[noreturn]] void NoDisplay(const QString& why = QString()) {
  std::fprintf(stderr, "tekervo: cannot open a display (%s)%s%s\n", DisplayName().constData(),
               why.isEmpty() ? "" : ": ", qPrintable(why));
  std::fflush(stderr);
  _exit(1);  // Qt's own fatal path would abort with a core dump
}

// While the platform plugin starts, its complaints wait: a failure ends in one line
// of ours, a success replays them.
QList<std::pair<QtMsgType, QString>> waitingMessages;

void StartupMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtFatalMsg) {
    // The platform plugin's own complaint says why, where the fatal message only says it failed.
    for (const auto& [waitingType, waiting] : waitingMessages)
      if (waitingType == QtWarningMsg || waitingType == QtCriticalMsg) NoDisplay(waiting);
    NoDisplay(message);
  }
  waitingMessages.append({type, message});
}

[[noreturn]] void Usage(bool asked) {
  std::fprintf(asked ? stdout : stderr,
               "usage: tekervo [ROOM]\n"
               "  Without ROOM, the game for everybody at this computer.\n"
               "  ROOM is the address of a room with friends, as the page that made it shows it:\n"
               "  tekervo http://host:8080/#K7Q2XM\n");
  std::exit(asked ? 0 : 2);
}

}  // namespace

int main(int argc, char** argv) {
  const bool platformChosen = !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
  if (!platformChosen && qEnvironmentVariableIsEmpty("DISPLAY") &&
      qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    NoDisplay();

  tekervo::PrepareDisplay();
  qInstallMessageHandler(StartupMessages);
  QApplication app(argc, argv);
  qInstallMessageHandler(nullptr);
  for (const auto& [type, message] : waitingMessages)
    if (type != QtDebugMsg) std::fprintf(stderr, "%s\n", qPrintable(message));
  waitingMessages.clear();

  // One argument at most: the address of a room with friends, as the page shows it.
  const QStringList args = QCoreApplication::arguments().mid(1);
  std::optional<tekervo::RoomAddress> room;
  if (!args.isEmpty()) {
    if (args.size() > 1 || args[0].startsWith(QLatin1Char('-'))) Usage(args[0] == "--help");
    room = tekervo::ParseRoomAddress(args[0]);
    if (room->socket.isEmpty()) Usage(false);
  }

  tekervo::SetUpApplication();
  tekervo::TForm1 Form1;
  Form1.showFullScreen();  // a window manager then keeps its panels off the game too
  if (room) Form1.JoinRoom(*room);
  return app.exec();
}
