// The real window under X: seven players steering at random for 2,000 ticks while the time from
// each tick to its frame reaching the X server and to its drawing there, the tick intervals and
// the peak memory are recorded.
// Runs on $DISPLAY at that screen's size (bench/window_bench.sh gives it a private Xvfb).
// With --empty, an empty full-screen Qt window instead, its peak memory the floor under the
// game's at that size.
// Usage: window_bench [--intervals] [--empty] [--seed N] [--samples FILE (one line per timed
// frame)]
#include <sys/resource.h>
#include <time.h>
#include <xcb/xcb.h>
#include <QApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "form.h"
#include "internal.h"

using namespace tekervo;

namespace {

using Clock = std::chrono::steady_clock;

// The thread's own CPU time: tells a slow frame's work from the core being taken away.
double ThreadCpuUs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// Times this thread was taken off its core without asking.
long Preemptions() {
  rusage u;
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nivcsw;
}

double UsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// Nearest rank: the smallest sample that at least q of all samples do not exceed.
double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t rank = size_t(std::ceil(q * double(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

double Mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / double(v.size());
}

// Peak resident set of this process, in MiB.
double PeakRssMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;  // in kB
  return 0;
}

// Sees every event the application delivers. A frame is presented once the outermost event
// whose handling painted the field has returned: the repaint is over and the backing store has
// handed the frame to the X server. It is shown once a round trip confirms the server drew it.
class BenchApp : public QApplication {
 public:
  using QApplication::QApplication;

  QWidget* field = nullptr;
  xcb_connection_t* x = nullptr;
  bool measuring = false;
  struct Tick {
    Clock::time_point start;
    double cpuUs;
    long preemptions;
    int deaths;
  };
  std::vector<Tick> pending;  // ticks whose frame is not shown yet
  std::vector<double> presentUs, shownUs, cpuUs, roundTripUs;
  // One line per timed frame for --samples: present, shown and CPU time in us, preemptions,
  // deaths.
  std::vector<std::array<double, 5>> samples;

  // An empty round trip on the game's own connection: the floor under a confirmed frame.
  double RoundTripUs() const {
    const auto start = Clock::now();
    free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));
    return UsBetween(start, Clock::now());
  }

  bool notify(QObject* receiver, QEvent* event) override {
    const bool fieldPaint = receiver == field && event->type() == QEvent::Paint;
    ++depth_;
    const bool handled = QApplication::notify(receiver, event);
    --depth_;
    if (fieldPaint && !pending.empty()) painted_ = true;
    if (depth_ == 0 && painted_) {
      painted_ = false;
      const auto presented = Clock::now();
      const double cpu = ThreadCpuUs();
      const long preemptions = Preemptions();
      RoundTripUs();
      const auto shown = Clock::now();
      if (measuring)
        for (const Tick& t : pending) {
          presentUs.push_back(UsBetween(t.start, presented));
          shownUs.push_back(UsBetween(t.start, shown));
          cpuUs.push_back(cpu - t.cpuUs);
          samples.push_back({presentUs.back(), shownUs.back(), cpuUs.back(),
                             double(preemptions - t.preemptions), double(t.deaths)});
        }
      pending.clear();
    }
    return handled;
  }

 private:
  int depth_ = 0;
  bool painted_ = false;
};

constexpr int kWarmUpTicks = 100;
constexpr int kMeasuredTicks = 2000;

// Plays rounds one after another, steering like seven restless people, and times every tick.
class Session {
 public:
  Session(BenchApp& app, TForm1& form, uint32_t seed) : app_(app), form_(form), rng_(seed) {
    Game& g = form_.game;
    // The same precise host timer as the game's own, with a clock read before the tick.
    form_.DestroyTimer(g.Timer1);
    g.Timer1 = form_.CreateTimer(24, [this] { OnTick(); });
    steer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&steer_, &QTimer::timeout, [this] { Steer(); });
  }

  void Start() {
    NextRound();
    steer_.start(40);
  }

  std::vector<double> intervalsMs;
  int rounds = 0;
  int bullets = 0;
  int unshown = 0;  // ticks whose frame never reached the screen before the next round

 private:
  void OnTick() {
    Game& g = form_.game;
    const auto now = Clock::now();
    const double cpuAtStart = ThreadCpuUs();
    const long preemptionsAtStart = Preemptions();
    if (app_.measuring && haveLastTick_) intervalsMs.push_back(UsBetween(lastTick_, now) / 1000);
    lastTick_ = now;
    haveLastTick_ = true;
    int inRound = 0;
    for (int i = 1; i <= kPlayers; ++i) inRound += g.Players[i].InRound;

    Timer1Timer(g);

    if (app_.measuring) {
      for (int i = 1; i <= kPlayers; ++i) inRound -= g.Players[i].InRound;
      app_.pending.push_back({now, cpuAtStart, preemptionsAtStart, inRound});
      // Halfway to the next tick, when the frame is long shown.
      QTimer::singleShot(12, Qt::PreciseTimer, &app_, [this] {
        if (app_.measuring && app_.pending.empty()) app_.roundTripUs.push_back(app_.RoundTripUs());
      });
    }

    if (++ticks_ == kWarmUpTicks) app_.measuring = true;
    if (ticks_ == kWarmUpTicks + kMeasuredTicks) {
      g.Timer1->SetEnabled(false);
      steer_.stop();
      // The last frame is still to be painted.
      QTimer::singleShot(200, &app_, [this] {
        app_.measuring = false;
        QApplication::quit();
      });
      return;
    }
    if (!g.Timer1->Enabled()) {
      haveLastTick_ = false;
      // Lets the round's last frame reach the screen first.
      QTimer::singleShot(100, &app_, [this] { NextRound(); });
    }
  }

  // Space for the next round, or a new game with everyone joined once the last one ended. The
  // countdown runs here, outside the measured ticks, with its pauses: the display finishes the
  // cleared field then, as it does in a game.
  void NextRound() {
    Game& g = form_.game;
    unshown += int(app_.pending.size());
    app_.pending.clear();
    held_.fill(0);
    ++rounds;
    if (form_.Panel2Visible()) {
      for (int i = 1; i < kMousePlayer; ++i) FormKeyDown(g, g.Players[i].KeyLeft);
      FormMouseDown(g, MouseButton::Left);
      FormMouseUp(g, MouseButton::Left);
    }
    FormKeyDown(g, VK_SPACE);
  }

  // Each player now and then changes between left, straight and right, and fires seldom.
  void Steer() {
    Game& g = form_.game;
    if (!g.Timer1->Enabled()) return;
    for (int i = 1; i <= kPlayers; ++i) {
      TPlayer& p = g.Players[i];
      if (!p.InRound) continue;
      if (rng_() % 4 == 0) {
        const int turn = int(rng_() % 3) - 1;
        if (turn != held_[i]) {
          if (held_[i] != 0) Hold(i, held_[i], false);
          if (turn != 0) Hold(i, turn, true);
          held_[i] = turn;
        }
      }
      if (rng_() % 100 == 0 && !p.HasBullet && p.Score > 0) {
        if (i == kMousePlayer) {
          FormMouseDown(g, MouseButton::Middle);
          FormMouseUp(g, MouseButton::Middle);
        } else {
          FormKeyDown(g, p.KeyFire);
          FormKeyUp(g, p.KeyFire);
        }
        bullets += p.HasBullet;
      }
    }
  }

  // Presses (down) or releases the key or button that turns player i left (-1) or right (1).
  void Hold(int i, int turn, bool down) {
    Game& g = form_.game;
    if (i == kMousePlayer) {
      const MouseButton b = turn < 0 ? MouseButton::Left : MouseButton::Right;
      down ? FormMouseDown(g, b) : FormMouseUp(g, b);
    } else {
      const int key = turn < 0 ? g.Players[i].KeyLeft : g.Players[i].KeyRight;
      down ? FormKeyDown(g, key) : FormKeyUp(g, key);
    }
  }

  BenchApp& app_;
  TForm1& form_;
  std::mt19937 rng_;
  QTimer steer_;
  std::array<int, kPlayers + 1> held_{};
  int ticks_ = 0;
  bool haveLastTick_ = false;
  Clock::time_point lastTick_;
};

// Qt's own share of a full-screen window: the same libraries and the same way to the X server
// (PrepareDisplay), a window painted all over once.
int EmptyWindow(const std::string& size) {
  struct Black : QWidget {
    void paintEvent(QPaintEvent* event) override {
      QPainter(this).fillRect(event->rect(), Qt::black);
    }
  } window;
  window.setAttribute(Qt::WA_OpaquePaintEvent);
  window.setGeometry(QGuiApplication::primaryScreen()->geometry());
  window.showFullScreen();
  if (!QTest::qWaitForWindowExposed(&window)) {
    std::fprintf(stderr, "window_bench: the empty window was never shown\n");
    return 1;
  }
  QTest::qWait(300);
  std::printf("rss_mb_%s_empty_qt: %.1f MB\n", size.c_str(), PeakRssMb());
  return 0;
}

std::string ScreenSize() {
  const QSize screen = QGuiApplication::primaryScreen()->size();
  return std::to_string(screen.width()) + "x" + std::to_string(screen.height());
}

}  // namespace

int main(int argc, char** argv) {
  bool intervals = false, empty = false;
  const char* samplesFile = nullptr;
  uint32_t seed = 7;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--intervals") == 0)
      intervals = true;
    else if (std::strcmp(argv[i], "--empty") == 0)
      empty = true;
    else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc)
      seed = uint32_t(std::stoul(argv[++i]));
    else if (std::strcmp(argv[i], "--samples") == 0 && i + 1 < argc)
      samplesFile = argv[++i];
  }
  if (qEnvironmentVariableIsEmpty("DISPLAY")) {
    std::fprintf(stderr, "window_bench: needs an X display (DISPLAY is not set)\n");
    return 1;
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  PrepareDisplay();

  BenchApp app(argc, argv);
  SetUpApplication();
  if (auto* x11 = app.nativeInterface<QNativeInterface::QX11Application>())
    app.x = x11->connection();
  if (!app.x) {
    std::fprintf(stderr, "window_bench: no X connection\n");
    return 1;
  }

  if (empty) return EmptyWindow(ScreenSize());

  TForm1 form;
  app.field = form.PaintBox2;
  form.showFullScreen();
  if (!QTest::qWaitForWindowExposed(&form)) {
    std::fprintf(stderr, "window_bench: the window was never shown\n");
    return 1;
  }
  QTest::qWait(300);

  Session session(app, form, seed);
  QTimer::singleShot(0, &app, [&] { session.Start(); });
  app.exec();

  const std::string size = ScreenSize();
  std::fprintf(
      stderr, "window_bench %s: %zu frames timed, %d rounds, %d bullets, %d ticks never shown\n",
      size.c_str(), app.presentUs.size(), session.rounds, session.bullets, session.unshown);
  if (samplesFile)
    if (FILE* f = std::fopen(samplesFile, "w")) {
      std::fprintf(f, "present_us\tshown_us\tcpu_us\tpreemptions\tdeaths\n");
      for (const auto& s : app.samples)
        std::fprintf(f, "%.0f\t%.0f\t%.0f\t%.0f\t%.0f\n", s[0], s[1], s[2], s[3], s[4]);
      std::fclose(f);
    }
  std::printf("present_us_p50_%s: %.0f us\n", size.c_str(), Percentile(app.presentUs, 0.5));
  std::printf("present_us_p99_%s: %.0f us\n", size.c_str(), Percentile(app.presentUs, 0.99));
  std::printf("shown_us_p50_%s: %.0f us\n", size.c_str(), Percentile(app.shownUs, 0.5));
  std::printf("shown_us_p99_%s: %.0f us\n", size.c_str(), Percentile(app.shownUs, 0.99));
  std::printf("roundtrip_us_p50_%s: %.0f us\n", size.c_str(), Percentile(app.roundTripUs, 0.5));
  std::printf("roundtrip_us_p99_%s: %.0f us\n", size.c_str(), Percentile(app.roundTripUs, 0.99));
  std::printf("present_cpu_us_p99_%s: %.0f us\n", size.c_str(), Percentile(app.cpuUs, 0.99));
  if (intervals) {
    std::printf("tick_interval_ms_mean: %.2f ms\n", Mean(session.intervalsMs));
    std::printf("tick_interval_ms_p99: %.2f ms\n", Percentile(session.intervalsMs, 0.99));
  }
  std::printf("rss_mb_%s: %.1f MB\n", size.c_str(), PeakRssMb());
  return app.presentUs.empty() ? 1 : 0;
}
