// Keys and mouse buttons: joining, modes, starting games and rounds, steering, firing, the
// rules box and Esc. The flow is read from the controls' own visibility, nothing else.
#include "internal.h"

namespace tekervo {

// A press steers through Turn or fires while Timer1 runs, and goes to JoinKey while Panel2 is
// visible; a release only ends the turn it belongs to. Space in the menu counts the joined rows
// and calls StartGame for two or more, while Space under the new-race label calls NextRound. Both
// prepare the field, set InRound, place the players and end in UjMenet. Rows marked in Computer
// ignore steering by people but can still be changed in the menu.
const char RulesText[] =
    "  A vezérlés részben látja a vezérlőgombokat. Nyomja meg valamelyik sor első "
    "vezérlőgombját (egérnél bal gomb), így a gombhoz tartozó játékost aktiválja, aki részt "
    "vesz majd a játékban. A játékos kikapcsolásához nyomja meg a játékoshoz tartozó második "
    "gombot (egérnél jobb gomb).\n\r\n\r"
    "  A játék indítása után az első és második gombokkal irányíthatja a játékos színével "
    "megegyező színű vonalat. A cél, hogy ne ütközzön falba vagy egy másik vonalba. Amikor egy "
    "vonal falba ütközik, a még játékban lévő játékosok 2-2 pontot kapnak.\n\r"
    "  A vonalakban periodikusan lyukak vannak (kivéve egyes módokat), amiken át lehet "
    "menni.\n\r\n\r"
    "  Játék közben a harmadik vezérlőgomb (egérnél középső gomb) használatával lehet lőni: ez "
    "annyit jelent, hogy a játékos vonalából a haladási iránnyal megegyező irányban egy vörös "
    "golyó indul el, utat csinálva ezáltal a játékosnak.\n\r"
    "  Egy játékosnak egyszerre egy golyója lehet a képernyőn. Egy golyó kilövése 1 pontba "
    "kerül, és legalább ennyi szükséges a kilövéshez.";

namespace {

// Timer1 is null before CreateGame and after ReleaseGame, hence the pointer test first.
bool Timer1On(const Game& g) {
  return g.Timer1 && g.Timer1->Enabled();
}

bool ComputerPlays(const Game& g, int i) {
  return g.Computer[i] && g.host.ActiveLabelVisible(i);
}

// In the menu: the first key joins a person, the second leaves, the third gives the row to the
// computer at its first level, then at each next one, and after the strongest frees the row.
void JoinKey(Game& g, int i, bool first, bool second, bool third) {
  Host& h = g.host;
  if (first) {
    SetComputer(g, i, 0);
    h.SetActiveLabelVisible(i, true);
  }
  if (second) {
    SetComputer(g, i, 0);
    h.SetActiveLabelVisible(i, false);
  }
  if (third) {
    const int level = ComputerPlays(g, i) ? (g.Computer[i] + 1) % (kComputerLevels + 1) : 1;
    SetComputer(g, i, level);
    h.SetActiveLabelVisible(i, level != 0);
  }
}

void SetInRoundFromJoined(Game& g) {
  for (int i = 1; i <= kPlayers; ++i) g.Players[i].InRound = g.host.ActiveLabelVisible(i);
}

void StartGame(Game& g) {
  Host& h = g.host;
  h.SetPanel2Visible(false);
  // The clamp keeps out entry 0 of GameModes, which is blank. CurrentMode is a copy, so selecting
  // another mode later does not alter the game being played.
  const int mode = std::clamp(h.GroupModTag(), 1, 4);
  g.CurrentMode = GameModes[mode];
  // A new game clears the field even in mode 3, whose ClearField is false; here that flag counts
  // only between rounds, in NextRound.
  UresImage(g, true, g.CurrentMode.Walls);
  for (int i = 1; i <= kPlayers; ++i) {
    TPlayer& p = g.Players[i];
    p.InRound = h.ActiveLabelVisible(i);
    h.SetScoreLabelVisible(i, p.InRound);
    p.Score = uint8_t(g.CurrentMode.StartScore);
    h.ShowScore(i, p.Score);
    p.MarkFrames = 0;
  }
  JatekosokatLerak(g);
  UjMenet(g);
}

void NextRound(Game& g) {
  UresImage(g, g.CurrentMode.ClearField, g.CurrentMode.Walls);
  SetInRoundFromJoined(g);
  JatekosokatLerak(g);
  g.host.SetNewRaceLabelVisible(false);
  UjMenet(g, true);
}

// The box has the keyboard and the mouse until it is closed; the countdown stands still.
void OpenRules(Game& g) {
  g.RulesTimer1WasOn = g.Timer1->Enabled();
  g.Timer1->SetEnabled(false);
  g.CountdownTimer->SetEnabled(false);
  g.ThenTimer->SetEnabled(false);
  g.RulesOpen = true;
  g.host.ShowRules();
}

}  // namespace

void MenuSpace(Game& g) {
  Host& h = g.host;
  if (g.Released || !h.Panel2Visible()) return;
  int joined = 0;
  for (int i = 1; i <= kPlayers; ++i) joined += h.ActiveLabelVisible(i);
  g.ActivePlayerCount = uint8_t(joined);
  if (joined >= 2) StartGame(g);
}

void RulesBoxClose(Game& g) {
  if (g.Released || !g.RulesOpen) return;
  g.RulesOpen = false;
  g.Timer1->SetEnabled(g.RulesTimer1WasOn);
  if (g.CountdownRing != 0)
    g.CountdownTimer->SetEnabled(true);
  else if (g.OvertakenThenMenu)
    g.ThenTimer->SetEnabled(true);
}

bool CountdownWaits(const Game& g) {
  return g.CountdownTimer && g.CountdownTimer->Enabled();
}

void SetComputer(Game& g, int i, int level) {
  if (g.Computer[i] == level) return;
  g.Computer[i] = uint8_t(level);
  g.host.ShowComputer(i, level);
}

void FormKeyDown(Game& g, int Key) {
  // 0 is no key; it must not match the mouse player's empty bindings.
  if (g.Released || g.RulesOpen || Key == 0) return;
  Host& h = g.host;
  if (Key == VK_ESCAPE) {
    if (h.Panel2Visible()) {
      h.CloseWindow();
      return;  // the window is going: nothing more may act on it
    }
    g.Timer1->SetEnabled(false);
    PanelLabelHideAll(g);
  }
  if (Key == VK_F10) return OpenRules(g);  // no other step takes F10
  if (Key >= VK_F1 && Key <= VK_F4 && h.Panel2Visible()) h.SelectMode(Key - VK_F1 + 1);

  if (Timer1On(g))
    for (int i = 1; i <= kPlayers; ++i) {
      TPlayer& p = g.Players[i];
      if (g.Computer[i]) continue;  // its keys are the computer's now
      if (Key == p.KeyLeft) p.Turn = -1;
      if (Key == p.KeyRight) p.Turn = 1;
      if (Key == p.KeyFire) NewFegyver(g, i);
    }

  // The menu's step (Space is no player's key) follows the countdown.
  if (Key == VK_SPACE && h.NewRaceLabelVisible()) return NextRound(g);

  if (h.Panel2Visible()) {
    for (int i = 1; i <= kPlayers; ++i) {
      const TPlayer& p = g.Players[i];
      JoinKey(g, i, Key == p.KeyLeft, Key == p.KeyRight, Key == p.KeyFire);
    }
    if (Key == VK_SPACE) MenuSpace(g);
  }
}

void FormKeyUp(Game& g, int Key) {
  if (g.Released || g.RulesOpen || Key == 0 || !Timer1On(g)) return;
  for (int i = 1; i <= kPlayers; ++i) {
    TPlayer& p = g.Players[i];
    if (g.Computer[i]) continue;
    if (Key == p.KeyLeft && p.Turn == -1) p.Turn = 0;
    if (Key == p.KeyRight && p.Turn == 1) p.Turn = 0;
  }
}

void FormMouseDown(Game& g, MouseButton Button) {
  if (g.Released || g.RulesOpen) return;
  TPlayer& p = g.Players[kMousePlayer];
  if (Timer1On(g) && !g.Computer[kMousePlayer]) {
    if (Button == MouseButton::Left) p.Turn = -1;
    if (Button == MouseButton::Right) p.Turn = 1;
    if (Button == MouseButton::Middle) NewFegyver(g, kMousePlayer);
  }
  if (g.host.Panel2Visible())
    JoinKey(g, kMousePlayer, Button == MouseButton::Left, Button == MouseButton::Right,
            Button == MouseButton::Middle);
}

void FormMouseUp(Game& g, MouseButton Button) {
  if (g.Released || g.RulesOpen || !Timer1On(g) || g.Computer[kMousePlayer]) return;
  TPlayer& p = g.Players[kMousePlayer];
  if (Button == MouseButton::Left && p.Turn == -1) p.Turn = 0;
  if (Button == MouseButton::Right && p.Turn == 1) p.Turn = 0;
}

void FormDeactivate(Game& g) {
  if (g.Released) return;
  // This applies with Timer1 stopped as well. Computer rows keep their Turn, since no key or
  // button holds it.
  for (int i = 1; i <= kPlayers; ++i)
    if (!g.Computer[i]) g.Players[i].Turn = 0;
}

}  // namespace tekervo
