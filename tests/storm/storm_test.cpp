// An input storm on the real Form1 (Qt's offscreen platform): seeded random keys, clicks,
// rules boxes and ticks, some arriving inside the countdown or the box, invariants after each.
#include <QApplication>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QTimer>
#include <QtTest>
#include <array>
#include <cstdio>
#include <memory>
#include <random>

#include "form.h"
#include "internal.h"
#include "keymap.h"

using namespace tekervo;

namespace {

// TEKERVO_STORM_EVENTS sets how many input events are sent (the sanitizer build sends fewer),
// TEKERVO_STORM_SEED which ones.
int EnvInt(const char* name, int fallback) {
  bool ok = false;
  const int v = qEnvironmentVariableIntValue(name, &ok);
  return ok && v > 0 ? v : fallback;
}

struct GameKey {
  Qt::Key key;
  bool keypad;
};
constexpr GameKey kGameKeys[] = {
    {Qt::Key_1, false},       {Qt::Key_Q, false},       {Qt::Key_2, false},
    {Qt::Key_Control, false}, {Qt::Key_Alt, false},     {Qt::Key_X, false},
    {Qt::Key_4, false},       {Qt::Key_5, false},       {Qt::Key_R, false},
    {Qt::Key_M, false},       {Qt::Key_Comma, false},   {Qt::Key_K, false},
    {Qt::Key_Left, false},    {Qt::Key_Down, false},    {Qt::Key_Up, false},
    {Qt::Key_Slash, true},    {Qt::Key_Asterisk, true}, {Qt::Key_Minus, true},
};
constexpr Qt::KeyboardModifier kModifiers[] = {
    Qt::NoModifier, Qt::ShiftModifier, Qt::ControlModifier, Qt::AltModifier, Qt::KeypadModifier};
constexpr Qt::MouseButton kButtons[] = {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton,
                                        Qt::LeftButton, Qt::RightButton, Qt::MiddleButton,
                                        Qt::BackButton};

// What input must not change while the rules box is open.
struct Snapshot {
  std::array<int, kPlayers + 1> turn{}, score{};
  std::array<bool, kPlayers + 1> joined{}, bullet{};
  bool menu = false, prompt = false, timer = false, closing = false;
  int mode = 0;
  bool operator==(const Snapshot&) const = default;
};

}  // namespace

class StormTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TForm1> form;
  std::mt19937_64 rng;
  int seed = 0;
  int total = 0;
  QString failure;
  QString lastAction;
  QStringList history;  // the last actions, for the failure message
  int depth = 0;        // input events being handled, nested ones included
  int pending = 0;      // queued input not yet delivered
  bool resetAllowed = false;
  bool escHeld = false;       // an Esc waits for the countdown's next step
  bool startPending = false;  // a Space may yet start a game there
  std::array<int, kPlayers + 1> lastScore{};
  bool promptWasShown = true;
  bool menuWasShown = true;
  int boxTicks = 0;
  QWidget* openBox = nullptr;
  QTimer closer;

  struct {
    long events = 0, inPlay = 0, inCountdown = 0, swallowed = 0, ticks = 0, countdownSteps = 0;
    long gameStarts = 0, roundEnds = 0, shots = 0, boxes = 0, saturated = 0;
  } n;

  TForm1& F() { return *form; }
  Game& G() { return form->game; }
  int R(int bound) { return int(rng() % uint64_t(bound)); }
  bool Chance(int perMille) { return R(1000) < perMille; }

  void Fail(const QString& what) {
    if (failure.isEmpty())
      failure = QStringLiteral("%1 (after event %2: %3; seed %4)")
                    .arg(what)
                    .arg(n.events)
                    .arg(lastAction)
                    .arg(seed) +
                QStringLiteral("\nlast actions, oldest first:\n  ") + history.join("\n  ");
  }

  void Note(const QString& action) {
    lastAction = action;
    history << QStringLiteral("%1 [menu %2, prompt %3, Timer1 %4, joined %5]")
                   .arg(action)
                   .arg(F().Panel2Visible())
                   .arg(F().NewRaceLabelVisible())
                   .arg(G().Timer1->Enabled())
                   .arg(Joined());
    if (history.size() > 24) history.removeFirst();
  }

  int Joined() {
    int k = 0;
    for (int i = 1; i <= kPlayers; ++i) k += F().ActiveLabelVisible(i);
    return k;
  }

  Snapshot Snap() {
    Snapshot s;
    for (int i = 1; i <= kPlayers; ++i) {
      const TPlayer& p = G().Players[i];
      s.turn[i] = p.Turn;
      s.score[i] = p.Score;
      s.joined[i] = F().ActiveLabelVisible(i);
      s.bullet[i] = p.HasBullet;
    }
    s.menu = F().Panel2Visible();
    s.prompt = F().NewRaceLabelVisible();
    s.timer = G().Timer1 && G().Timer1->Enabled();
    s.closing = F().Closing();
    s.mode = F().GroupModTag();
    return s;
  }

  void Check(const char* where) {
    if (!failure.isEmpty()) return;
    const QString at = QString::fromLatin1(where);
    if (F().Closing() || G().Released) return Fail(at + ": the window closed");
    HostTimer* timer = G().Timer1;
    if (!timer) return Fail(at + ": no Timer1");
    int running = timer->Enabled();
    for (HostTimer* t : {G().CountdownTimer, G().ThenTimer}) running += t && t->Enabled();
    // A game may have started since the last check, also at a countdown's step after the
    // Space that asked for it.
    const bool started = resetAllowed || startPending;
    for (int i = 1; i <= kPlayers; ++i) {
      const TPlayer& p = G().Players[i];
      const QString who = QStringLiteral("%1: player %2: ").arg(at).arg(i);
      if (p.Angle < 0 || p.Angle > 356 || p.Angle % 4 != 0)
        Fail(who + QStringLiteral("Angle %1").arg(p.Angle));
      if (p.Turn < -1 || p.Turn > 1) Fail(who + QStringLiteral("Turn %1").arg(p.Turn));
      if (p.HasBullet != (p.Bullet != nullptr))
        Fail(who + QStringLiteral("HasBullet %1 with %2 bullet")
                       .arg(p.HasBullet)
                       .arg(p.Bullet ? "a" : "no"));
      if (p.Bullet) {
        if (p.Bullet->Player != i || !p.Bullet->FTimer)
          Fail(who + "a bullet not its own");
        else
          running += p.Bullet->FTimer->Enabled();
      }
      // Scores only fall by the one point a shot costs, or to the start score of a new game.
      if (p.Score < lastScore[i] - 1 && !(started && p.Score == G().CurrentMode.StartScore))
        Fail(who + QStringLiteral("score %1 after %2").arg(p.Score).arg(lastScore[i]));
      if (p.Score == lastScore[i] - 1) ++n.shots;
      if (p.Score == 255 && lastScore[i] != 255) ++n.saturated;
      lastScore[i] = p.Score;
      const QString shown = F().ScoreLabels[i]->Caption();
      if (shown != QString::number(p.Score))
        Fail(who + QStringLiteral("score %1 shown as \"%2\"").arg(p.Score).arg(shown));
    }
    const bool menu = !F().Panel2->isHidden(), prompt = !F().NewRaceLabel->isHidden();
    if (timer->Enabled() && (menu || prompt))
      Fail(at + QStringLiteral(": Timer1 on with the %1 shown").arg(menu ? "menu" : "prompt"));
    // Every running timer of the window is Timer1, the countdown's two or a bullet's: no
    // orphaned bullet flies on.
    int timers = 0;
    for (QObject* o : F().children())
      if (auto* t = dynamic_cast<HostTimer*>(o); t && t->Enabled()) ++timers;
    if (timers != running)
      Fail(at + QStringLiteral(": %1 timers running, expected %2").arg(timers).arg(running));
    if (prompt && !promptWasShown && !menu) ++n.roundEnds;
    if (!menu && menuWasShown) ++n.gameStarts;
    promptWasShown = prompt;
    menuWasShown = menu;
  }

  // One key event through the window's filter. Esc in the menu would quit: it is left out.
  void SendKey(QWidget* target, QEvent::Type type, Qt::Key key, Qt::KeyboardModifiers mods,
               quint32 scanCode, bool autoRepeat) {
    const int vk = VirtualKey(key, mods, scanCode);
    const bool boxOpen = QApplication::activeModalWidget() != nullptr;
    // Between the countdown's steps input waits for the next one: a second Esc held there would
    // find the menu the first one brought.
    if (!CountdownWaits(G())) escHeld = startPending = false;
    const bool esc = type == QEvent::KeyPress && vk == VK_ESCAPE && !boxOpen;
    if (esc && (F().Panel2Visible() || escHeld)) return;
    if (esc && CountdownWaits(G())) escHeld = true;
    // A Space may start a game: in the menu, and also between rounds when input during the
    // new round's countdown went back to the menu and joined two players (the menu step runs
    // on the state the round step left).
    const bool starts = type == QEvent::KeyPress && vk == VK_SPACE && !boxOpen &&
                        (F().Panel2Visible() || F().NewRaceLabelVisible());
    // Or at a step of the countdown it began or waits for.
    if (type == QEvent::KeyPress && vk == VK_SPACE && !boxOpen && (starts || CountdownWaits(G())))
      startPending = true;
    Note(QStringLiteral("%1 key 0x%2 (VK %3) mods 0x%4%5 at depth %6")
             .arg(type == QEvent::KeyPress ? "press" : "release")
             .arg(int(key), 0, 16)
             .arg(vk)
             .arg(int(mods), 0, 16)
             .arg(autoRepeat ? " repeated" : "")
             .arg(depth));
    QKeyEvent e(type, key, mods, scanCode, 0, 0, QString(), autoRepeat);
    Deliver(target, &e, starts);
  }

  void SendMouse(QWidget* target, QEvent::Type type, Qt::MouseButton button) {
    Note(QStringLiteral("mouse %1 button 0x%2 on %3 at depth %4")
             .arg(type == QEvent::MouseButtonPress     ? "press"
                  : type == QEvent::MouseButtonRelease ? "release"
                                                       : "double click")
             .arg(int(button), 0, 16)
             .arg(target->objectName())
             .arg(depth));
    const QPointF local(R(qMax(1, target->width())), R(qMax(1, target->height())));
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : button;
    QMouseEvent e(type, local, target->mapToGlobal(local), button, held, Qt::NoModifier);
    Deliver(target, &e, false);
  }

  void Deliver(QWidget* target, QEvent* e, bool starts) {
    ++n.events;
    if (G().Timer1->Enabled()) ++n.inPlay;
    if (CountdownWaits(G())) ++n.inCountdown;
    const bool boxOpen = QApplication::activeModalWidget() != nullptr;
    const Snapshot before = Snap();
    const bool savedReset = resetAllowed;
    if (starts) resetAllowed = true;
    ++depth;
    QApplication::sendEvent(target, e);
    --depth;
    if (boxOpen) {
      ++n.swallowed;
      if (!(Snap() == before)) Fail(QStringLiteral("input acted while the rules box was open"));
    }
    Check("input");
    resetAllowed = savedReset;
  }

  // Where a click or key goes: somewhere visible in the window, as the pointer would find it.
  QWidget* Target() {
    QWidget* const candidates[] = {form.get(),          F().PaintBox2,       F().NewRaceLabel,
                                   F().Panel1,          F().Panel2,          F().GroupBox2,
                                   F().GroupMod,        F().KeyRowLabels[3], F().Label10,
                                   F().ActiveLabels[2], F().ScoreLabels[1],  F().Image2};
    QWidget* w = candidates[R(std::size(candidates))];
    return w && w->isVisible() ? w : form.get();
  }

  void RandomInput() {
    const int what = R(1000);
    QWidget* to = R(4) ? form.get() : Target();
    if (what < 470) {
      const GameKey& k = kGameKeys[R(std::size(kGameKeys))];
      SendKey(to, QEvent::KeyPress, k.key, k.keypad ? Qt::KeypadModifier : Qt::NoModifier, 0,
              Chance(250));
    } else if (what < 700) {
      const GameKey& k = kGameKeys[R(std::size(kGameKeys))];
      SendKey(to, QEvent::KeyRelease, k.key, k.keypad ? Qt::KeypadModifier : Qt::NoModifier, 0,
              Chance(200));
    } else if (what < 780) {
      // Anything else a keyboard may send, with a modifier and a scan code that may name a
      // digit-row key.
      const int key = R(2) ? 0x20 + R(0xe0) : 0x01000000 + R(0x100);
      const Qt::KeyboardModifiers mods = kModifiers[R(std::size(kModifiers))];
      const quint32 scan = quint32(R(3) ? R(30) : 0);
      if (VirtualKey(key, mods, scan) == VK_F10) return OpenRules(to);
      SendKey(to, R(3) ? QEvent::KeyPress : QEvent::KeyRelease, Qt::Key(key), mods, scan,
              Chance(200));
    } else if (what < 945) {
      static constexpr QEvent::Type kTypes[] = {
          QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick};
      SendMouse(Target(), kTypes[R(3)], kButtons[R(std::size(kButtons))]);
    } else if (what < 960) {
      SendKey(to, QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, 0, Chance(100));
    } else if (what < 993) {
      SendKey(to, QEvent::KeyPress, Qt::Key(Qt::Key_F1 + R(4)), Qt::NoModifier, 0, false);
    } else if (what < 995) {
      OpenRules(to);
    } else {
      SendKey(to, QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, 0, Chance(100));
    }
  }

  // The closer, a timer of its own, ends the box.
  void OpenRules(QWidget* to) {
    SendKey(to, QEvent::KeyPress, Qt::Key_F10, Qt::NoModifier, 0, false);
  }

  void CloseBox() {
    QWidget* box = QApplication::activeModalWidget();
    if (!box) return;
    if (box != openBox) {
      openBox = box;
      boxTicks = 1 + R(4);
      ++n.boxes;
    }
    if (--boxTicks > 0) {
      Post(1 + R(3));  // input while the box is open, which the window must ignore
      return;
    }
    openBox = nullptr;
    switch (R(3)) {
      case 0:
        box->close();
        break;
      case 1:
        QTest::keyClick(box, Qt::Key_Return);
        break;
      default:
        QTest::keyClick(box, Qt::Key_Escape);
        break;
    }
  }

  // Input that arrives later, whichever loop then runs: the countdown's, the box's or ours.
  void Post(int count) {
    for (int k = 0; k < count; ++k) {
      ++pending;
      QMetaObject::invokeMethod(
          this,
          [this] {
            --pending;
            if (failure.isEmpty() && n.events < total) RandomInput();
          },
          Qt::QueuedConnection);
    }
  }

  void Ticks(int count) {
    for (int k = 0; k < count && failure.isEmpty(); ++k) {
      if (G().Timer1->Enabled()) {
        Note(QStringLiteral("Timer1Timer"));
        Timer1Timer(G());
        ++n.ticks;
      }
      for (int i = 1; i <= kPlayers; ++i) {
        TFegyver* b = G().Players[i].Bullet.get();
        if (b && b->FTimer->Enabled()) {
          Note(QStringLiteral("bullet %1 tick").arg(i));
          b->TimerTick();  // may destroy the bullet
        }
      }
      Check("tick");
    }
  }

  // A score near the top, so that the clamp at 255 is reached.
  void PokeHighScore() {
    if (!G().Timer1->Enabled()) return;
    const int i = 1 + R(kPlayers);
    if (!G().Players[i].InRound) return;
    G().Players[i].Score = uint8_t(245 + R(11));
    F().ShowScore(i, G().Players[i].Score);
    lastScore[i] = G().Players[i].Score;
  }

 private slots:
  void initTestCase() {
    SetUpApplication();
    connect(&closer, &QTimer::timeout, this, &StormTest::CloseBox);
    closer.start(0);
  }

  void Storm() {
    seed = EnvInt("TEKERVO_STORM_SEED", 20240611);
    total = EnvInt("TEKERVO_STORM_EVENTS", 200000);
    rng.seed(uint64_t(seed));
    form = std::make_unique<TForm1>(QSize(800, 600));
    G().Rng.Seed(uint64_t(seed));
    // The countdown's pauses cost nothing; its steps are where queued input lands.
    form->SetWait([this](int) {
      escHeld = false;  // what waited has acted
      ++n.countdownSteps;
      Check("countdown step");
      if (depth < 4 && Chance(300)) Post(1 + R(4));
    });
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));

    while (n.events < total && failure.isEmpty()) {
      // Mostly the countdown's steps run on, and input lands between them, as it did when the
      // countdown ran inside the Space that began it.
      if (CountdownWaits(G()) && R(4)) {
        QCoreApplication::processEvents();
        Check("processEvents");
        continue;
      }
      const int what = R(1000);
      if (what < 700) {
        RandomInput();
      } else if (what < 900) {
        Ticks(1 + R(8));
      } else if (what < 997) {
        QCoreApplication::processEvents();
        Check("processEvents");
      } else {
        QTest::qWait(1 + R(3));  // the real timers too
        Check("qWait");
      }
      if (Chance(40)) Post(1 + R(3));
      if (Chance(2)) PokeHighScore();
    }
    for (int k = 0; k < 1000 && pending > 0; ++k) QCoreApplication::processEvents();
    if (failure.isEmpty()) Check("end");
    qInfo(
        "seed %d: %ld events (%ld in play, %ld in the countdown, %ld while the box was open), "
        "%ld ticks, %ld countdown steps, %ld game starts, %ld round ends, %ld shots, "
        "%ld rules boxes, %ld scores reaching 255",
        seed, n.events, n.inPlay, n.inCountdown, n.swallowed, n.ticks, n.countdownSteps,
        n.gameStarts, n.roundEnds, n.shots, n.boxes, n.saturated);
    if (!failure.isEmpty()) std::fprintf(stderr, "%s\n", qPrintable(failure));  // QtTest cuts it
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    // The storm reached every state it is meant to shake.
    QVERIFY(n.gameStarts > 0 && n.roundEnds > 0 && n.shots > 0 && n.ticks > 0);
    QVERIFY(n.boxes > 0 && n.swallowed > 0 && n.inCountdown > n.swallowed);
    QVERIFY(n.saturated > 0 || total < 100000);

    // Then out: Esc back to the menu if needed, and Esc in the menu closes the window.
    // An Esc between two of the countdown's steps acts after the next one.
    if (!F().Panel2Visible()) QTest::keyClick(form.get(), Qt::Key_Escape);
    QTRY_VERIFY(F().Panel2Visible());
    QVERIFY(!G().Timer1->Enabled());
    QTest::keyClick(form.get(), Qt::Key_Escape);
    QVERIFY(F().Closing());
    QVERIFY(G().Released);
    QVERIFY(!G().Timer1);
    for (int i = 1; i <= kPlayers; ++i) QVERIFY(!G().Players[i].Bullet);
    for (int k = 0; k < 200; ++k) {  // a closed window ignores what still arrives
      QTest::keyClick(form.get(), kGameKeys[R(std::size(kGameKeys))].key);
      QTest::mouseClick(form.get(), kButtons[R(3)]);
    }
    QCoreApplication::processEvents();
    form.reset();
  }
};

QTEST_MAIN(StormTest)
#include "storm_test.moc"
