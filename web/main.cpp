// The page's program: one message loop for as long as the page is open. The title screen's
// start makes a game the size of the screen; Esc in the menu ends it and shows the title again.
#include <emscripten.h>

#include <memory>

#include "host.h"

namespace {

// clang-format off
// The skull picture, decoded by the page: 50 x 48 pixels, R G B A.
EM_ASYNC_JS(void, js_ready, (void* skull), { await Tekervo.ready(HEAPU8, skull); });
EM_JS(int, js_start_width, (), { return Tekervo.startWidth(); });
EM_JS(int, js_start_height, (), { return Tekervo.startHeight(); });
EM_JS(void, js_ended, (), { Tekervo.gameEnded(); });
// clang-format on

}  // namespace

int main() {
  using namespace tekervo;
  Bitmap32 skull(50, 48);
  js_ready(skull.Pixels.data());
  for (uint32_t& p : skull.Pixels)  // R G B A bytes to 0xffRRGGBB
    p = 0xff000000u | ((p & 0xffu) << 16) | (p & 0xff00u) | ((p >> 16) & 0xffu);

  std::unique_ptr<WebHost> host;
  for (;;) {
    const int message = WaitMessage();
    if ((message & 15) == kStart) {
      if (!host) host = std::make_unique<WebHost>(js_start_width(), js_start_height(), skull);
      continue;
    }
    if (!host) continue;
    host->Dispatch(message);
    host->CollectTimers();
    if (host->Closing()) {
      host.reset();
      js_ended();
    }
  }
}
