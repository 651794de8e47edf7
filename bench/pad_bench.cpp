// Gamepads in the real window (Qt's offscreen platform): the time from a virtual pad's change to
// its key reaching the game, in play, and what reading one pad costs the idle menu.
// Usage: pad_bench [--samples N]
#define SDL_MAIN_HANDLED
#include <SDL.h>
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "form.h"
#include "pads.h"

using namespace tekervo;

namespace {

using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t rank = size_t(std::ceil(q * double(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

double ProcessCpuMs() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// The process' CPU, in percent of one core, while the event loop idles for `ms` (in a loop of
// its own: QTest::qWait would wake every 10 ms itself).
double IdleCpuPct(int ms) {
  const double cpu = ProcessCpuMs();
  QElapsedTimer wall;
  wall.start();
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
  return 100 * (ProcessCpuMs() - cpu) / double(wall.elapsed());
}

SDL_Joystick* AttachPad() {
  SDL_VirtualJoystickDesc d{};
  d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  d.naxes = SDL_CONTROLLER_AXIS_MAX;
  d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  d.button_mask = (1u << SDL_CONTROLLER_BUTTON_MAX) - 1;
  d.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
  d.name = "Tekervo bench pad";
  return SDL_JoystickOpen(SDL_JoystickAttachVirtualEx(&d));
}

}  // namespace

int main(int argc, char** argv) {
  int samples = 1000;
  for (int i = 1; i + 1 < argc; ++i)
    if (!std::strcmp(argv[i], "--samples")) samples = std::atoi(argv[i + 1]);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  SetUpApplication();
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER);  // the virtual pad outlives the window's SDL

  TForm1 form(QSize(1920, 1080));
  form.SetWait([](int) {});
  form.show();
  if (!QTest::qWaitForWindowExposed(&form)) return 1;
  Pads& pads = *form.pads();
  const double noPad = IdleCpuPct(10000);

  SDL_Joystick* pad = AttachPad();
  pads.Rescan();
  while (pads.Count() == 0) QTest::qWait(1);
  IdleCpuPct(4500);  // past the look for new devices
  const double onePad = IdleCpuPct(10000);

  // The pad joins player 1 and the keyboard player 2, in the wall-less mode; the pad steers.
  const auto press = [&](SDL_GameControllerButton b) {
    SDL_JoystickSetVirtualButton(pad, b, 1);
    QTest::qWait(30);
    SDL_JoystickSetVirtualButton(pad, b, 0);
    QTest::qWait(30);
  };
  press(SDL_CONTROLLER_BUTTON_DPAD_LEFT);
  form.GameKey(VK_CONTROL, true);
  form.GameKey(VK_CONTROL, false);
  form.GameKey(VK_F1 + 3, true);
  const Game& g = form.game;
  const auto playing = [&] { return g.Timer1 && g.Timer1->Enabled(); };

  // The change comes from another thread at a random moment, as a pad's would, whatever the
  // event loop is doing; the key has reached the game once the player's turn shows it.
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> pauseUs(5000, 40000);
  std::vector<double> ms;
  bool held = false;
  while (int(ms.size()) < samples) {
    if (!playing()) {  // a round ended: the next, or a new game
      if (held) SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_DPAD_LEFT, 0);
      held = false;
      QTest::qWait(30);
      if (form.Panel2Visible()) {
        form.GameKey(VK_CONTROL, true);
        form.GameKey(VK_CONTROL, false);
      }
      press(SDL_CONTROLLER_BUTTON_START);
      continue;
    }
    held = !held;
    const int want = held ? -1 : 0;
    std::atomic<bool> changed = false;
    Clock::time_point start;
    std::thread change([&, pause = pauseUs(rng), held] {
      std::this_thread::sleep_for(std::chrono::microseconds(pause));
      start = Clock::now();
      SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_DPAD_LEFT, held);
      changed.store(true, std::memory_order_release);
    });
    while (!(changed.load(std::memory_order_acquire) && g.Players[1].Turn == want) && playing())
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const auto end = Clock::now();
    change.join();
    if (g.Players[1].Turn == want)
      ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }

  // A round with the pad at rest, then one without any pad: what reading a pad costs on top of
  // the game's own ticks. Rounds that end before the time is up are tried again.
  const auto playCpu = [&](bool pad) {
    for (;;) {
      while (!playing()) {
        if (form.Panel2Visible()) {
          form.GameKey(VK_CONTROL, true);
          form.GameKey(VK_CONTROL, false);
          form.GameKey(VK_DIVIDE, true);  // player 6 instead of the pad once it is gone
          form.GameKey(VK_DIVIDE, false);
        }
        if (pad) {
          press(SDL_CONTROLLER_BUTTON_START);
        } else {
          form.GameKey(VK_SPACE, true);
          form.GameKey(VK_SPACE, false);
        }
      }
      const double pct = IdleCpuPct(5000);
      if (playing()) return pct;
    }
  };
  const double playPad = playCpu(true);
  SDL_JoystickClose(pad);
  SDL_JoystickDetachVirtual(0);
  while (pads.Count() > 0) QTest::qWait(10);
  const double playNoPad = playCpu(false);

  std::printf("pad_to_core_ms_p50: %.2f ms\n", Percentile(ms, 0.5));
  std::printf("pad_to_core_ms_p99: %.2f ms\n", Percentile(ms, 0.99));
  std::printf("pad_to_core_ms_max: %.2f ms\n", Percentile(ms, 1.0));
  std::printf("pad_samples: %zu\n", ms.size());
  std::printf("menu_cpu_pct_no_pad: %.3f %%\n", noPad);
  std::printf("menu_cpu_pct_one_pad: %.3f %%\n", onePad);
  std::printf("play_cpu_pct_no_pad: %.3f %%\n", playNoPad);
  std::printf("play_cpu_pct_one_pad: %.3f %%\n", playPad);
  std::printf("budget_pad_to_core_ms_p99_at_most_5: %s\n",
              Percentile(ms, 0.99) <= 5 ? "ok" : "MISSED");
  return 0;
}
