// Gamepads on the desktop: SDL's game controllers, read from the Qt event loop only while a pad
// is connected. A pad is three more keys of a player row; it feeds the window those keys.
#pragma once

#include <QElapsedTimer>
#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>
#include <map>
#include <vector>

struct _SDL_GameController;
union SDL_Event;

namespace tekervo {

class TForm1;

class Pads : public QObject {
 public:
  explicit Pads(TForm1& form);
  ~Pads() override;
  Pads(const Pads&) = delete;
  Pads& operator=(const Pads&) = delete;

  // Whether SDL's game controllers could be started.
  bool Running() const { return running_; }
  // Handles every change SDL has seen: pads added and removed, buttons, sticks and triggers.
  void Poll();
  // A device came or went: SDL looks for pads for a few seconds, while the system readies it.
  void Rescan();
  // A round started or stopped: held turns act at once, and pads are read more often in play.
  void Playing(bool on);
  // The player of this row crashed: the pad playing it rumbles.
  void Crashed(int row);
  // Which SDL instance plays a row, -1 for none (tests).
  int PadOfRow(int row) const;
  int Count() const { return int(pads_.size()); }
  // How often pads are read, 0 when they are not (tests and the bench).
  int PollInterval() const { return poll_.isActive() ? poll_.interval() : 0; }

  // What a pad's buttons, sticks and triggers mean to the game.
  enum Control { kLeft, kRight, kFire, kStart, kBack, kUp, kDown, kControls };

 private:
  struct Pad {
    _SDL_GameController* controller = nullptr;
    uint32_t sources[kControls] = {};  // which buttons and axes hold each control down
    int sent[kControls] = {};          // the key each control holds down, 0 for none
    int row = 0;                       // 0: the pad plays no row yet
  };
  struct KeyChange {
    int vk;
    bool down;
  };

  void Handle(const SDL_Event& e);
  void Added(int deviceIndex);
  void Removed(int instance);
  void Axis(int instance, int axis, int value);
  // A source (a button, or an axis' direction) of a control is held or let go.
  void Source(int instance, Control control, uint32_t bit, bool on);
  void Pressed(Pad& pad, Control control, std::vector<KeyChange>& out);
  static void ReleaseAll(Pad& pad, std::vector<KeyChange>& out);
  int FreeRow() const;
  // Feeds the window once the pads' own state is settled: a key may run a whole countdown,
  // inside which pads are read again.
  void Send(const std::vector<KeyChange>& keys);
  void Schedule();
  void Watch();

  TForm1& form_;
  bool running_ = false;
  bool playing_ = false;
  bool pressAgain_ = false;  // play began: held turns are pressed again, as a held key repeats
  std::map<int, Pad> pads_;  // by SDL's instance id
  QTimer poll_;
  QElapsedTimer rescan_;        // since the last device came or went
  QFileSystemWatcher watcher_;  // the input devices' directory: inotify, no wake-ups of its own
};

}  // namespace tekervo
