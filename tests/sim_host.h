// A host with a virtual clock: timers fire in time order (ties in the order they were armed),
// scripted input arrives at chosen times, and every presented frame is recorded.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "game.h"

namespace tekervo {

class SimHost : public Host {
 public:
  struct Timer : HostTimer {
    SimHost* host = nullptr;
    int interval = 24;
    std::function<void()> onTick;
    bool enabled = false;
    bool dead = false;
    int running = 0;
    int64_t due = 0;
    uint64_t armed = 0;
    void SetEnabled(bool on) override;
    bool Enabled() const override { return enabled; }
    TimerPhase Phase() const override { return {enabled, due, armed}; }
    void SetPhase(const TimerPhase& p) override;
  };

  // Runs timers and scripted events up to now + ms, in time order.
  void RunFor(int64_t ms);
  // Runs until pred() holds or maxMs of virtual time pass; returns pred().
  bool RunUntil(const std::function<bool()>& pred, int64_t maxMs);
  // Schedules input (or anything) at a virtual time. Between the countdown's steps it waits for
  // the next one, as the program at one computer did; while the rules box is open it is lost.
  void At(int64_t time, std::function<void()> event);
  int64_t Now() const { return now_; }
  size_t LiveTimers() const;

  // The clock, the input still to come and the controls: with the game's own state, all a
  // rollback puts back. The game's timers go back with the game.
  struct Saved;
  void Save(Saved& out) const;
  void Restore(const Saved& s);

  // Host
  HostTimer* CreateTimer(int intervalMs, std::function<void()> onTick) override;
  void DestroyTimer(HostTimer* timer) override;
  void Present(const std::vector<Rect>& changed) override;
  bool Panel2Visible() const override { return panel2; }
  void SetPanel2Visible(bool on) override {
    if (panel2 && !on) ++gamesStarted;  // only a game start hides the menu
    panel2 = on;
  }
  bool NewRaceLabelVisible() const override { return newRace; }
  void SetNewRaceLabelVisible(bool on) override { newRace = on; }
  bool ActiveLabelVisible(int i) const override { return active[i]; }
  void SetActiveLabelVisible(int i, bool on) override { active[i] = on; }
  void SetScoreLabelVisible(int i, bool on) override { scoreVisible[i] = on; }
  void ShowComputer(int i, int level) override { computerShown[i] = level; }
  void ShowScore(int i, int score) override { scoreShown[i] = score; }
  int GroupModTag() const override { return modeTag; }
  void SelectMode(int mode) override { modeTag = mode; }
  void ShowRules() override;
  void CloseWindow() override;
  bool Closing() const override { return closing; }
  uint32_t ClockSeed() override { return seed; }

  // The controls, as the window would hold them at start-up.
  bool panel2 = true;
  bool newRace = true;
  std::array<bool, kPlayers + 1> active{};
  std::array<bool, kPlayers + 1> scoreVisible{};
  std::array<int, kPlayers + 1> computerShown{};  // the level "Gép 1" and so on show, 0: "Aktív"
  std::array<int, kPlayers + 1> scoreShown{};
  int modeTag = 1;
  bool closing = false;
  uint32_t seed = 1;

  Game* game = nullptr;  // released on close, as the window's close handler does
  int rulesShown = 0;
  int rulesOpenMs = 300;  // virtual time the rules box stays open; timers run meanwhile
  bool rulesOpen = false;
  int64_t rulesCloseAt = 0;
  int framesPresented = 0;
  Bitmap32 backBuffer;  // every presented frame, kept up to date from the changed places
  int gamesStarted = 0;
  std::vector<Rect> lastChanged;
  std::function<void(const std::vector<Rect>&)> onPresent;
  // Frames are counted and their changed places gathered in held, the back buffer left as it is:
  // a replay shows only its end, as one frame.
  bool holdFrames = false;
  std::vector<Rect> held;

 private:
  struct Event {
    int64_t time;
    uint64_t order;
    std::function<void()> run;
  };
  Timer* NextDue(int64_t limit);
  void Fire(Timer* t);
  bool RunEventDue(int64_t limit);
  int64_t InputUntil() const;
  void CloseRules();
  void Sweep();

  std::vector<std::unique_ptr<Timer>> timers_;
  std::vector<Event> events_;
  int64_t now_ = 0;
  uint64_t armSeq_ = 0;
};

struct SimHost::Saved {
  int64_t now = 0;
  uint64_t armSeq = 0;
  std::vector<Event> events;
  bool panel2 = true, newRace = true, closing = false, rulesOpen = false;
  std::array<bool, kPlayers + 1> active{}, scoreVisible{};
  std::array<int, kPlayers + 1> computerShown{}, scoreShown{};
  int modeTag = 1, gamesStarted = 0;
  int64_t rulesCloseAt = 0;
};

// The game's own timers: Timer1, the countdown's and its ThenTimer; each flying bullet has one
// more.
constexpr size_t kGameTimers = 3;

// A 50 x 48 skull stand-in: white with black outline on the grey key colour.
Bitmap32 TestSkull();

// A game created on a simulated screen, seeded.
struct Sim {
  explicit Sim(int fieldWidth = 640, int fieldHeight = 480, uint32_t seed = 1);
  SimHost host;
  Game game{host};
  TPlayer& P(int i) { return game.Players[i]; }
};

// A player put on the field at a chosen place and heading.
struct Seat {
  int player;
  double x, y;
  int angle;
};

// The game modes by number (GameModes, F1 to F4).
constexpr int kStandard = 1, kContinuous = 2, kInheriting = 3, kWallless = 4;

// Starts a round at once, as the end of a countdown would, in the given mode (1 to 4): the
// field prepared, the seated players in the round and Timer1 on.
void PlayRound(Sim& s, int mode, std::initializer_list<Seat> seats);

// A whole game from the menu in `mode`: row k + 1 joins at levels[k] (0: a person's row, which
// steers only as the caller makes it), and Space starts each next round until the game ends,
// `maxRounds` rounds have been played, or a round outlasts `maxRoundTicks`.
struct WholeGame {
  int rounds = 0;
  bool finished = false;  // someone reached the target and the menu is back
  std::array<int, kPlayers + 1> roundWins{};
  int winner = 0;  // the best score when the game ended
};
WholeGame PlayWholeGame(Sim& s, int mode, const std::vector<int>& levels, int maxRounds,
                        int maxRoundTicks = 20000);

// Runs the virtual clock while the game waits for it, as a call into the game at one computer
// returned only once a countdown it began or a rules box it opened was over.
void Settle(Sim& s);

// Runs one main tick.
inline void Tick(Sim& s, int n = 1) {
  s.host.RunFor(24 * n);
}

int CountColour(const Game& g, uint8_t colour);

}  // namespace tekervo
