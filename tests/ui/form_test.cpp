// Form1 on Qt's offscreen platform: the designed layout, the start-up labels, and the flow of a
// game driven through real key and mouse events.
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextDocument>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <memory>

#include "form.h"
#include "gameend.h"
#include "session.h"

using namespace tekervo;

namespace {

constexpr QSize kScreen(1280, 800);

QString ScoreName(int i) {
  return QStringLiteral("ScoreLabels[%1]").arg(i);
}

}  // namespace

class FormTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TForm1> form;
  int waits = 0;

  TForm1& F() { return *form; }
  Game& G() { return form->game; }
  bool Playing() { return G().Timer1 && G().Timer1->Enabled(); }
  void Key(Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) {
    QTest::keyClick(form.get(), k, m);
  }
  void Click(QWidget* w, Qt::MouseButton b) { QTest::mouseClick(w, b); }
  // Space, and the countdown it may have begun run out.
  void Space() {
    Key(Qt::Key_Space);
    QTRY_VERIFY(G().CountdownRing == 0);
  }
  QWidget* Child(const QString& name) { return form->findChild<QWidget*>(name); }
  int JoinedCount() {
    int n = 0;
    for (int i = 1; i <= kPlayers; ++i) n += F().ActiveLabelVisible(i);
    return n;
  }
  // Where a label's caption puts ink, in the label's coordinates, drawn without clipping.
  static QRect InkOf(Label* l) {
    constexpr int kMargin = 40;
    QImage canvas(l->size() + QSize(2 * kMargin, 2 * kMargin), QImage::Format_RGB32);
    canvas.fill(Qt::black);
    {
      QPainter p(&canvas);
      p.setFont(l->font());
      p.setPen(Qt::white);
      p.drawText(QPointF(kMargin, kMargin + CellOf(l->font()).Ascent), l->Caption());
    }
    QRect ink;
    for (int y = 0; y < canvas.height(); ++y)
      for (int x = 0; x < canvas.width(); ++x)
        if (canvas.pixel(x, y) != 0xff000000) ink |= QRect(x - kMargin, y - kMargin, 1, 1);
    return ink;
  }

  // Players 1 and 2 join and a game starts; the countdown runs without pauses.
  void StartTwoPlayerGame() {
    Key(Qt::Key_1);
    Key(Qt::Key_Control);
    Space();
    QVERIFY(Playing());
  }
  // Player 2 crashes into the wall on the next tick.
  void CrashPlayer2() {
    G().Players[2].X = 2;
    G().Players[2].Angle = 180;
  }
  // Runs fn once the rules box is up, then closes it.
  void WhileRulesOpen(std::function<void(QMessageBox*)> fn) {
    bool closed = false;
    QTimer::singleShot(120, this, [fn, &closed] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      closed = true;
      QVERIFY(box);
      fn(box);
      box->accept();
    });
    Key(Qt::Key_F10);
    QTRY_VERIFY_WITH_TIMEOUT(closed && !G().RulesOpen, 20000);
  }

 private slots:
  void initTestCase() { SetUpApplication(); }

  void init() {
    waits = 0;
    form = std::make_unique<TForm1>(kScreen);
    form->SetWait([](int) {});
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
  }

  void cleanup() { form.reset(); }

  void Layout() {
    QCOMPARE(F().objectName(), QStringLiteral("Form1"));
    QCOMPARE(F().windowTitle(), QStringLiteral("Tekervo"));
    QVERIFY(F().windowFlags() & Qt::FramelessWindowHint);
    QCOMPARE(F().PaintBox2->geometry(), QRect(0, 0, 1160, 800));
    QCOMPARE(F().Panel1->geometry(), QRect(1160, 0, 120, 800));
    QCOMPARE(F().Panel2->geometry(), QRect(16, 16, 457, 321));
    QCOMPARE(F().Image2->geometry(), QRect(6, 6, 226, 60));
    QCOMPARE(F().GroupBox2->geometry(), QRect(8, 68, 149, 181));
    QCOMPARE(F().GroupMod->geometry(), QRect(160, 68, 289, 221));
    QCOMPARE(F().Label10->geometry().right() + 1, 450);
    QCOMPARE(F().Label15->size(), QSize(261, 33));
    QCOMPARE(F().Label8->size(), QSize(262, 33));
    QCOMPARE(G().FieldWidth, 1160);
    QCOMPARE(G().FieldHeight, 800);
    for (const char* name : {"PaintBox2", "NewRaceLabel", "Panel1", "Panel2", "Image2", "GroupBox2",
                             "Label12", "Label1", "Label7", "GroupMod", "LabelMod1", "LabelMod4",
                             "Label9", "Label13", "Label15", "Label8", "Label10", "Label11"}) {
      QWidget* w = Child(QString::fromLatin1(name));
      QVERIFY2(w, name);
      QCOMPARE(w->focusPolicy(), Qt::NoFocus);
    }
    QCOMPARE(F().GroupModTag(), 1);
    QVERIFY(F().LabelMods[1]->font().bold());
    QVERIFY(F().Panel2Visible());
    QVERIFY(F().NewRaceLabelVisible());
    QVERIFY(!Playing());
  }

  // Every designed control's caption, font and text colour (and place, where it is fixed), as
  // the form was designed: the window's font is Tahoma 11, the menu panel's Tahoma 13, both
  // white and regular.
  void DesignedControls() {
    const QRgb white = qRgb(255, 255, 255), silver = qRgb(192, 192, 192);
    const QPoint anywhere(-1, -1);
    struct Designed {
      const char* name;
      const char* caption;
      int pixelSize;
      bool bold;
      QRgb colour;
      QPoint place;
    };
    const Designed designed[] = {
        {"Form1", "Tekervo", 11, false, white, {0, 0}},
        {"NewRaceLabel", "Új menethez szóköz...", 43, false, white, {16, 800 - 70}},
        {"GroupBox2", " Vezérlés ", 13, false, white, {8, 68}},
        {"Label12", "Kanyar - Lövés", 13, true, white, {10, 20}},
        {"Label1", "1     Q        2", 13, false, white, {16, 40}},
        {"Label2", "Ctrl   Alt       X", 13, false, white, {8, 60}},
        {"Label3", "4     5        R", 13, false, white, {16, 80}},
        {"Label4", "M     ,        K", 13, false, white, {16, 100}},
        {"Label5", "Bal   Le      Fel", 13, false, white, {12, 120}},
        {"Label6", "/     *        -", 13, false, white, {20, 140}},
        {"Label7", "Egér", 13, false, white, {40, 160}},
        {"GroupMod", " Játékmód ", 13, false, white, {160, 68}},
        {"LabelMod1", "Standard (F1)", 13, true, white, {8, 20}},
        {"Label9", "a vonalak szaggatottak", 13, false, silver, {20, 36}},
        {"LabelMod2", "Folytonos mód (F2)", 13, false, white, {8, 64}},
        {"Label13", "a vonalak nem szaggatottak", 13, false, silver, {20, 80}},
        {"LabelMod3", "Öröklődő mód (F3)", 13, false, white, {8, 108}},
        {"Label15",
         "a vonalak erősen szaggatottak, de új menetnél megmaradnak",
         13,
         false,
         silver,
         {20, 124}},
        {"LabelMod4", "Falnélküli mód (F4)", 13, false, white, {8, 168}},
        {"Label8",
         "keret nincs, a pályán ciklikusan át lehet menni (a golyók nem mozognak ciklikusan)",
         13,
         false,
         silver,
         {20, 184}},
        {"Label10", "Indítás: SPACE", 16, true, white, anywhere},  // right-justified at 450
        {"Label11", "Szabályok: F10        Kilépés: Escape", 13, false, white, {7, 299}},
    };
    for (const Designed& d : designed) {
      const QString name = QString::fromLatin1(d.name);
      QWidget* w = name == "Form1" ? form.get() : Child(name);
      QVERIFY2(w, d.name);
      QString caption;
      QRgb colour;
      if (auto* l = dynamic_cast<Label*>(w)) {
        caption = l->Caption();
        colour = l->palette().color(QPalette::WindowText).rgb();
      } else if (auto* box = qobject_cast<QGroupBox*>(w)) {
        caption = box->title();
        colour = box->palette().color(QPalette::Text).rgb();  // the style's caption colour
      } else {
        caption = w->windowTitle();
        colour = w->palette().color(QPalette::WindowText).rgb();
      }
      QCOMPARE(caption, QString::fromUtf8(d.caption));
      const QFont f = w->font();
      QVERIFY2(f.family() == QStringLiteral("Tahoma"), qPrintable(name + ": " + f.family()));
      QVERIFY2(f.pixelSize() == d.pixelSize, qPrintable(name));
      QVERIFY2(f.weight() == (d.bold ? QFont::Bold : QFont::Normal), qPrintable(name));
      QVERIFY2(colour == d.colour, qPrintable(name));
      if (d.place != anywhere) QVERIFY2(w->pos() == d.place, qPrintable(name));
    }
    // The panels' own colours and fonts.
    QCOMPARE(F().Panel1->palette().color(QPalette::Window).rgb(), qRgb(0, 0, 0));
    QCOMPARE(F().Panel1->font().pixelSize(), 11);
    QCOMPARE(F().Panel2->palette().color(QPalette::Window).rgb(), qRgb(32, 32, 32));
    QCOMPARE(F().Panel2->font().pixelSize(), 13);
    QCOMPARE(F().Panel2->font().weight(), QFont::Normal);
    QCOMPARE(F().palette().color(QPalette::Window).rgb(), qRgb(0, 0, 0));
  }

  // The rules box shows the five paragraphs as written, the two misspellings of old mended
  // ("periodikusan", "gombokkal"), with an empty line after the first and the third.
  void RulesBoxText() {
    const QString paragraphs[] = {
        QStringLiteral(
            "  A vezérlés részben látja a vezérlőgombokat. Nyomja meg valamelyik sor első "
            "vezérlőgombját (egérnél bal gomb), így a gombhoz tartozó játékost aktiválja, aki "
            "részt vesz majd a játékban. A játékos kikapcsolásához nyomja meg a játékoshoz "
            "tartozó második gombot (egérnél jobb gomb)."),
        QStringLiteral(
            "  A játék indítása után az első és második gombokkal irányíthatja a játékos színével "
            "megegyező színű vonalat. A cél, hogy ne ütközzön falba vagy egy másik vonalba. Amikor "
            "egy vonal falba ütközik, a még játékban lévő játékosok 2-2 pontot kapnak."),
        QStringLiteral(
            "  A vonalakban periodikusan lyukak vannak (kivéve egyes módokat), amiken át "
            "lehet menni."),
        QStringLiteral(
            "  Játék közben a harmadik vezérlőgomb (egérnél középső gomb) használatával lehet "
            "lőni: ez annyit jelent, hogy a játékos vonalából a haladási iránnyal megegyező "
            "irányban egy vörös golyó indul el, utat csinálva ezáltal a játékosnak."),
        QStringLiteral("  Egy játékosnak egyszerre egy golyója lehet a képernyőn. Egy golyó "
                       "kilövése 1 pontba kerül, és legalább ennyi szükséges a kilövéshez."),
    };
    auto join = [&](const QString& lineBreak) {
      return paragraphs[0] + lineBreak + lineBreak + paragraphs[1] + lineBreak + paragraphs[2] +
             lineBreak + lineBreak + paragraphs[3] + lineBreak + paragraphs[4];
    };
    // The game's text separates them with line feed and carriage return.
    QCOMPARE(QString::fromUtf8(tekervo::RulesText), join(QStringLiteral("\n\r")));
    QString shown;
    WhileRulesOpen([&](QMessageBox* box) { shown = box->text(); });
    QCOMPARE(shown, join(QStringLiteral("\n")));
  }

  void PromptAnchoring_data() {
    QTest::addColumn<QSize>("screen");
    QTest::newRow("1280x800") << QSize(1280, 800);
    QTest::newRow("1024x600") << QSize(1024, 600);
    QTest::newRow("790x534, as designed") << QSize(790, 534);
  }
  void PromptAnchoring() {
    QFETCH(QSize, screen);
    TForm1 other(screen);
    QCOMPARE(other.NewRaceLabel->geometry().topLeft(), QPoint(16, screen.height() - 70));
    QCOMPARE(other.NewRaceLabel->geometry().bottom() + 1, screen.height() - 18);
    QCOMPARE(other.Panel2->geometry(), QRect(16, 16, 457, 321));
    QCOMPARE(other.Panel1->geometry(), QRect(screen.width() - 120, 0, 120, screen.height()));
  }

  void LabelHeights() {
    QCOMPARE(F().NewRaceLabel->height(), 52);
    QCOMPARE(F().Label10->height(), 19);
    // Every accent stays inside its label: the caption drawn unclipped on a larger canvas
    // has all its ink where the label's box would be.
    for (QWidget* w : F().findChildren<QWidget*>()) {
      auto* l = dynamic_cast<Label*>(w);
      if (!l || l->WordWrap()) continue;
      const QRect ink = InkOf(l);
      const QString what = QStringLiteral("%1: ink rows %2 to %3, columns %4 to %5, in %6x%7")
                               .arg(l->objectName())
                               .arg(ink.top())
                               .arg(ink.bottom())
                               .arg(ink.left())
                               .arg(ink.right())
                               .arg(l->width())
                               .arg(l->height());
      QVERIFY2(ink.top() >= 0 && ink.bottom() < l->height(), qPrintable(what));
      // Antialiasing of a slanted stroke may spill one pixel sideways, as on the classic desktop.
      QVERIFY2(ink.left() >= -1 && ink.right() <= l->width(), qPrintable(what));
    }
    QVERIFY(InkOf(F().NewRaceLabel).top() <= 2);  // the accent of the capital is drawn
  }

  void StartupLabels() {
    QStringList scores, controls;
    for (QObject* o : F().Panel1->children()) scores << o->objectName();
    for (QObject* o : F().GroupBox2->children())
      if (o->isWidgetType()) controls << o->objectName();
    QStringList expectScores, expectControls = {"Label12"};
    for (int i = 1; i <= kPlayers; ++i) expectControls << QStringLiteral("Label%1").arg(i);
    for (int i = 1; i <= kPlayers; ++i) {
      expectScores << ScoreName(i);
      expectControls << QStringLiteral("ActiveLabels[%1]").arg(i);
    }
    QCOMPARE(scores, expectScores);
    QCOMPARE(controls, expectControls);

    for (int i = 1; i <= kPlayers; ++i) {
      Label* a = F().ActiveLabels[i];
      QCOMPARE(a->pos(), QPoint(106, 20 * (i + 1)));
      QCOMPARE(a->Caption(), QStringLiteral("Aktív"));
      QVERIFY(a->font().bold());
      QCOMPARE(a->font().pixelSize(), 13);
      QCOMPARE(a->palette().color(QPalette::WindowText).rgb() & 0xffffff, PlayerColors[i]);
      QVERIFY(a->isHidden());
      Label* s = F().ScoreLabels[i];
      QCOMPARE(s->y(), 66 * i - 50);
      QCOMPARE(s->Caption(), QStringLiteral("0"));
      QVERIFY(s->isHidden());
    }
  }

  void ScoreRightEdge() {
    const int right = 75 + int(std::ceil(QFontMetricsF(TahomaFont(53)).horizontalAdvance("0")));
    for (int i = 1; i <= kPlayers; ++i) QCOMPARE(F().ScoreLabels[i]->geometry().right() + 1, right);
    Label* s = F().ScoreLabels[3];
    int width = s->width();
    for (int score : {9, 10, 100}) {
      F().ShowScore(3, score);
      QCOMPARE(s->Caption(), QString::number(score));
      QCOMPARE(s->geometry().right() + 1, right);
      QVERIFY(s->width() >= width);
      width = s->width();
    }
    QVERIFY(s->x() < 75);
  }

  void FirstSpaceAfterStartup_data() {
    QTest::addColumn<QList<int>>("joinKeys");
    QTest::addColumn<bool>("starts");
    QTest::newRow("nobody") << QList<int>{} << false;
    QTest::newRow("one player") << QList<int>{Qt::Key_M} << false;
    QTest::newRow("two players") << QList<int>{Qt::Key_M, Qt::Key_Left} << true;
  }
  void FirstSpaceAfterStartup() {
    QFETCH(QList<int>, joinKeys);
    QFETCH(bool, starts);
    for (int k : joinKeys) Key(Qt::Key(k));
    Space();
    QVERIFY(!F().NewRaceLabelVisible());
    QCOMPARE(!F().Panel2Visible(), starts);
    QCOMPARE(Playing(), starts);
    QCOMPARE(F().ScoreLabels[4]->isHidden(), !starts);
    QCOMPARE(F().ScoreLabels[5]->isHidden(), !starts);
    QVERIFY(F().ScoreLabels[1]->isHidden());
  }

  void JoinAndLeaveByKeys_data() {
    QTest::addColumn<int>("player");
    QTest::addColumn<int>("joinKey");
    QTest::addColumn<int>("leaveKey");
    QTest::addColumn<bool>("keypad");
    QTest::newRow("1: 1 and Q") << 1 << int(Qt::Key_1) << int(Qt::Key_Q) << false;
    QTest::newRow("2: Ctrl and Alt") << 2 << int(Qt::Key_Control) << int(Qt::Key_Alt) << false;
    QTest::newRow("3: 4 and 5") << 3 << int(Qt::Key_4) << int(Qt::Key_5) << false;
    QTest::newRow("4: M and comma") << 4 << int(Qt::Key_M) << int(Qt::Key_Comma) << false;
    QTest::newRow("5: left and down") << 5 << int(Qt::Key_Left) << int(Qt::Key_Down) << false;
    QTest::newRow("6: pad / and *") << 6 << int(Qt::Key_Slash) << int(Qt::Key_Asterisk) << true;
  }
  void JoinAndLeaveByKeys() {
    QFETCH(int, player);
    QFETCH(int, joinKey);
    QFETCH(int, leaveKey);
    QFETCH(bool, keypad);
    const Qt::KeyboardModifiers m = keypad ? Qt::KeypadModifier : Qt::NoModifier;
    Key(Qt::Key(joinKey), m);
    QVERIFY(F().ActiveLabelVisible(player));
    QCOMPARE(JoinedCount(), 1);
    Key(Qt::Key(leaveKey), m);
    QCOMPARE(JoinedCount(), 0);
  }

  void JoinAndLeaveByMouse_data() {
    QTest::addColumn<QString>("target");
    QTest::newRow("field") << "PaintBox2";
    QTest::newRow("menu panel") << "Panel2";
    QTest::newRow("a key row") << "Label3";
    QTest::newRow("mode box") << "GroupMod";
    QTest::newRow("score column") << "Panel1";
  }
  void JoinAndLeaveByMouse() {
    QFETCH(QString, target);
    QWidget* w = Child(target);
    QVERIFY(w);
    Click(w, Qt::LeftButton);
    QVERIFY(F().ActiveLabelVisible(7));
    Click(w, Qt::RightButton);
    QVERIFY(!F().ActiveLabelVisible(7));
    Click(w, Qt::LeftButton);
    // The second press of a double click is a press too.
    QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(2, 2), w->mapToGlobal(QPointF(2, 2)),
                    Qt::RightButton, Qt::RightButton, Qt::NoModifier);
    QApplication::sendEvent(w, &dbl);
    QVERIFY(!F().ActiveLabelVisible(7));
  }

  // The third key gives a row to the computer and steps it through the levels: its "Aktív"
  // reads "Gép 1" to "Gép 4" in the same place, inside the box, and a fifth press frees the row;
  // the mouse's middle button does the same. One person with the computer starts a game.
  void ComputerByTheThirdKey() {
    struct Row {
      int row;
      std::function<void()> third;
    };
    const Row rows[] = {{3, [this] { Key(Qt::Key_R); }},
                        {7, [this] { Click(F().Panel2, Qt::MiddleButton); }}};
    for (const Row& r : rows) {
      Label* a = F().ActiveLabels[r.row];
      const QPoint place = a->pos();
      for (int level = 1; level <= kComputerLevels; ++level) {
        r.third();
        QVERIFY(F().ActiveLabelVisible(r.row));
        QCOMPARE(a->Caption(), QStringLiteral("Gép %1").arg(level));
        QCOMPARE(int(G().Computer[r.row]), level);
        QCOMPARE(a->pos(), place);
        QVERIFY(a->geometry().right() < F().GroupBox2->width());
      }
      r.third();
      QVERIFY(!F().ActiveLabelVisible(r.row));
      QVERIFY(!G().Computer[r.row]);
      QCOMPARE(a->Caption(), QStringLiteral("Aktív"));
    }
    Key(Qt::Key_R);
    Key(Qt::Key_4);  // a person takes the row back
    QCOMPARE(F().ActiveLabels[3]->Caption(), QStringLiteral("Aktív"));
    QVERIFY(F().ActiveLabelVisible(3));
    QVERIFY(!G().Computer[3]);
    Click(F().Panel2, Qt::MiddleButton);
    QCOMPARE(F().ActiveLabels[7]->Caption(), QStringLiteral("Gép 1"));
    Space();
    QVERIFY(Playing());
    QVERIFY(G().Players[3].InRound && G().Players[7].InRound);
  }

  void ClickOnPromptDoesNothing() {
    Click(F().NewRaceLabel, Qt::LeftButton);
    QVERIFY(!F().ActiveLabelVisible(7));
    QTest::mouseClick(F().PaintBox2, Qt::LeftButton, {},
                      F().NewRaceLabel->geometry().topRight() + QPoint(4, 10));
    QVERIFY(F().ActiveLabelVisible(7));
  }

  void ModeSelection() {
    const Qt::Key fkeys[] = {Qt::Key_F1, Qt::Key_F2, Qt::Key_F3, Qt::Key_F4};
    for (int m = 4; m >= 1; --m) {
      Key(fkeys[m - 1]);
      QCOMPARE(F().GroupModTag(), m);
      for (int other = 1; other <= 4; ++other)
        QCOMPARE(F().LabelMods[other]->font().bold(), other == m);
    }
    Key(Qt::Key_F3);
    StartTwoPlayerGame();
    QCOMPARE(G().CurrentMode.GapStart, GameModes[3].GapStart);
    Key(Qt::Key_F2);  // the mode of a running game cannot change
    QCOMPARE(F().GroupModTag(), 3);
    QVERIFY(F().LabelMods[3]->font().bold());
  }

  void SteeringAndAutoRepeat() {
    StartTwoPlayerGame();
    QTest::keyPress(form.get(), Qt::Key_1);
    QCOMPARE(G().Players[1].Turn, -1);
    // X11 puts a release before every repeated press; those releases are not real.
    QKeyEvent fakeRelease(QEvent::KeyRelease, Qt::Key_1, Qt::NoModifier, QString(), true);
    QApplication::sendEvent(form.get(), &fakeRelease);
    QCOMPARE(G().Players[1].Turn, -1);
    QTest::keyRelease(form.get(), Qt::Key_1);
    QCOMPARE(G().Players[1].Turn, 0);
    QTest::mousePress(F().PaintBox2, Qt::RightButton);
    QCOMPARE(G().Players[7].Turn, 1);
    QTest::mouseRelease(F().PaintBox2, Qt::RightButton);
    QCOMPARE(G().Players[7].Turn, 0);
  }

  void NextRoundOnSpace() {
    StartTwoPlayerGame();
    CrashPlayer2();
    QTRY_VERIFY(F().NewRaceLabelVisible());
    QVERIFY(!Playing());
    QVERIFY(!F().Panel2Visible());
    QCOMPARE(F().ScoreLabels[1]->Caption(), QStringLiteral("2"));
    Space();
    QVERIFY(!F().NewRaceLabelVisible());
    QVERIFY(Playing());
    QVERIFY(G().Players[1].InRound && G().Players[2].InRound);
  }

  void GameOverBackToMenu() {
    StartTwoPlayerGame();
    G().Players[1].Score = 24;
    CrashPlayer2();
    QTRY_VERIFY(F().Panel2Visible());
    QVERIFY(!Playing());
    QVERIFY(!F().NewRaceLabelVisible());
    QCOMPARE(JoinedCount(), 0);
    QVERIFY(!F().ScoreLabels[1]->isHidden());
    QCOMPARE(F().ScoreLabels[1]->Caption(), QStringLiteral("26"));
    QCOMPARE(F().ScoreLabels[2]->Caption(), QStringLiteral("0"));
  }

  void EscapeInEachState_data() {
    QTest::addColumn<QString>("state");
    QTest::newRow("countdown") << "countdown";
    QTest::newRow("playing") << "playing";
    QTest::newRow("between rounds") << "between";
  }
  void EscapeInEachState() {
    QFETCH(QString, state);
    if (state == "countdown") {
      // Esc arrives while the countdown lets messages through.
      form->SetWait([this](int) {
        if (++waits == 5)
          QCoreApplication::postEvent(
              form.get(), new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
      });
      Key(Qt::Key_1);
      Key(Qt::Key_Control);
      Space();
      QCOMPARE(waits, 6);  // handled at the next step, which then ends the countdown
    } else {
      StartTwoPlayerGame();
      if (state == "between") {
        CrashPlayer2();
        QTRY_VERIFY(F().NewRaceLabelVisible());
      }
      Key(Qt::Key_Escape);
    }
    QVERIFY(F().Panel2Visible());
    QVERIFY(!Playing());
    QVERIFY(!F().NewRaceLabelVisible());
    QCOMPARE(JoinedCount(), 0);
    QVERIFY(F().isVisible());
    QVERIFY(!F().ScoreLabels[1]->isHidden());  // the scores stay beside the menu
  }

  void EscapeInMenuCloses() {
    Key(Qt::Key_Escape);
    QVERIFY(F().Closing());
    QVERIFY(!F().isVisible());
    QVERIFY(G().Released);
    QVERIFY(!F().ScoreLabels[1] && !F().ActiveLabels[1]);
    Key(Qt::Key_1);  // a closed window takes no more input
    QCoreApplication::processEvents();
  }

  void CloseDuringCountdown() {
    form->SetWait([this](int) {
      if (++waits == 5) QTimer::singleShot(0, form.get(), [this] { form->close(); });
    });
    Key(Qt::Key_1);
    Key(Qt::Key_Control);
    Space();
    QCOMPARE(waits, 5);
    QVERIFY(F().Closing());
    QVERIFY(G().Released);
    QVERIFY(!F().isVisible());
  }

  void RulesBoxFreezesBullets() {
    StartTwoPlayerGame();
    G().Players[1].Score = 5;
    Key(Qt::Key_2);  // player 1 fires
    QVERIFY(G().Players[1].HasBullet);
    HostTimer* bulletTimer = G().Players[1].Bullet->FTimer;
    QVERIFY(bulletTimer->Enabled());
    bool timerWhileOpen = true, bulletWhileOpen = true;
    WhileRulesOpen([&](QMessageBox* box) {
      QCOMPARE(box->windowTitle(), QStringLiteral("Játékszabályok"));
      QCOMPARE(box->icon(), QMessageBox::Information);
      QCOMPARE(box->buttons().size(), 1);
      const QStringList paragraphs = box->text().split('\n');
      QCOMPARE(paragraphs.size(), 7);  // five paragraphs, blank lines after the 1st and 3rd
      QVERIFY(paragraphs[1].isEmpty() && paragraphs[4].isEmpty());
      QVERIFY(paragraphs[0].startsWith("  A vezérlés"));
      QVERIFY(paragraphs[6].startsWith("  Egy játékosnak"));
      QVERIFY(!box->text().contains('\r'));
      timerWhileOpen = Playing();
      // The bullet's next tick finds Timer1 off and stops it; on a slow machine it comes late.
      QTRY_VERIFY_WITH_TIMEOUT(!bulletTimer->Enabled(), 10000);
      bulletWhileOpen = bulletTimer->Enabled();
      Key(Qt::Key_Space);  // the main window takes no input meanwhile
    });
    QVERIFY(!timerWhileOpen);
    QVERIFY(!bulletWhileOpen);
    QVERIFY(Playing());  // back as it was
    QVERIFY(G().Players[1].HasBullet);
    QVERIFY(!G().Players[1].Bullet->FTimer->Enabled());  // frozen for the rest of the round
  }

  // Keys and buttons held when another window takes the keyboard count as released: their
  // releases go to that window. The rules box is such a window too.
  void FocusLostReleasesTurns() {
    StartTwoPlayerGame();
    QTest::keyPress(form.get(), Qt::Key_1);
    QTest::mousePress(F().PaintBox2, Qt::RightButton);
    QVERIFY(form->isActiveWindow());
    {
      QWidget other;
      other.show();
      other.activateWindow();
      QTRY_VERIFY(!form->isActiveWindow());
      QCOMPARE(G().Players[1].Turn, 0);
      QCOMPARE(G().Players[7].Turn, 0);
    }
    form->activateWindow();
    QTRY_VERIFY(form->isActiveWindow());
    QVERIFY(Playing());
    QTest::keyPress(form.get(), Qt::Key_Control);  // keys act again at once
    QCOMPARE(G().Players[2].Turn, -1);
    WhileRulesOpen([](QMessageBox*) {});
    QVERIFY(Playing());
    QCOMPARE(G().Players[2].Turn, 0);
  }

  // On Wayland the box is not modal to Qt (sway may leave the keyboard on the game): the window
  // takes no input of its own meanwhile, and the keys that close a box close it from there too.
  void RulesBoxNotModal_data() {
    QTest::addColumn<int>("key");
    QTest::newRow("Return") << int(Qt::Key_Return);
    QTest::newRow("Enter") << int(Qt::Key_Enter);
    QTest::newRow("Space") << int(Qt::Key_Space);
    QTest::newRow("Escape") << int(Qt::Key_Escape);
  }
  void RulesBoxNotModal() {
    QFETCH(int, key);
    F().SetRulesBoxModal(false);
    bool closedByKey = false, joinedWhileOpen = true, done = false;
    QTimer::singleShot(120, this, [&] {
      done = true;
      QMessageBox* box = nullptr;
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) box = b;
      QVERIFY(box);
      QVERIFY(!QApplication::activeModalWidget());
      Key(Qt::Key_1);  // would join player 1, and the click the mouse player
      Click(F().PaintBox2, Qt::LeftButton);
      joinedWhileOpen = JoinedCount() > 0;
      Key(Qt::Key(key));
      closedByKey = !box->isVisible();
      if (!closedByKey) box->accept();
    });
    Key(Qt::Key_F10);
    QTRY_VERIFY_WITH_TIMEOUT(done && !G().RulesOpen, 20000);
    QVERIFY(!joinedWhileOpen);
    QVERIFY(closedByKey);
    // The closing key reached the menu neither: Esc did not quit, Space did not take the prompt.
    QVERIFY(!F().Closing());
    QVERIFY(F().NewRaceLabelVisible());
    Key(Qt::Key_1);
    QCOMPARE(JoinedCount(), 1);
  }

  void BulletLeavingTheField() {
    StartTwoPlayerGame();
    TPlayer& p = G().Players[1];
    p.Score = 5;
    p.X = 200;
    p.Y = 400;
    p.Angle = 180;  // towards the left wall, which the bullet leaves by well before the head
    // The other player circles in the middle, so the round cannot end and freeze the bullet.
    TPlayer& other = G().Players[2];
    other.X = 800;
    other.Y = 400;
    other.Turn = -1;
    Key(Qt::Key_2);
    QVERIFY(p.HasBullet);
    // It destroys itself, and its timer, from inside its own tick.
    QTRY_VERIFY_WITH_TIMEOUT(!p.HasBullet, 10000);
    QTest::qWait(50);
    p.Score = 5;
    Key(Qt::Key_2);
    QVERIFY(p.HasBullet || !p.InRound);
  }

  void PresentedFrameDoesNotRecompose() {
    TPlayer& p = G().Players[1];
    p.MarkX = 100;
    p.MarkY = 100;
    p.MarkFrames = 10;
    QCoreApplication::processEvents();
    F().Present({{10, 400, 60, 450}});
    QCoreApplication::processEvents();
    QCOMPARE(p.MarkFrames, 10);
    // A repaint the window system asks for composes the field once.
    F().PaintBox2->update(QRect(500, 500, 20, 20));
    QCoreApplication::processEvents();
    QCOMPARE(p.MarkFrames, 9);
    QCoreApplication::processEvents();
    QCOMPARE(p.MarkFrames, 9);
    const QImage shot = F().PaintBox2->grab(QRect(100, 100, 50, 48)).toImage();
    QVERIFY(shot.pixelColor(25, 24).isValid());
  }

  // Beside the menu, on every screen the online tests and players use: a link phones can open
  // as a QR code with its caption under it, a loopback link as the line that says why not and
  // how to start the server; nothing over the menu or the line under it, nothing cut off.
  void InviteBesideTheMenu_data() {
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<bool>("besideRoom");  // the field leaves room beside the menu
    QTest::newRow("1280x720") << QSize(1280, 720) << true;
    QTest::newRow("1920x1080") << QSize(1920, 1080) << true;
    QTest::newRow("790x534") << QSize(790, 534) << true;
    QTest::newRow("640x480") << QSize(640, 480) << false;
  }
  void InviteBesideTheMenu() {
    QFETCH(QSize, screen);
    QFETCH(bool, besideRoom);
    form = std::make_unique<TForm1>(screen);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    const auto shownPlace = [this](QWidget* w) { return w->isVisible() ? w->geometry() : QRect(); };
    const auto clear = [&](QWidget* w) {
      const QRect place = w->geometry();
      QVERIFY2(F().rect().contains(place), qPrintable(w->objectName()));
      QVERIFY2(place.right() < F().PaintBox2->width(), qPrintable(w->objectName()));
      for (QWidget* other :
           {static_cast<QWidget*>(F().Panel2), static_cast<QWidget*>(F().InviteLabel),
            static_cast<QWidget*>(F().InviteCopy)})
        QVERIFY2(!place.intersects(other->geometry()), qPrintable(w->objectName()));
    };

    F().view().ShowInvite("http://tekervo.example:8080/#K7Q2XM", 3);
    QCOMPARE(F().InviteQr->isVisible(), besideRoom);
    QCOMPARE(F().InviteQrCaption->isVisible(), besideRoom);
    QVERIFY(!F().InviteLoopback->isVisible());
    if (besideRoom) {
      QCOMPARE(F().InviteQrCaption->text(), QStringLiteral("Telefonnal: olvasd be a kódot"));
      QCOMPARE(F().InviteQrCaption->geometry().top(), F().InviteQr->geometry().bottom() + 1);
      QVERIFY(F().InviteQrCaption->geometry().bottom() <= F().Panel2->geometry().bottom());
      for (QWidget* w :
           {static_cast<QWidget*>(F().InviteQr), static_cast<QWidget*>(F().InviteQrCaption)})
        clear(w);
    }

    F().view().ShowInvite("http://127.0.0.1:40123/#K7Q2XM", 3);
    QCOMPARE(shownPlace(F().InviteQr), QRect());
    QCOMPARE(shownPlace(F().InviteQrCaption), QRect());
    QCOMPARE(F().InviteLoopback->isVisible(), besideRoom);
    if (besideRoom) {
      QTextDocument text;
      text.setHtml(F().InviteLoopback->text());
      QCOMPARE(
          text.toPlainText().replace(QRegularExpression(QStringLiteral("\\s+")),
                                     QStringLiteral(" ")),
          QStringLiteral("A telefonok nem érik el ezt a címet: a szerver csak ezen a gépen fogad "
                         "kapcsolatot. Így indítva a telefonok is elérik: make serve "
                         "ARGS=\"--address 0.0.0.0\" vagy tekervo-server --address 0.0.0.0"));
      clear(F().InviteLoopback);
      QCOMPARE(F().InviteLoopback->height(),
               F().InviteLoopback->heightForWidth(F().InviteLoopback->width()));
    }

    // Only with the menu.
    F().view().ShowMenu(false);
    for (QWidget* w :
         {static_cast<QWidget*>(F().InviteQr), static_cast<QWidget*>(F().InviteQrCaption),
          static_cast<QWidget*>(F().InviteLoopback)})
      QVERIFY2(!w->isVisible(), qPrintable(w->objectName()));
  }

  // A room's game end: the players best first, a tie named as the page names it; Space closes it
  // and that press and its release are spent, as is a mouse button's; the room's time closes it.
  void GameEndBoxSays() {
    uint64_t roomTime = 1000;
    GameEndBox box(form.get(), [&roomTime] { return roomTime; });
    const struct {
      std::vector<FinalScore> players;
      QStringList lines;
    } cases[] = {
        {{{1, 7}, {2, 25}, {3, 11}},
         {"Vége a játéknak", "Győztes: 2. játékos", "2. játékos 25 pont", "3. játékos 11 pont",
          "1. játékos 7 pont", "Tovább: SPACE"}},
        {{{4, 30}, {2, 30}, {6, 30}, {1, 3}},
         {"Vége a játéknak", "Győztesek: 2., 4. és 6. játékos", "2. játékos 30 pont",
          "4. játékos 30 pont", "6. játékos 30 pont", "1. játékos 3 pont", "Tovább: SPACE"}},
    };
    for (const auto& c : cases) {
      box.Show(c.players);
      QVERIFY(box.Shown());
      QCOMPARE(box.Lines(), c.lines);
      QCOMPARE(box.geometry(), F().rect());
    }
    QVERIFY(box.SpaceSpent(true));
    QVERIFY(!box.Shown());
    QVERIFY(box.SpaceSpent(false));
    QVERIFY(!box.SpaceSpent(true));  // the next Space is the game's again
    QVERIFY(!box.SpaceSpent(false));

    box.Show(cases[0].players);
    QVERIFY(box.MouseSpent(true));
    QVERIFY(box.MouseSpent(false));
    QVERIFY(!box.MouseSpent(true));

    box.Show(cases[0].players);
    roomTime += 7900;
    QTest::qWait(300);
    QVERIFY(box.Shown());
    roomTime += 100;
    QTRY_VERIFY(!box.Shown());
    box.Show({{1, 25}});  // one player is no game's end
    QVERIFY(!box.Shown());
  }
};

QTEST_MAIN(FormTest)
#include "form_test.moc"
