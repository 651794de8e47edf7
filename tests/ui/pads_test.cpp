// Gamepads in the real window on Qt's offscreen platform: SDL's virtual pads go through SDL's own
// path (its events, the game controller mapping) into the window, as plugged-in pads do.
#define SDL_MAIN_HANDLED
#include <SDL.h>

#include <QMessageBox>
#include <QtTest>
#include <memory>

#include "form.h"
#include "pads.h"

using namespace tekervo;

namespace {

// A pad with every standard button and axis; counts the rumbles it is asked for.
class VirtualPad {
 public:
  VirtualPad() {
    SDL_VirtualJoystickDesc d{};
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    d.naxes = SDL_CONTROLLER_AXIS_MAX;
    d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    d.button_mask = (1u << SDL_CONTROLLER_BUTTON_MAX) - 1;
    d.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
    d.name = "Tekervo test pad";
    d.userdata = this;
    d.Rumble = [](void* self, Uint16 low, Uint16 high) {
      if (low || high) ++static_cast<VirtualPad*>(self)->rumbles;  // not SDL's stop at the end
      return 0;
    };
    joystick_ = SDL_JoystickOpen(SDL_JoystickAttachVirtualEx(&d));
    id = SDL_JoystickInstanceID(joystick_);
  }
  ~VirtualPad() { Unplug(); }
  VirtualPad(const VirtualPad&) = delete;
  VirtualPad& operator=(const VirtualPad&) = delete;

  void Button(SDL_GameControllerButton b, bool down) {
    SDL_JoystickSetVirtualButton(joystick_, b, down);
  }
  void Axis(SDL_GameControllerAxis a, int value) {
    SDL_JoystickSetVirtualAxis(joystick_, a, Sint16(value));
  }
  void Unplug() {
    if (!joystick_) return;
    SDL_JoystickClose(joystick_);
    joystick_ = nullptr;
    for (int i = 0; i < SDL_NumJoysticks(); ++i)
      if (SDL_JoystickGetDeviceInstanceID(i) == id) SDL_JoystickDetachVirtual(i);
  }

  int id = -1;
  int rumbles = 0;

 private:
  SDL_Joystick* joystick_ = nullptr;
};

}  // namespace

class PadsTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TForm1> form;

  TForm1& F() { return *form; }
  Game& G() { return form->game; }
  Pads& P() { return *form->pads(); }
  bool Playing() { return G().Timer1 && G().Timer1->Enabled(); }
  // A press and a release, each waited for until the pad has been read.
  void Click(VirtualPad& pad, SDL_GameControllerButton b) {
    pad.Button(b, true);
    Settle();
    pad.Button(b, false);
    Settle();
  }
  // Every change made so far has been read: the pads read SDL's changes in order.
  void Settle() {
    bool polled = false;
    QTimer::singleShot(0, this, [&] {
      P().Poll();
      polled = true;
    });
    QTRY_VERIFY(polled);
  }
  std::unique_ptr<VirtualPad> Plug() {
    auto pad = std::make_unique<VirtualPad>();
    const int before = P().Count();
    P().Rescan();  // what the input devices' directory changing does
    [&] { QTRY_COMPARE(P().Count(), before + 1); }();
    return pad;
  }

 private slots:
  void initTestCase() {
    SetUpApplication();
    // The virtual pads live as long as SDL's game controllers do: past each window.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    QCOMPARE(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0);
  }
  void cleanupTestCase() { SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER); }

  void init() {
    form = std::make_unique<TForm1>(QSize(1280, 800));
    form->SetWait([](int) {});
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    QVERIFY(form->pads() && P().Running());
  }
  void cleanup() { form.reset(); }

  // The scenario of two players with pads: join, choose the mode, start, steer, fire, crash,
  // unplug in mid-round, back to the menu, leave.
  void TwoPadsPlayAGame() {
    QCOMPARE(P().PollInterval(), 0);  // no pad: never read
    auto a = Plug();
    auto b = Plug();

    // In the menu a pad's left joins the lowest free row, by the d-pad or the stick.
    Click(*a, SDL_CONTROLLER_BUTTON_DPAD_LEFT);
    QVERIFY(F().ActiveLabelVisible(1));
    QCOMPARE(P().PadOfRow(1), a->id);
    b->Axis(SDL_CONTROLLER_AXIS_LEFTX, -32768);
    QTRY_VERIFY(F().ActiveLabelVisible(2));
    b->Axis(SDL_CONTROLLER_AXIS_LEFTX, 0);
    Settle();
    QCOMPARE(P().PadOfRow(2), b->id);
    QVERIFY(!F().ActiveLabelVisible(3));

    // The d-pad's down chooses the next mode: continuous, with 3 points to fire with.
    Click(*b, SDL_CONTROLLER_BUTTON_DPAD_DOWN);
    QCOMPARE(F().GroupModTag(), 2);
    Click(*a, SDL_CONTROLLER_BUTTON_START);
    QTRY_VERIFY(Playing());
    QCOMPARE(P().PollInterval(), 2);

    // Steering and firing.
    a->Button(SDL_CONTROLLER_BUTTON_DPAD_LEFT, true);
    QTRY_COMPARE(G().Players[1].Turn, -1);
    a->Button(SDL_CONTROLLER_BUTTON_DPAD_LEFT, false);
    QTRY_COMPARE(G().Players[1].Turn, 0);
    b->Axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
    QTRY_COMPARE(G().Players[2].Turn, 1);
    Click(*a, SDL_CONTROLLER_BUTTON_A);
    QVERIFY(G().Players[1].HasBullet);
    QCOMPARE(int(G().Players[1].Score), 2);

    // Unplugged while turning: the turn stops, as when the window loses the keyboard (SDL
    // lets go of a lost pad's buttons and axes, and the pad of whatever it held); the player
    // stays in the round.
    b->Unplug();
    QTRY_COMPARE(P().Count(), 1);
    QCOMPARE(G().Players[2].Turn, 0);
    QVERIFY(F().ActiveLabelVisible(2));

    // Player 1 crashes: only that player's pad rumbles.
    G().Players[1].X = 2;
    G().Players[1].Angle = 180;
    QTRY_VERIFY(F().NewRaceLabelVisible());
    QCOMPARE(a->rumbles, 1);

    // Start is Space: the next round. Back is Esc in play, and nothing in the menu.
    Click(*a, SDL_CONTROLLER_BUTTON_START);
    QTRY_VERIFY(Playing());
    Click(*a, SDL_CONTROLLER_BUTTON_BACK);
    QVERIFY(F().Panel2Visible());
    QVERIFY(!Playing());
    Click(*a, SDL_CONTROLLER_BUTTON_BACK);
    QVERIFY(!F().Closing());

    // Esc left nobody joined, but the pad kept its row: a pad plugged in again joins like any
    // new pad, the lowest row that nobody shows and no pad plays.
    QVERIFY(!F().ActiveLabelVisible(1));
    auto c = Plug();
    Click(*c, SDL_CONTROLLER_BUTTON_DPAD_LEFT);
    QCOMPARE(P().PadOfRow(2), c->id);
    QCOMPARE(P().PadOfRow(1), a->id);

    // The pad's left joins its row again, its right leaves and frees the pad for any row.
    Click(*a, SDL_CONTROLLER_BUTTON_LEFTSHOULDER);
    QVERIFY(F().ActiveLabelVisible(1));
    Click(*a, SDL_CONTROLLER_BUTTON_DPAD_RIGHT);
    QVERIFY(!F().ActiveLabelVisible(1));
    QCOMPARE(P().PadOfRow(1), -1);
    Click(*c, SDL_CONTROLLER_BUTTON_DPAD_RIGHT);
    Click(*a, SDL_CONTROLLER_BUTTON_DPAD_RIGHT);  // free: nothing to leave
    Click(*c, SDL_CONTROLLER_BUTTON_DPAD_LEFT);
    QCOMPARE(P().PadOfRow(1), c->id);
  }

  // Rows joined from the keyboard are not free; the mouse's row has no keys for a pad.
  void KeyboardRowsAndTheMouseRow() {
    QTest::keyClick(form.get(), Qt::Key_1);
    QTest::keyClick(form.get(), Qt::Key_4);
    std::vector<std::unique_ptr<VirtualPad>> pads;
    for (int i = 0; i < 6; ++i) pads.push_back(Plug());
    for (auto& pad : pads) Click(*pad, SDL_CONTROLLER_BUTTON_DPAD_LEFT);
    const int want[] = {2, 4, 5, 6};
    for (int i = 0; i < 4; ++i) QCOMPARE(P().PadOfRow(want[i]), pads[i]->id);
    QCOMPARE(P().PadOfRow(7), -1);
    QVERIFY(!F().ActiveLabelVisible(7));
    for (int row = 1; row <= 6; ++row) QVERIFY(F().ActiveLabelVisible(row));
    // Without a row a pad's controls do nothing but Start; no key of any row moves.
    Click(*pads[4], SDL_CONTROLLER_BUTTON_DPAD_RIGHT);
    for (int row = 1; row <= 6; ++row) QVERIFY(F().ActiveLabelVisible(row));
  }

  // A face button gives the pad's row to the computer and steps it through the levels; its left
  // then hands the row to the person holding the pad.
  void FaceButtonGivesThePadsRowToTheComputer() {
    auto a = Plug();
    Click(*a, SDL_CONTROLLER_BUTTON_A);  // no row yet: nothing
    QVERIFY(!F().ActiveLabelVisible(1));
    Click(*a, SDL_CONTROLLER_BUTTON_DPAD_LEFT);
    for (int level = 1; level <= kComputerLevels; ++level) {
      Click(*a, SDL_CONTROLLER_BUTTON_Y);
      QVERIFY(F().ActiveLabelVisible(1));
      QCOMPARE(int(F().game.Computer[1]), level);
      QCOMPARE(F().ActiveLabels[1]->Caption(), QStringLiteral("Gép %1").arg(level));
    }
    Click(*a, SDL_CONTROLLER_BUTTON_Y);  // after the strongest the row is free
    QVERIFY(!F().ActiveLabelVisible(1));
    QVERIFY(!F().game.Computer[1]);
    Click(*a, SDL_CONTROLLER_BUTTON_Y);
    QCOMPARE(F().ActiveLabels[1]->Caption(), QStringLiteral("Gép 1"));
    Click(*a, SDL_CONTROLLER_BUTTON_DPAD_LEFT);
    QVERIFY(!F().game.Computer[1]);
    QCOMPARE(F().ActiveLabels[1]->Caption(), QStringLiteral("Aktív"));
  }

  // A turn held through the countdown acts as the round begins, as a held key's repeats do;
  // the stick and the d-pad held together make one press and one release.
  void HeldTurnAtTheStart() {
    auto a = Plug();
    auto b = Plug();
    Click(*a, SDL_CONTROLLER_BUTTON_DPAD_LEFT);
    Click(*b, SDL_CONTROLLER_BUTTON_DPAD_LEFT);
    a->Button(SDL_CONTROLLER_BUTTON_DPAD_LEFT, true);
    a->Axis(SDL_CONTROLLER_AXIS_LEFTX, -30000);
    Settle();
    Click(*b, SDL_CONTROLLER_BUTTON_START);
    QTRY_VERIFY(Playing());
    QTRY_COMPARE(G().Players[1].Turn, -1);
    a->Button(SDL_CONTROLLER_BUTTON_DPAD_LEFT, false);
    Settle();
    QCOMPARE(G().Players[1].Turn, -1);           // the stick still holds it
    a->Axis(SDL_CONTROLLER_AXIS_LEFTX, -14000);  // between the marks: still held
    Settle();
    QCOMPARE(G().Players[1].Turn, -1);
    a->Axis(SDL_CONTROLLER_AXIS_LEFTX, 0);
    QTRY_COMPARE(G().Players[1].Turn, 0);
    a->Axis(SDL_CONTROLLER_AXIS_LEFTX, -14000);  // from the middle, not far enough
    Settle();
    QCOMPARE(G().Players[1].Turn, 0);

    // Player 2 crashes: that player's pad rumbles, the other does not.
    G().Players[2].X = 2;
    G().Players[2].Angle = 180;
    QTRY_VERIFY(F().NewRaceLabelVisible());
    QCOMPARE(b->rumbles, 1);
    QCOMPARE(a->rumbles, 0);
  }

  // The rules box takes no pad's key but Start, which closes it as Space does.
  void StartClosesTheRulesBox() {
    auto a = Plug();
    bool pressed = false;
    QTimer::singleShot(100, this, [&] {
      QVERIFY(qobject_cast<QMessageBox*>(QApplication::activeModalWidget()));
      a->Button(SDL_CONTROLLER_BUTTON_DPAD_LEFT, true);  // taken by nobody
      a->Button(SDL_CONTROLLER_BUTTON_START, true);
      pressed = true;
    });
    // Closes the box after 10 s should Start not: the test then fails instead of hanging.
    QTimer::singleShot(10000, this, [] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->reject();
    });
    QElapsedTimer open;
    open.start();
    QTest::keyClick(form.get(), Qt::Key_F10);
    QTRY_VERIFY_WITH_TIMEOUT(pressed && !QApplication::activeModalWidget(), 20000);
    QVERIFY2(open.elapsed() < 10000, "Start did not close the rules box");
    QVERIFY(!F().ActiveLabelVisible(1));
  }
};

QTEST_MAIN(PadsTest)
#include "pads_test.moc"
