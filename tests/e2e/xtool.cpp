// What the end-to-end scripts need of X that xdotool and ImageMagick lack: closing a window as a
// window manager's close button does (there is no window manager), and reading one pixel of a
// huge screen without grabbing all of it.
//   xtool close WINDOW-ID   sends WM_DELETE_WINDOW
//   xtool pixel X Y         prints the root window's colour there as #RRGGBB
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

}  // namespace

int main(int argc, char** argv) {
  const bool close = argc == 3 && std::strcmp(argv[1], "close") == 0;
  const bool pixel = argc == 4 && std::strcmp(argv[1], "pixel") == 0;
  if (!close && !pixel) {
    std::fprintf(stderr, "usage: xtool close WINDOW-ID | xtool pixel X Y\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "xtool: cannot open the display\n");
    return 1;
  }
  const int status = close ? Close(display, Window(std::strtoul(argv[2], nullptr, 0)))
                           : Pixel(display, std::atoi(argv[2]), std::atoi(argv[3]));
  XCloseDisplay(display);
  return status;
}
