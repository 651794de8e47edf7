// Gamepads through SDL's game controller API: a new device is noticed through the input devices'
// directory, pads are read on a timer only while one is connected, and each pad's controls
// become the keys of the row it plays, fed to the window as the keyboard's are.
#define SDL_MAIN_HANDLED
#include "pads.h"

#include <SDL.h>

#include <QDir>
#include <algorithm>

#include "form.h"

namespace tekervo {

namespace {

constexpr int kPlayPollMs = 2;  // in a round: a turn reaches the game within this
constexpr int kMenuPollMs = 10;
constexpr int kRescanPollMs = 100;
// udev readies a new device well within this; without udev SDL itself looks every 3 s.
constexpr int kRescanMs = 4000;
// A stick or trigger is pressed past half way and let go below three eighths, so it cannot flicker.
constexpr int kAxisOn = 16384;
constexpr int kAxisOff = 12288;
constexpr uint32_t kAxisBit = 1u << 24;  // an axis' sources, above the buttons' bits
constexpr uint16_t kRumble = 0xc000;
constexpr uint32_t kRumbleMs = 150;
const char kInputDir[] = "/dev/input";

int ControlOfButton(int button) {
  switch (button) {
    case SDL_CONTROLLER_BUTTON_DPAD_LEFT:
    case SDL_CONTROLLER_BUTTON_LEFTSHOULDER:
      return Pads::kLeft;
    case SDL_CONTROLLER_BUTTON_DPAD_RIGHT:
      return Pads::kRight;
    case SDL_CONTROLLER_BUTTON_A:
    case SDL_CONTROLLER_BUTTON_B:
    case SDL_CONTROLLER_BUTTON_X:
    case SDL_CONTROLLER_BUTTON_Y:
    case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER:
      return Pads::kFire;
    case SDL_CONTROLLER_BUTTON_START:
      return Pads::kStart;
    case SDL_CONTROLLER_BUTTON_BACK:
      return Pads::kBack;
    case SDL_CONTROLLER_BUTTON_DPAD_UP:
      return Pads::kUp;
    case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
      return Pads::kDown;
    default:
      return -1;
  }
}

}  // namespace

Pads::Pads(TForm1& form) : form_(form) {
  poll_.setTimerType(Qt::PreciseTimer);
  connect(&poll_, &QTimer::timeout, this, &Pads::Poll);
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");  // Ctrl+C and SIGTERM stay the program's
  running_ = SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0;
  if (!running_) return;
  connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] {
    Watch();
    Rescan();
  });
  Watch();
  QTimer::singleShot(0, this, &Pads::Poll);  // the pads plugged in before the start
}

Pads::~Pads() {
  if (!running_) return;
  for (auto& [id, pad] : pads_) SDL_GameControllerClose(pad.controller);
  SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}

// /dev/input is made with the first input device: until then its parent tells.
void Pads::Watch() {
  const QString dir =
      QDir(QLatin1String(kInputDir)).exists() ? QLatin1String(kInputDir) : QStringLiteral("/dev");
  if (watcher_.directories() == QStringList{dir}) return;
  if (!watcher_.directories().isEmpty()) watcher_.removePaths(watcher_.directories());
  watcher_.addPath(dir);
}

void Pads::Rescan() {
  if (!running_) return;
  rescan_.start();
  Poll();
}

void Pads::Playing(bool on) {
  playing_ = on;
  pressAgain_ = on && !pads_.empty();
  Schedule();
}

void Pads::Crashed(int row) {
  for (auto& [id, pad] : pads_)
    if (pad.row == row) SDL_GameControllerRumble(pad.controller, kRumble, kRumble, kRumbleMs);
}

int Pads::PadOfRow(int row) const {
  for (const auto& [id, pad] : pads_)
    if (pad.row == row) return id;
  return -1;
}

void Pads::Poll() {
  if (!running_) return;
  SDL_PumpEvents();
  SDL_Event e;
  while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1) Handle(e);
  if (pressAgain_) {
    pressAgain_ = false;
    std::vector<KeyChange> keys;
    for (const auto& [id, pad] : pads_)
      for (Control c : {kLeft, kRight})
        if (pad.sent[c]) keys.push_back({pad.sent[c], true});
    Send(keys);
  }
  Schedule();
}

void Pads::Handle(const SDL_Event& e) {
  switch (e.type) {
    case SDL_CONTROLLERDEVICEADDED:
      Added(e.cdevice.which);
      break;
    case SDL_CONTROLLERDEVICEREMOVED:
      Removed(e.cdevice.which);
      break;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
      if (const int c = ControlOfButton(e.cbutton.button); c >= 0)
        Source(e.cbutton.which, Control(c), 1u << e.cbutton.button,
               e.type == SDL_CONTROLLERBUTTONDOWN);
      break;
    case SDL_CONTROLLERAXISMOTION:
      Axis(e.caxis.which, e.caxis.axis, e.caxis.value);
      break;
    default:
      break;
  }
}

void Pads::Added(int deviceIndex) {
  SDL_GameController* controller = SDL_GameControllerOpen(deviceIndex);
  if (!controller) return;
  const int id = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(controller));
  if (pads_.count(id)) {  // told twice: at start and as it was added
    SDL_GameControllerClose(controller);
    return;
  }
  pads_[id].controller = controller;
  Schedule();
}

// Unplugged: whatever it held is let go, as when the keyboard goes to another window.
void Pads::Removed(int instance) {
  const auto it = pads_.find(instance);
  if (it == pads_.end()) return;
  std::vector<KeyChange> keys;
  ReleaseAll(it->second, keys);
  SDL_GameControllerClose(it->second.controller);
  pads_.erase(it);
  Send(keys);
  Schedule();
}

void Pads::Axis(int instance, int axis, int value) {
  // Each direction is a source of its own; between the two marks it stays as it was.
  const auto direction = [&](Control c, uint32_t bit, int along) {
    const auto it = pads_.find(instance);
    if (it == pads_.end()) return;
    const bool held = it->second.sources[c] & bit;
    if (!held && along > kAxisOn)
      Source(instance, c, bit, true);
    else if (held && along < kAxisOff)
      Source(instance, c, bit, false);
  };
  switch (axis) {
    case SDL_CONTROLLER_AXIS_LEFTX:
      direction(kLeft, kAxisBit, -value);
      direction(kRight, kAxisBit << 1, value);
      break;
    case SDL_CONTROLLER_AXIS_TRIGGERLEFT:
      direction(kLeft, kAxisBit << 2, value);
      break;
    case SDL_CONTROLLER_AXIS_TRIGGERRIGHT:
      direction(kRight, kAxisBit << 3, value);
      break;
    default:
      break;
  }
}

// A control is held while any of its sources is: the d-pad, the stick and a shoulder together
// make one press and one release.
void Pads::Source(int instance, Control control, uint32_t bit, bool on) {
  const auto it = pads_.find(instance);
  if (it == pads_.end()) return;
  Pad& pad = it->second;
  const bool was = pad.sources[control] != 0;
  pad.sources[control] = on ? pad.sources[control] | bit : pad.sources[control] & ~bit;
  const bool now = pad.sources[control] != 0;
  if (was == now) return;
  std::vector<KeyChange> keys;
  if (now) {
    Pressed(pad, control, keys);
  } else if (pad.sent[control]) {
    keys.push_back({pad.sent[control], false});
    pad.sent[control] = 0;
  }
  Send(keys);
}

void Pads::Pressed(Pad& pad, Control control, std::vector<KeyChange>& out) {
  // What the window shows: a room's game, in a room.
  const Shown& shown = form_.OnScreen();
  const bool menu = shown.menu;
  const TPlayer* player = pad.row ? &form_.game.Players[pad.row] : nullptr;
  int vk = 0;
  switch (control) {
    case kLeft:
      if (!player && menu && (pad.row = FreeRow())) player = &form_.game.Players[pad.row];
      vk = player ? player->KeyLeft : 0;
      break;
    case kRight:
      vk = player ? player->KeyRight : 0;
      if (vk && menu) {  // the player leaves, and the pad is free for any row
        out.push_back({vk, true});
        ReleaseAll(pad, out);
        out.push_back({vk, false});
        pad.row = 0;
        return;
      }
      break;
    case kFire:
      vk = player ? player->KeyFire : 0;
      break;
    case kStart:
      vk = VK_SPACE;
      break;
    case kBack:
      vk = menu ? 0 : VK_ESCAPE;  // Esc in the menu quits: no pad may do that
      break;
    case kUp:
    case kDown:
      if (menu) vk = VK_F1 - 1 + std::clamp(shown.mode + (control == kUp ? -1 : 1), 1, 4);
      break;
    case kControls:
      break;
  }
  if (!vk) return;
  pad.sent[control] = vk;
  out.push_back({vk, true});
}

void Pads::ReleaseAll(Pad& pad, std::vector<KeyChange>& out) {
  for (int& vk : pad.sent) {
    if (vk) out.push_back({vk, false});
    vk = 0;
  }
}

// The lowest row that shows nobody joined and that no pad plays; the mouse's row has no keys.
int Pads::FreeRow() const {
  for (int row = 1; row <= kPlayers; ++row)
    if (form_.game.Players[row].KeyLeft && !form_.OnScreen().rows[row].joined && PadOfRow(row) < 0)
      return row;
  return 0;
}

void Pads::Send(const std::vector<KeyChange>& keys) {
  for (const KeyChange& k : keys) form_.GameKey(k.vk, k.down);
}

void Pads::Schedule() {
  int interval = 0;
  if (!pads_.empty())
    interval = playing_ ? kPlayPollMs : kMenuPollMs;
  else if (rescan_.isValid() && rescan_.elapsed() < kRescanMs)
    interval = kRescanPollMs;
  if (!interval)
    poll_.stop();
  else if (!poll_.isActive() || poll_.interval() != interval)
    poll_.start(interval);
}

}  // namespace tekervo
