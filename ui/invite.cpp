// Inviting friends from the desktop: the room's link under the menu with its copy button, and
// beside the menu its QR code with a caption, or, for a link no phone could open, why and how
// to start the server so that they can.
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <qrcodegen.hpp>

#include "form.h"
#include "online.h"

namespace tekervo {

namespace {

const QString kCopyCaption = QStringLiteral("Másolás");
const QString kCopiedCaption = QStringLiteral("Másolva");
// How long the copy button says it copied.
constexpr int kCopiedMs = 2000;
// Narrower than this, the note beside the menu would be a column of single words.
constexpr int kLeastNoteWidth = 120;

// The page's words, its commands in the same yellow; a paragraph `top` pixels below the last.
QString LoopbackNoteText() {
  const auto para = [](int top, const char* colour, const QString& text) {
    return QStringLiteral("<p style=\"margin-top: %1px; margin-bottom: 0px; color: %2;\">%3</p>")
        .arg(top)
        .arg(QLatin1String(colour), text);
  };
  return para(0, "#fff",
              QStringLiteral("A telefonok nem érik el ezt a címet: a szerver csak ezen a gépen "
                             "fogad kapcsolatot.")) +
         para(6, "#fff", QStringLiteral("Így indítva a telefonok is elérik:")) +
         para(2, "#ffff80", QStringLiteral("make serve ARGS=&quot;--address 0.0.0.0&quot;")) +
         para(6, "#fff", QStringLiteral("vagy")) +
         para(2, "#ffff80", QStringLiteral("tekervo-server --address 0.0.0.0"));
}

QImage QrImage(const qrcodegen::QrCode& qr, int unit) {
  const int modules = qr.getSize() + 8;
  QImage image(modules * unit, modules * unit, QImage::Format_RGB32);
  image.fill(Qt::white);
  for (int y = 0; y < qr.getSize(); ++y)
    for (int x = 0; x < qr.getSize(); ++x)
      if (qr.getModule(x, y))
        for (int dy = 0; dy < unit; ++dy)
          std::fill_n(reinterpret_cast<QRgb*>(image.scanLine((y + 4) * unit + dy)) + (x + 4) * unit,
                      unit, qRgb(0, 0, 0));
  return image;
}

}  // namespace

void TForm1::CreateInviteControls() {
  InviteLabel = new Label(this, QStringLiteral("InviteLabel"), QString(), 16, 345);
  InviteLabel->setFont(TahomaFont(13));
  InviteLabel->SetBackground(kPanelColour);
  InviteLabel->hide();
  // The link cannot be selected on the field: the button copies it, as the page's does.
  InviteCopy = new QPushButton(kCopyCaption, this);
  InviteCopy->setObjectName(QStringLiteral("InviteCopy"));
  InviteCopy->setFocusPolicy(Qt::NoFocus);  // Space and Enter stay the game's
  InviteCopy->setFont(TahomaFont(13));
  InviteCopy->setStyleSheet(QStringLiteral(
      "QPushButton { color: #fff; background: #202020; padding: 0 8px; border: 1px solid;"
      " border-color: #fff #808080 #808080 #fff; }"
      "QPushButton:pressed { border-color: #808080 #fff #fff #808080; }"));
  {
    // As wide as its longer caption, so that the flash does not move it.
    const QFontMetrics metrics(InviteCopy->font());
    InviteCopy->setFixedSize(std::max(metrics.horizontalAdvance(kCopyCaption),
                                      metrics.horizontalAdvance(kCopiedCaption)) +
                                 18,
                             InviteLabel->height() + 4);
  }
  InviteCopy->hide();
  connect(InviteCopy, &QPushButton::clicked, this, [this] { CopyInvite(); });
  copiedTimer_ = new QTimer(this);
  copiedTimer_->setSingleShot(true);
  connect(copiedTimer_, &QTimer::timeout, this, [this] { InviteCopy->setText(kCopyCaption); });
  InviteQr = new QLabel(this);
  InviteQr->setObjectName(QStringLiteral("InviteQr"));
  InviteQr->hide();

  InviteQrCaption = new QLabel(QStringLiteral("Telefonnal: olvasd be a kódot"), this);
  InviteQrCaption->setObjectName(QStringLiteral("InviteQrCaption"));
  InviteQrCaption->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  InviteQrCaption->setWordWrap(true);
  InviteQrCaption->setStyleSheet(
      QStringLiteral("QLabel { color: #fff; background: #000; padding-top: 4px; }"));
  InviteLoopback = new QLabel(LoopbackNoteText(), this);
  InviteLoopback->setObjectName(QStringLiteral("InviteLoopback"));
  InviteLoopback->setTextFormat(Qt::RichText);
  InviteLoopback->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  InviteLoopback->setWordWrap(true);
  InviteLoopback->setStyleSheet(QStringLiteral(
      "QLabel { color: #fff; background: #202020; padding: 7px 9px; border: 1px solid;"
      " border-color: #fff #808080 #808080 #fff; }"));
  for (QLabel* l : {InviteQrCaption, InviteLoopback}) {
    l->setFont(TahomaFont(13));
    l->setFocusPolicy(Qt::NoFocus);
    l->hide();
  }
}

void TForm1::ShowInvite(const std::string& link, size_t peers) {
  if (link.empty()) {
    InviteLabel->hide();
    InviteCopy->hide();
    ShowPointer(false);
  } else {
    QString line = QStringLiteral(" Szoba: ") + QString::fromStdString(link);
    if (peers > 1) line += QStringLiteral("   (%1 eszköz)").arg(peers);
    InviteLabel->SetCaption(line + QLatin1Char(' '));
    InviteCopy->move(InviteLabel->geometry().right() + 1 + 8,
                     InviteLabel->y() + (InviteLabel->height() - InviteCopy->height()) / 2);
    InviteLabel->show();
    InviteLabel->raise();
    InviteCopy->show();
    InviteCopy->raise();
  }
  if (link != inviteLink_) {
    inviteLink_ = link;
    InviteQr->setPixmap(QPixmap());
  }
  PlaceInviteQr();
}

void TForm1::CopyInvite() {
  QGuiApplication::clipboard()->setText(QString::fromStdString(inviteLink_));
  InviteCopy->setText(kCopiedCaption);
  copiedTimer_->start(kCopiedMs);
}

// Beside the menu, the code and its caption as tall as the menu where the field leaves room, and
// only with the menu: the field between rounds is seen whole. Black on white, each module whole
// pixels, four modules of white round it as readers want.
void TForm1::PlaceInviteQr() {
  if (!InviteQr) return;
  const bool shown = !inviteLink_.empty() && !Panel2->isHidden();
  const int left = Panel2->geometry().right() + 1 + 16;
  const int room = std::min(Panel2->height(), PaintBox2->width() - left - 16);
  if (PlaceLoopbackNote(shown, left, room) || !shown) {
    InviteQr->hide();
    InviteQrCaption->hide();
    return;
  }
  const auto qr =
      qrcodegen::QrCode::encodeText(inviteLink_.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
  const int modules = qr.getSize() + 8;
  const double ratio = devicePixelRatioF();
  // The caption below takes its height from the code's; a code too tall for both is made smaller.
  int unit = int(room * ratio) / modules, side = 0, captionHeight = 0;
  for (; unit >= 2; --unit) {
    side = int(modules * unit / ratio);
    captionHeight = InviteQrCaption->heightForWidth(side);
    if (side + captionHeight <= Panel2->height()) break;
  }
  if (unit < 2) {
    InviteQr->hide();
    InviteQrCaption->hide();
    return;
  }
  QPixmap pixmap = QPixmap::fromImage(QrImage(qr, unit));
  pixmap.setDevicePixelRatio(ratio);
  InviteQr->setPixmap(pixmap);
  InviteQr->setGeometry(left, Panel2->y(), side, side);
  InviteQrCaption->setGeometry(left, Panel2->y() + side, side, captionHeight);
  for (QLabel* l : {InviteQr, InviteQrCaption}) {
    l->show();
    l->raise();
  }
}

bool TForm1::PlaceLoopbackNote(bool shown, int left, int room) {
  // Beside the menu, clear of the line under it where that line reaches so far, or not at all:
  // nothing of it cut off.
  const bool lineBelow = !InviteCopy->isHidden() && InviteCopy->geometry().right() + 8 >= left;
  const int bottom = lineBelow ? InviteLabel->y() - 8 : PaintBox2->height() - 16;
  const int height = InviteLoopback->heightForWidth(room);
  if (!shown || !LoopbackLink(inviteLink_) || room < kLeastNoteWidth ||
      Panel2->y() + height > bottom) {
    InviteLoopback->hide();
    return shown && LoopbackLink(inviteLink_);
  }
  InviteLoopback->setGeometry(left, Panel2->y(), room, height);
  InviteLoopback->show();
  InviteLoopback->raise();
  return true;
}

}  // namespace tekervo
