// The desktop's side of a room: the socket and the clock for the session.
#include "online.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QSaveFile>
#include <QSslConfiguration>
#include <QSslError>
#include <QUrlQuery>

#include "form.h"

namespace tekervo {

namespace {

// A server that does not answer in this time counts as unreachable.
constexpr int kConnectMs = 10000;
// The largest message the server sends (a chunk of history) is far below this.
constexpr quint64 kMaxServerMessage = 1 << 20;
// The server's answer to /invite is one short line.
constexpr qint64 kMaxInviteAnswer = 4096;

// What this computer trusts: the system's authorities, and those of SSL_CERT_FILE as OpenSSL's
// own programs read it, which Qt's OpenSSL backend does not.
QSslConfiguration Trusted() {
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  if (const QString file = qEnvironmentVariable("SSL_CERT_FILE"); !file.isEmpty())
    config.addCaCertificates(file);
  return config;
}

}  // namespace

RoomAddress ParseRoomAddress(const QString& text) {
  RoomAddress a;
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty() ||
      (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
    return a;
  a.code = wire::NormalizeCode(url.fragment().toStdString());
  QUrl shared = url.adjusted(QUrl::RemoveFragment | QUrl::RemoveQuery);
  if (shared.path().isEmpty()) shared.setPath(QStringLiteral("/"));
  a.shared = shared.toString().toStdString();
  a.socket = shared;
  a.socket.setScheme(url.scheme() == QLatin1String("https") ? QStringLiteral("wss")
                                                            : QStringLiteral("ws"));
  a.socket.setPath(QStringLiteral("/room"));
  return a;
}

bool LoopbackLink(const std::string& link) {
  const QString host = QUrl(QString::fromStdString(link), QUrl::StrictMode).host();
  if (host == QLatin1String("localhost") || host.endsWith(QLatin1String(".localhost"))) return true;
  // Whole addresses only: a name such as "127.0.0.1.example" is no loopback.
  const QHostAddress address(host);
  return !address.isNull() && address.isLoopback();
}

OnlineRoom::OnlineRoom(TForm1& form, const RoomAddress& address)
    : form_(form), session_(*this, form.view(), form.Skull()) {
  clock_.start();
  runTimer_.setTimerType(Qt::PreciseTimer);
  runTimer_.setSingleShot(true);
  connect(&runTimer_, &QTimer::timeout, this, [this] { RunGame(); });
  connectTimer_.setSingleShot(true);
  connect(&connectTimer_, &QTimer::timeout, this, [this] {
    if (socket_.state() != QAbstractSocket::ConnectedState) socket_.abort();
  });
  if (const QString path = qEnvironmentVariable("TEKERVO_FRAME_LOG"); !path.isEmpty()) {
    // Tests compare every frame of every peer, once every peer has played as far.
    timeLog_ = path + QStringLiteral(".time");
    endLog_ = path + QStringLiteral(".end");
    frameLog_ = std::make_unique<QFile>(path);
    if (frameLog_->open(QIODevice::WriteOnly | QIODevice::Truncate))
      session_.onFrame = [this](uint64_t time, uint64_t digest) {
        frameLog_->write(
            QStringLiteral("%1 %2\n").arg(time).arg(digest, 16, 16, QLatin1Char('0')).toLatin1());
        frameLog_->flush();
      };
  }

  socket_.setMaxAllowedIncomingMessageSize(kMaxServerMessage);
  socket_.setSslConfiguration(Trusted());
  connect(&socket_, &QWebSocket::connected, this, [this] {
    connectTimer_.stop();
    session_.Opened();
    Arrived();
  });
  connect(&socket_, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& m) {
    session_.Received({reinterpret_cast<const uint8_t*>(m.constData()), size_t(m.size())});
    Arrived();
  });
  connect(&socket_, &QWebSocket::textMessageReceived, this, [this](const QString&) {
    session_.Received({});  // not of the protocol
    Arrived();
  });
  // Never ignored: the connection then ends, and the line says why rather than "unreachable".
  connect(&socket_, &QWebSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
    for (const QSslError& e : errors) qWarning("tekervo: TLS: %s", qPrintable(e.errorString()));
    session_.Untrusted();
    Arrived();
  });
  connect(&socket_, &QWebSocket::stateChanged, this, [this](QAbstractSocket::SocketState s) {
    if (s != QAbstractSocket::UnconnectedState || reopening_) return;
    session_.Closed();
    Arrived();
  });

  session_.SetAddress(address.shared);
  session_.JoinRoom(address.code);
  form_.view().ShowStatus(StatusText(Status::Connecting));
  if (address.code.empty()) {
    session_.Opened();  // names no room: the session says so
    QTimer::singleShot(0, this, [this] { CheckEnded(); });
    return;
  }
  url_ = address.socket;
  connectTimer_.start(kConnectMs);
  socket_.open(url_);
  LearnInviteAddress(QUrl(QString::fromStdString(address.shared)));
}

void OnlineRoom::LearnInviteAddress(const QUrl& page) {
  QNetworkRequest request(page.resolved(QUrl(QStringLiteral("/invite"))));
  request.setTransferTimeout(kConnectMs);
  request.setSslConfiguration(Trusted());
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  QNetworkReply* reply = http_.get(request);
  connect(reply, &QNetworkReply::finished, this, [this, reply] {
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) return;  // an older server: the own address
    const QJsonDocument answer = QJsonDocument::fromJson(reply->read(kMaxInviteAnswer));
    const QUrl url(answer.object().value(QStringLiteral("url")).toString(), QUrl::StrictMode);
    // Only what a link may carry: the server is a peer like any.
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() ||
        url.hasFragment() ||
        (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
      return;
    session_.SetAddress(url.toString().toStdString());
  });
}

OnlineRoom::~OnlineRoom() {
  socket_.disconnect(this);
  socket_.abort();
}

void OnlineRoom::Leave() {
  session_.Leave();
  if (pump_) pump_->quit();
  CheckEnded();
}

void OnlineRoom::Arrived() {
  if (pump_) {
    pump_->quit();  // a wait of the session sees it
    return;
  }
  // Not from here: a wait inside the game would block the socket's own signal, and the socket
  // delivers nothing more until that returns.
  runTimer_.start(0);
}

void OnlineRoom::RunGame() {
  if (session_.Running()) return;
  if (!session_.Ended()) {
    const double next = session_.Run();
    LogTime();
    if (const Game* g = session_.RoomGame(); g && !g->Released)
      form_.TakeInput(g->Timer1 && g->Timer1->Enabled());
    if (!session_.Ended()) {
      runTimer_.start(std::max(0, int(std::ceil(next - NowMs()))));
      return;
    }
  }
  CheckEnded();
}

void OnlineRoom::CheckEnded() {
  if (!session_.Ended() || session_.Running() || endReported_) return;
  endReported_ = true;
  LogTime();
  // Tests: the line the room ended with, which the window shows.
  if (!endLog_.isEmpty()) {
    QSaveFile file(endLog_);
    if (file.open(QIODevice::WriteOnly)) {
      file.write(QString::fromStdString(session_.EndText()).toUtf8() + '\n');
      file.commit();
    }
  }
  runTimer_.stop();
  socket_.close();
  if (onEnded) QTimer::singleShot(0, this, [this] { onEnded(); });
}

double OnlineRoom::NowMs() {
  return double(clock_.nsecsElapsed()) / 1e6;
}

void OnlineRoom::Reconnect() {
  reopening_ = true;
  socket_.abort();
  reopening_ = false;
  connectTimer_.start(kConnectMs);
  socket_.open(url_);
}

void OnlineRoom::Send(std::span<const uint8_t> message) {
  if (socket_.state() == QAbstractSocket::ConnectedState)
    socket_.sendBinaryMessage(
        QByteArray(reinterpret_cast<const char*>(message.data()), qsizetype(message.size())));
}

void OnlineRoom::Pump(double untilMs) {
  LogTime();
  QEventLoop loop;
  QTimer wake;
  wake.setTimerType(Qt::PreciseTimer);
  wake.setSingleShot(true);
  connect(&wake, &QTimer::timeout, &loop, &QEventLoop::quit);
  wake.start(std::max(0, int(std::ceil(untilMs - NowMs()))));
  QEventLoop* outer = pump_;
  pump_ = &loop;
  loop.exec();
  pump_ = outer;
}

void OnlineRoom::LogTime() {
  // -1 once the session has ended: it will play no further.
  const int64_t played = session_.Ended() ? -1 : int64_t(session_.Played());
  if (timeLog_.isEmpty() || played == timeLogged_) return;
  timeLogged_ = played;
  // Replaced whole, so that a reader never sees half a number.
  QSaveFile file(timeLog_);
  if (file.open(QIODevice::WriteOnly)) {
    file.write(QByteArray::number(qlonglong(played)) + '\n');
    file.commit();
  }
}

}  // namespace tekervo
