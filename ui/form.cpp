// Form1: its controls as designed, start-up and close, the host services the game asks for,
// and the key and mouse plumbing into the game's handlers.
#include "form.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QStyleFactory>
#include <QTimer>
#include <QWindow>
#include <chrono>
#include <utility>

#include "gameend.h"
#include "keymap.h"
#include "online.h"
#include "pads.h"

namespace tekervo {

namespace {

// A host timer on a precise QTimer. Destroying it from its own handler only stops it; the
// object, and the handler it keeps, go once control is back in the event loop.
class QtTimer : public QObject, public HostTimer {
 public:
  QtTimer(QObject* parent, int intervalMs, std::function<void()> onTick,
          std::function<void(QtTimer*, bool)> onSwitch, std::function<void(QtTimer*)> onTicked)
      : QObject(parent),
        onTick_(std::move(onTick)),
        onSwitch_(std::move(onSwitch)),
        onTicked_(std::move(onTicked)) {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(intervalMs);
    connect(&timer_, &QTimer::timeout, this, [this] {
      if (dead_) return;
      onTick_();
      onTicked_(this);
    });
  }
  void SetInterval(int ms) { timer_.setInterval(ms); }
  void SetEnabled(bool on) override {
    if (dead_ || on == timer_.isActive()) return;
    if (on)
      timer_.start();
    else
      timer_.stop();
    onSwitch_(this, on);
  }
  bool Enabled() const override { return timer_.isActive(); }
  void Destroy() {
    dead_ = true;
    timer_.stop();
    deleteLater();
  }

 private:
  QTimer timer_;
  std::function<void()> onTick_;
  std::function<void(QtTimer*, bool)> onSwitch_;
  std::function<void(QtTimer*)> onTicked_;
  bool dead_ = false;
};

const QColor kSilver(192, 192, 192);

// The line feed + carriage return pairs become plain line breaks.
QString RulesBoxText() {
  return QString::fromUtf8(RulesText).replace(QStringLiteral("\n\r"), QStringLiteral("\n"));
}

bool ClosesABox(int qtKey) {
  return qtKey == Qt::Key_Return || qtKey == Qt::Key_Enter || qtKey == Qt::Key_Space ||
         qtKey == Qt::Key_Escape;
}

QColor PlayerQColor(int player) {
  return QColor::fromRgb(PlayerColors[player]);
}

QGroupBox* GroupBox(QWidget* parent, const char* name, const QString& caption, QRect place) {
  auto* box = new QGroupBox(caption, parent);
  box->setObjectName(QString::fromLatin1(name));
  box->setFocusPolicy(Qt::NoFocus);
  box->setGeometry(place);
  return box;
}

Label* SilverNote(QWidget* parent, const char* name, const QString& caption, int left, int top) {
  auto* l = new Label(parent, QString::fromLatin1(name), caption, left, top);
  l->SetColour(kSilver);
  return l;
}

}  // namespace

// What the game shows, on the window's controls: the window's own game's, or a room's.
class FormView : public RoomView {
 public:
  explicit FormView(TForm1& form) : f_(form) {}

  // The rules box is the window's own: open while it has one, also the modal one of its own game.
  const Shown& OnScreen() {
    onScreen_.rulesOpen = f_.rulesBox_ != nullptr;
    return onScreen_;
  }

  void ShowMenu(bool on) override {
    // The menu after the round in which the target was reached is a room's game's end.
    if (on && !onScreen_.menu && field_ && field_->ActivePlayerCount >= 2 && GameWon(*field_))
      f_.gameEnd_->Show(FinalScores());
    onScreen_.menu = on;
    f_.Panel2->setVisible(on);
    f_.PlaceInviteQr();
    f_.RaiseGameEnd();
  }
  void ShowNewRoundPrompt(bool on) override {
    onScreen_.newRoundPrompt = on;
    f_.NewRaceLabel->setVisible(on);
  }
  // The selected mode is the group box's Tag; its caption is bold.
  void ShowMode(int mode) override {
    onScreen_.mode = mode;
    f_.GroupMod->setProperty("Tag", mode);
    for (int m = 1; m <= 4; ++m) f_.LabelMods[m]->SetBold(m == mode);
  }
  void ShowJoined(int player, const ShownRow& row) override {
    onScreen_.rows[player].joined = row.joined;
    if (Label* l = f_.ActiveLabels[player]) l->setVisible(row.joined);
  }
  void ShowWhoPlays(int player, const ShownRow& row) override {
    onScreen_.rows[player].computer = row.computer;
    if (Label* l = f_.ActiveLabels[player])
      l->SetCaption(row.computer ? QStringLiteral("Gép %1").arg(row.computer)
                                 : QStringLiteral("Aktív"));
  }
  void ShowInGame(int player, const ShownRow& row) override {
    onScreen_.rows[player].inGame = row.inGame;
    if (Label* l = f_.ScoreLabels[player]) l->setVisible(row.inGame);
  }
  void ShowScore(int player, const ShownRow& row) override {
    onScreen_.rows[player].score = row.score;
    if (Label* l = f_.ScoreLabels[player]) l->SetCaption(QString::number(row.score));
  }
  void OpenRules() override { f_.OpenRoomRulesBox(); }
  void CloseRules() override { f_.CloseRulesBox(); }

  void ShowField(const Game* game) override {
    field_ = game;
    if (!game) f_.gameEnd_->Hide();
    f_.PaintBox2->ShowRoom(game);
  }
  void Present(const std::vector<Rect>& changed) override {
    f_.PaintBox2->Present(changed);
    if (field_) f_.FrameShown(*field_);
  }
  void ShowStatus(const std::string& line) override {
    f_.ShowStatus(line);
    f_.RaiseGameEnd();
  }
  void ShowInvite(const std::string& link, size_t peers) override {
    f_.ShowInvite(link, peers);
    f_.RaiseGameEnd();
  }

 private:
  // The players of the game as the score column shows them.
  std::vector<FinalScore> FinalScores() const {
    std::vector<FinalScore> players;
    for (int i = 1; i <= kPlayers; ++i)
      if (onScreen_.rows[i].inGame) players.push_back({i, onScreen_.rows[i].score});
    return players;
  }

  TForm1& f_;
  Shown onScreen_;
  const Game* field_ = nullptr;  // a room's, while the window shows one
};

void PrepareDisplay() {
  // A frame is a few small places, each overlapping the last frame's. Through X shared memory,
  // Qt waits for a round trip to the X server before it paints over a place whose last image
  // may still be read, which tripled the slowest frames' latency; sent inside the request, a
  // frame costs a copy of a few kilobytes. TEKERVO_X_SHM=1 keeps shared memory.
  if (qEnvironmentVariable("TEKERVO_X_SHM") != QLatin1String("1")) qputenv("QT_XCB_NO_MITSHM", "1");
}

void SetUpApplication() {
  QApplication::setApplicationName(QStringLiteral("Tekervo"));
  // The desktop entry's name: a Wayland compositor finds the window's icon and name through it.
  QGuiApplication::setDesktopFileName(QStringLiteral(TEKERVO_APP_ID));
  // The classic desktop look: group box captions sit on the frame line.
  if (QStyle* style = QStyleFactory::create(QStringLiteral("Windows")))
    QApplication::setStyle(style);
  QIcon icon;
  for (const char* file : {":/icon-16.png", ":/icon-32.png", ":/icon-48.png"})
    icon.addFile(QString::fromLatin1(file));
  QApplication::setWindowIcon(icon);
  TahomaFamily();
  FollowDisplayKeymap();
}

TForm1::TForm1(QSize screenSize) : ShownHost(nullptr), view_(std::make_unique<FormView>(*this)) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Tekervo"));
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  setFocusPolicy(Qt::NoFocus);
  QRect screen(QPoint(0, 0), screenSize);
  if (!screenSize.isValid()) {
    const QScreen* primary = QGuiApplication::primaryScreen();
    screen = primary ? primary->geometry() : QRect(0, 0, 790, 534);
  }
  setGeometry(screen);
  rulesBoxModal_ = QGuiApplication::platformName() != QLatin1String("wayland");
  CreateControls(screen.size());
  FormCreate();
  ShowOn(view_.get());
  qApp->installEventFilter(this);
  if (qEnvironmentVariable("TEKERVO_PADS") != QLatin1String("0"))
    pads_ = std::make_unique<Pads>(*this);
}

TForm1::~TForm1() {
  qApp->removeEventFilter(this);
  pads_.reset();
  delete room_;
  if (pointerHidden_) QGuiApplication::restoreOverrideCursor();
  ReleaseGame(game);
}

void TForm1::CreateControls(QSize client) {
  setFont(TahomaFont(11));
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::black);
  pal.setColor(QPalette::WindowText, Qt::white);
  setPalette(pal);
  setAutoFillBackground(true);

  const int w = client.width(), h = client.height();
  PaintBox2 =
      new PaintBox(this, game, [this](const Rect& exposed) { PaintBoxOnPaint(game, exposed); });
  PaintBox2->setGeometry(0, 0, std::max(0, w - 120), h);

  NewRaceLabel = new Label(this, QStringLiteral("NewRaceLabel"),
                           QStringLiteral("Új menethez szóköz..."), 16, 0);
  NewRaceLabel->setFont(TahomaFont(43));
  NewRaceLabel->move(16, h - 70);  // its bottom stays 18 pixels above the screen's edge

  Panel1 = new Panel(this, QStringLiteral("Panel1"), Qt::black);
  Panel1->setGeometry(w - 120, 0, 120, h);

  Panel2 = new Panel(this, QStringLiteral("Panel2"), kPanelColour);
  Panel2->setGeometry(16, 16, 457, 321);
  Panel2->setFont(TahomaFont(13));
  QPalette framed = Panel2->palette();
  framed.setColor(QPalette::Text, Qt::white);
  framed.setColor(QPalette::Light, Qt::white);
  framed.setColor(QPalette::Midlight, kPanelColour);
  framed.setColor(QPalette::Dark, QColor(128, 128, 128));
  framed.setColor(QPalette::Mid, QColor(128, 128, 128));
  framed.setColor(QPalette::Button, kPanelColour);
  Panel2->setPalette(framed);

  Image2 = new QLabel(Panel2);
  Image2->setObjectName(QStringLiteral("Image2"));
  Image2->setPixmap(QPixmap(QStringLiteral(":/logo.png")));
  Image2->setGeometry(6, 6, 226, 60);

  GroupBox2 = GroupBox(Panel2, "GroupBox2", QStringLiteral(" Vezérlés "), {8, 68, 149, 181});
  Label12 =
      new Label(GroupBox2, QStringLiteral("Label12"), QStringLiteral("Kanyar - Lövés"), 10, 20);
  Label12->SetBold(true);
  static const struct {
    const char* caption;
    int left;
  } kRows[kPlayers + 1] = {{},
                           {"1     Q        2", 16},
                           {"Ctrl   Alt       X", 8},
                           {"4     5        R", 16},
                           {"M     ,        K", 16},
                           {"Bal   Le      Fel", 12},
                           {"/     *        -", 20},
                           {"Egér", 40}};
  for (int i = 1; i <= kPlayers; ++i)
    KeyRowLabels[i] = new Label(GroupBox2, QStringLiteral("Label%1").arg(i),
                                QString::fromUtf8(kRows[i].caption), kRows[i].left, 20 + 20 * i);

  GroupMod = GroupBox(Panel2, "GroupMod", QStringLiteral(" Játékmód "), {160, 68, 289, 221});
  GroupMod->setProperty("Tag", 1);
  LabelMods[1] =
      new Label(GroupMod, QStringLiteral("LabelMod1"), QStringLiteral("Standard (F1)"), 8, 20);
  LabelMods[1]->SetBold(true);
  Label9 = SilverNote(GroupMod, "Label9", QStringLiteral("a vonalak szaggatottak"), 20, 36);
  LabelMods[2] =
      new Label(GroupMod, QStringLiteral("LabelMod2"), QStringLiteral("Folytonos mód (F2)"), 8, 64);
  Label13 = SilverNote(GroupMod, "Label13", QStringLiteral("a vonalak nem szaggatottak"), 20, 80);
  LabelMods[3] =
      new Label(GroupMod, QStringLiteral("LabelMod3"), QStringLiteral("Öröklődő mód (F3)"), 8, 108);
  Label15 = SilverNote(GroupMod, "Label15",
                       QStringLiteral("a vonalak erősen szaggatottak, de új menetnél megmaradnak"),
                       20, 124);
  Label15->SetWordWrap(261, 33);
  LabelMods[4] = new Label(GroupMod, QStringLiteral("LabelMod4"),
                           QStringLiteral("Falnélküli mód (F4)"), 8, 168);
  Label8 = SilverNote(GroupMod, "Label8",
                      QStringLiteral("keret nincs, a pályán ciklikusan át lehet menni (a golyók "
                                     "nem mozognak ciklikusan)"),
                      20, 184);
  Label8->SetWordWrap(262, 33);

  Label10 =
      new Label(Panel2, QStringLiteral("Label10"), QStringLiteral("Indítás: SPACE"), 328, 296);
  Label10->setFont(TahomaFont(16, true));
  Label10->move(450 - Label10->width(), 296);  // right-justified at 450
  Label10->SetRightJustify(true);
  Label11 = new Label(Panel2, QStringLiteral("Label11"),
                      QStringLiteral("Szabályok: F10        Kilépés: Escape"), 7, 299);

  // Online: where the room is and what the connection does, under the menu.
  StatusLabel = new Label(this, QStringLiteral("StatusLabel"), QString(), 16, 345);
  StatusLabel->setFont(TahomaFont(13));
  StatusLabel->SetBackground(kPanelColour);
  StatusLabel->hide();
  CreateInviteControls();
  gameEnd_ = new GameEndBox(this, [this] { return room_ ? room_->session().Played() : 0; });

  ImageList1 = QImage(QStringLiteral(":/skull.png")).convertToFormat(QImage::Format_RGB32);
}

void TForm1::FormCreate() {
  for (int i = 1; i <= kPlayers; ++i) {
    Label* score = new Label(Panel1, QStringLiteral("ScoreLabels[%1]").arg(i), QStringLiteral("0"),
                             75, 66 * i - 50);
    score->setFont(TahomaFont(53));  // 40 points at 96 dots per inch
    score->SetRightJustify(true);    // from now on the right edge stays where "0" ends
    score->SetColour(PlayerQColor(i));
    score->hide();
    ScoreLabels[i] = score;

    Label* active = new Label(GroupBox2, QStringLiteral("ActiveLabels[%1]").arg(i),
                              QStringLiteral("Aktív"), 106, 20 * (i + 1));
    active->SetBold(true);
    active->SetColour(PlayerQColor(i));
    active->SetBackground(kPanelColour);
    active->hide();
    ActiveLabels[i] = active;
  }

  skull_ = Bitmap32(ImageList1.width(), ImageList1.height());
  for (int y = 0; y < skull_.Height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(ImageList1.constScanLine(y));
    for (int x = 0; x < skull_.Width; ++x) skull_.At(x, y) = row[x] | 0xff000000u;
  }
  CreateGame(game, width(), height(), skull_);
}

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!event->spontaneous()) FormShow();
}

void TForm1::FormShow() {
  if (pointerHidden_) return;
  pointerHidden_ = true;
  QGuiApplication::setOverrideCursor(Qt::BlankCursor);
}

void TForm1::closeEvent(QCloseEvent* event) {
  event->accept();
  if (closing_) return;
  closing_ = true;
  if (room_) room_->Leave();
  FormClose();
}

void TForm1::FormClose() {
  ReleaseGame(game);
  // deleteLater: a label may be the receiver of the event being handled.
  for (auto* labels : {&ScoreLabels, &ActiveLabels})
    for (Label*& l : *labels) {
      if (!l) continue;
      l->hide();
      l->deleteLater();
      l = nullptr;
    }
}

bool TForm1::Owns(const QObject* object) const {
  if (!object || !object->isWidgetType()) return false;
  const auto* w = static_cast<const QWidget*>(object);
  return w == this || isAncestorOf(w);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (watched == InviteCopy && (type == QEvent::Enter || type == QEvent::Leave))
    ShowPointer(type == QEvent::Enter);
  const bool key = type == QEvent::KeyPress || type == QEvent::KeyRelease;
  const bool mouse = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick ||
                     type == QEvent::MouseButtonRelease;
  if ((!key && !mouse) || !Owns(watched)) return QWidget::eventFilter(watched, event);
  // While a modal box is open, or once closing, the window takes no input.
  const QWidget* modal = QApplication::activeModalWidget();
  if (closing_ || (modal && modal != this)) return true;
  if (rulesBox_) {
    // The keys that close the box close it from here too, where the focus may have stayed.
    if (type == QEvent::KeyPress && ClosesABox(static_cast<QKeyEvent*>(event)->key()))
      rulesBox_->accept();
    return true;
  }

  if (key) {
    auto* e = static_cast<QKeyEvent*>(event);
    // X11 sends a release between repeats: not a real one.
    if (type == QEvent::KeyPress || !e->isAutoRepeat())
      GameKey(VirtualKey(*e), type == QEvent::KeyPress);
    return true;
  }

  // What closes the game's end reaches no row.
  if (gameEnd_->MouseSpent(type != QEvent::MouseButtonRelease)) return true;
  // The copy button's press and release are its own, never the mouse row's.
  if (watched == InviteCopy) return false;
  // The new-round prompt has no mouse handlers: a click on it does nothing.
  if (watched == NewRaceLabel) return true;
  auto* e = static_cast<QMouseEvent*>(event);
  MouseButton button;
  switch (e->button()) {
    case Qt::LeftButton:
      button = MouseButton::Left;
      break;
    case Qt::RightButton:
      button = MouseButton::Right;
      break;
    case Qt::MiddleButton:
      button = MouseButton::Middle;
      break;
    default:
      return true;
  }
  const bool up = type == QEvent::MouseButtonRelease;  // a double click's second press counts
  if (room_ && up)
    room_->session().MouseUp(button);
  else if (room_)
    room_->session().MouseDown(button);
  else
    ToGame([this, button, up] { up ? FormMouseUp(game, button) : FormMouseDown(game, button); });
  return true;
}

void TForm1::GameKey(int vk, bool down) {
  if (closing_ || (vk == VK_SPACE && gameEnd_->SpaceSpent(down))) return;
  if (rulesBox_) {
    if (down && (vk == VK_SPACE || vk == VK_ESCAPE)) rulesBox_->accept();
    return;
  }
  const QWidget* modal = QApplication::activeModalWidget();
  if (modal && modal != this) return;
  if (room_ && down)
    room_->session().KeyDown(vk);
  else if (room_)
    room_->session().KeyUp(vk);
  else
    ToGame([this, vk, down] { down ? FormKeyDown(game, vk) : FormKeyUp(game, vk); });
}

// Between the countdown's steps the program at one computer waited without handling messages:
// what arrives meanwhile acts after the next step's frame.
void TForm1::ToGame(std::function<void()> input) {
  if (CountdownWaits(game))
    held_.push_back(std::move(input));
  else
    input();
}

void TForm1::CountdownStepped() {
  const uint32_t serial = game.CountdownSerial;
  for (auto& input : std::exchange(held_, {}))
    if (!closing_ && !game.Released) input();
  // A countdown begun by that input has had its step already.
  if (countdownStep_ && CountdownWaits(game) && serial == game.CountdownSerial)
    countdownStep_(kCountdownStepMs);
}

void TForm1::SetWait(std::function<void(int)> step) {
  countdownStep_ = std::move(step);
  if (game.CountdownTimer) static_cast<QtTimer*>(game.CountdownTimer)->SetInterval(0);
}

// A crash is the first frame of its death mark.
void TForm1::FrameShown(const Game& shown) {
  if (!pads_) return;
  for (int i = 1; i <= kPlayers; ++i)
    if (shown.Players[i].MarkFrames == kMarkFrames - 1) pads_->Crashed(i);
}

HostTimer* TForm1::CreateTimer(int intervalMs, std::function<void()> onTick) {
  return new QtTimer(
      this, intervalMs, std::move(onTick),
      [this](QtTimer* timer, bool on) {
        if (timer == game.Timer1) TakeInput(on);
        // A countdown's first step, or its next after the rules box.
        if (timer == game.CountdownTimer && on && countdownStep_) countdownStep_(kCountdownStepMs);
      },
      [this](QtTimer* timer) {
        if (timer == game.CountdownTimer) CountdownStepped();
      });
}

// While a round is played the game takes the keyboard and the pointer, so that the desktop's
// shortcuts (Ctrl+Alt+arrows, Alt+Tab, Alt+drag) cannot take keys that players hold down
// together; in the menu, between rounds and under the rules box the desktop has them back.
void TForm1::TakeInput(bool on) {
  if (on != playing_) {
    playing_ = on;
    if (pads_) pads_->Playing(on);
  }
  QWindow* window = windowHandle();
  if (!window || QGuiApplication::platformName() != QLatin1String("xcb")) return;
  if (!on) {
    if (inputTaken_) {
      window->setKeyboardGrabEnabled(false);
      window->setMouseGrabEnabled(false);
    }
    inputTaken_ = false;
    return;
  }
  if (inputTaken_) return;
  // Another client may have grabbed the keyboard for a moment (a window manager's switcher): try
  // again.
  inputTaken_ = window->setKeyboardGrabEnabled(true);
  if (inputTaken_)
    window->setMouseGrabEnabled(true);
  else
    QTimer::singleShot(100, this, [this] {
      if (!closing_ && game.Timer1 && game.Timer1->Enabled()) TakeInput(true);
    });
}

void TForm1::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // A notification, Alt+Tab or the rules box took the keyboard: the releases will not come.
  if (event->type() == QEvent::ActivationChange && !isActiveWindow() && !closing_) {
    if (room_)
      room_->session().Deactivated();
    else
      ToGame([this] { FormDeactivate(game); });
  }
}

void TForm1::DestroyTimer(HostTimer* timer) {
  if (timer) static_cast<QtTimer*>(timer)->Destroy();
}

void TForm1::Present(const std::vector<Rect>& changed) {
  if (PaintBox2) PaintBox2->Present(changed);
  FrameShown(game);
}

RoomView& TForm1::view() {
  return *view_;
}

const Shown& TForm1::OnScreen() const {
  return view_->OnScreen();
}

// sway leaves the keyboard focus on a full-screen window when a dialog opens over it, and Qt
// gives a window under a modal box no keys at all: the box could then be closed only blind, by
// the mouse. So on Wayland the box is not modal to Qt: the window blocks its own input while
// the box is open, and closes it on the keys the box would close on.
void TForm1::ShowRules() {
  OpenRulesBox(
      [this] {
        // Once the handler that closed it is over, as when the box ran a loop of its own: a
        // pad's keys sent with the close still go to the box.
        QMetaObject::invokeMethod(
            this, [this] { RulesBoxClose(game); }, Qt::QueuedConnection);
      },
      rulesBoxModal_);
}

void TForm1::CloseWindow() {
  close();
}

void TForm1::JoinRoom(const RoomAddress& address) {
  if (room_ || closing_) return;
  room_ = new OnlineRoom(*this, address);
  room_->onEnded = [this] { RoomEnded(); };
  // The window's own game waits unseen. Nothing of the room shows before it has been caught up
  // with.
  ShowOn(nullptr);
  view_->ShowMenu(false);
  view_->ShowNewRoundPrompt(false);
}

void TForm1::RoomEnded() {
  const Status status = room_->session().State();
  const std::string text = room_->session().EndText();
  room_->deleteLater();
  room_ = nullptr;
  TakeInput(false);
  CloseRulesBox();
  gameEnd_->Hide();
  // Esc in the room's menu is Esc in a menu: the program ends.
  if (status == Status::Left) {
    close();
    return;
  }
  ShowOwnGame();
  ShowStatus(text);
}

// The window's own game, as it waited in the menu.
void TForm1::ShowOwnGame() {
  view_->ShowField(nullptr);
  ShowOn(view_.get());
}

// Over the lines and the code that the menu brings back with it.
void TForm1::RaiseGameEnd() {
  if (gameEnd_->Shown()) gameEnd_->raise();
}

void TForm1::ShowStatus(const std::string& line) {
  if (line.empty()) {
    StatusLabel->hide();
    return;
  }
  StatusLabel->SetCaption(QLatin1Char(' ') + QString::fromStdString(line) + QLatin1Char(' '));
  StatusLabel->show();
  StatusLabel->raise();
}

// The pointer is hidden over the field; over the copy button it shows, as the page's does.
void TForm1::ShowPointer(bool on) {
  if (!pointerHidden_ || on == pointerShown_) return;
  pointerShown_ = on;
  QGuiApplication::changeOverrideCursor(on ? Qt::PointingHandCursor : Qt::BlankCursor);
}

void TForm1::OpenRoomRulesBox() {
  OpenRulesBox([this] {
    if (room_) room_->session().RulesClosed();
  });
}

void TForm1::OpenRulesBox(std::function<void()> onClosed, bool modal) {
  CloseRulesBox();
  auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Játékszabályok"),
                              RulesBoxText(), QMessageBox::Ok, this);
  box->setTextFormat(Qt::PlainText);
  box->setWindowModality(modal ? Qt::ApplicationModal : Qt::NonModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  connect(box, &QDialog::finished, this, [this, box, onClosed] {
    if (rulesBox_ != box) return;
    rulesBox_ = nullptr;
    onClosed();
  });
  rulesBox_ = box;
  box->show();
}

void TForm1::CloseRulesBox() {
  if (!rulesBox_) return;
  QMessageBox* box = rulesBox_;
  rulesBox_ = nullptr;  // closed by the room, not by the player
  box->close();
}

uint32_t TForm1::ClockSeed() {
  const auto ticks = std::chrono::system_clock::now().time_since_epoch().count();
  return uint32_t(uint64_t(ticks) ^ (uint64_t(ticks) >> 32));
}

}  // namespace tekervo
