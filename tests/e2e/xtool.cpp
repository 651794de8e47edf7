// What the end-to-end scripts need of X that xdotool and ImageMagick lack: closing a window as a
// window manager's close button does (there is no window manager), and reading one pixel of a
// huge screen without grabbing all of it.
//   xtool close WINDOW-ID   sends WM_DELETE_WINDOW
//   xtool pixel X Y         prints the root window's colour there as #RRGGBB
//   xtool count #RRGGBB X Y W H   prints how many pixels of that colour the region holds
//   xtool span #RRGGBB X Y W H    prints the diagonal of the box round them (0 for none)
//   xtool grabbed           prints yes while another client holds the keyboard, else no
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int Close(Display* display, Window window) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &e);
  XSync(display, False);
  return 0;
}

int Pixel(Display* display, int x, int y) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) {
    std::fprintf(stderr, "xtool: cannot read the pixel at %d,%d\n", x, y);
    return 1;
  }
  XColor colour{};
  colour.pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  XQueryColor(display, DefaultColormap(display, DefaultScreen(display)), &colour);
  std::printf("#%02X%02X%02X\n", colour.red >> 8, colour.green >> 8, colour.blue >> 8);
  return 0;
}

// One read of a region: far quicker than a screenshot written and read back as a file.
int ReadRegion(Display* display, bool span, unsigned long rgb, int x, int y, int w, int h) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, unsigned(w), unsigned(h),
                            AllPlanes, ZPixmap);
  if (!image || image->red_mask != 0xff0000 || image->green_mask != 0xff00 ||
      image->blue_mask != 0xff) {
    std::fprintf(stderr, "xtool: cannot read %dx%d+%d+%d as 24-bit colour\n", w, h, x, y);
    if (image) XDestroyImage(image);
    return 1;
  }
  long n = 0;
  int left = w, top = h, right = -1, bottom = -1;
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i)
      if ((XGetPixel(image, i, j) & 0xffffff) == rgb) {
        ++n;
        left = std::min(left, i), right = std::max(right, i);
        top = std::min(top, j), bottom = std::max(bottom, j);
      }
  XDestroyImage(image);
  if (!span)
    std::printf("%ld\n", n);
  else
    std::printf("%d\n", n ? int(std::hypot(right - left + 1, bottom - top + 1)) : 0);
  return 0;
}

// The game holds the keyboard exactly while a round runs: the one sign of it that X shows any
// client. Our own grab then fails; one that succeeds is let go at once.
int Grabbed(Display* display) {
  const int got = XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync,
                                GrabModeAsync, CurrentTime);
  if (got == GrabSuccess) XUngrabKeyboard(display, CurrentTime);
  XSync(display, False);
  std::puts(got == AlreadyGrabbed || got == GrabFrozen ? "yes" : "no");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool close = argc == 3 && std::strcmp(argv[1], "close") == 0;
  const bool grabbed = argc == 2 && std::strcmp(argv[1], "grabbed") == 0;
  const bool pixel = argc == 4 && std::strcmp(argv[1], "pixel") == 0;
  const bool region = argc == 7 && argv[2][0] == '#' &&
                      (std::strcmp(argv[1], "count") == 0 || std::strcmp(argv[1], "span") == 0);
  if (!close && !grabbed && !pixel && !region) {
    std::fprintf(stderr,
                 "usage: xtool close WINDOW-ID | xtool grabbed | xtool pixel X Y | "
                 "xtool count|span #RRGGBB X Y W H\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "xtool: cannot open the display\n");
    return 1;
  }
  int status;
  if (close)
    status = Close(display, Window(std::strtoul(argv[2], nullptr, 0)));
  else if (grabbed)
    status = Grabbed(display);
  else if (pixel)
    status = Pixel(display, std::atoi(argv[2]), std::atoi(argv[3]));
  else
    status =
        ReadRegion(display, argv[1][0] == 's', std::strtoul(argv[2] + 1, nullptr, 16),
                   std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
  XCloseDisplay(display);
  return status;
}
