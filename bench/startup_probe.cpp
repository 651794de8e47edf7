// Start-up time of the real game: from spawning the binary to its first frame on the X server,
// seen by reading back a pixel of the menu panel. Prints the median of several runs.
// Usage: startup_probe path/to/tekervo [runs]   (on $DISPLAY, which must show nothing else)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <xcb/xcb.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

// A point of the menu panel that no child control covers: right of the logo, above the group
// boxes. The panel's colour appears there only once the window has been painted.
constexpr int kProbeX = 16 + 300;
constexpr int kProbeY = 16 + 30;
constexpr uint8_t kPanelGrey = 32;

double NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

bool PanelShown(xcb_connection_t* c, xcb_window_t root) {
  auto* reply = xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, kProbeX, kProbeY, 1, 1, ~0u), nullptr);
  if (!reply) return false;
  const uint8_t* px = xcb_get_image_data(reply);
  const bool shown = xcb_get_image_data_length(reply) >= 3 && px[0] == kPanelGrey &&
                     px[1] == kPanelGrey && px[2] == kPanelGrey;
  free(reply);
  return shown;
}

// One start; returns the time to the first frame in ms, or a negative value on failure.
double StartOnce(xcb_connection_t* c, xcb_window_t root, const char* binary) {
  if (PanelShown(c, root)) {
    std::fprintf(stderr, "startup_probe: the screen already shows the panel colour\n");
    return -1;
  }
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  char* args[] = {const_cast<char*>(binary), nullptr};
  pid_t pid;
  const double t0 = NowMs();
  const int err = posix_spawn(&pid, binary, &files, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&files);
  if (err != 0) {
    std::fprintf(stderr, "startup_probe: cannot start %s\n", binary);
    return -1;
  }
  double shownAt = -1;
  // A read every millisecond: fine enough for the figure, light on the server.
  const timespec pause{0, 1'000'000};
  while (NowMs() - t0 < 10'000) {
    if (PanelShown(c, root)) {
      shownAt = NowMs() - t0;
      break;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      std::fprintf(stderr, "startup_probe: %s ended before showing a frame\n", binary);
      return -1;
    }
    nanosleep(&pause, nullptr);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  // The server repaints the root where the window was; wait until the panel is gone.
  for (int i = 0; i < 1000 && PanelShown(c, root); ++i) nanosleep(&pause, nullptr);
  return shownAt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: startup_probe path/to/tekervo [runs]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "startup_probe: cannot open the display\n");
    return 1;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;

  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const double t = StartOnce(c, root, argv[1]);
    if (t < 0) return 1;
    ms.push_back(t);
  }
  std::fprintf(stderr, "startup_probe: runs (ms):");
  for (double t : ms) std::fprintf(stderr, " %.1f", t);
  std::fprintf(stderr, "\n");
  std::sort(ms.begin(), ms.end());
  std::printf("startup_ms: %.1f ms\n", ms[ms.size() / 2]);
  xcb_disconnect(c);
  return 0;
}
