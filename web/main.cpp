// The page's program: one message loop for as long as the page is open. The title screen's
// start makes a game the size of the screen, or a room with friends; Esc in the menu ends it and
// shows the title again.
#include <emscripten.h>

#include <memory>

#include "host.h"
#include "online.h"

namespace {

// clang-format off
// The skull picture, decoded by the page: 50 x 48 pixels, R G B A.
EM_ASYNC_JS(void, js_ready, (void* skull), { await Tekervo.ready(HEAPU8, skull); });
EM_JS(void, js_ended, (const char* text), { Tekervo.gameEnded(UTF8ToString(text)); });
// clang-format on

}  // namespace

int main() {
  using namespace tekervo;
  Bitmap32 skull(50, 48);
  js_ready(skull.Pixels.data());
  for (uint32_t& p : skull.Pixels)  // R G B A bytes to 0xffRRGGBB
    p = 0xff000000u | ((p & 0xffu) << 16) | (p & 0xff00u) | ((p >> 16) & 0xffu);

  std::unique_ptr<WebHost> host;
  std::unique_ptr<OnlinePage> online;
  bool playing = false;  // a round of the shown game runs
  for (;;) {
    const bool now =
        ShownGame && !ShownGame->Released && ShownGame->Timer1 && ShownGame->Timer1->Enabled();
    if (now != playing) {
      playing = now;
      page::Playing(now);
    }
    const int message = page::WaitMessage();
    const int kind = message & 15;
    if (kind == kStart || kind == kStartRoom) {
      if (host || online) continue;
      if (kind == kStart)
        host = std::make_unique<WebHost>(page::StartWidth(), page::StartHeight(), skull);
      else
        online = std::make_unique<OnlinePage>(skull, (message >> 4) == 1);
      continue;
    }
    if (online) {
      online->Dispatch(message);
      if (online->Ended()) {
        const std::string text = online->EndText();
        online.reset();
        js_ended(text.c_str());
      }
      continue;
    }
    if (!host) continue;
    host->Dispatch(message);
    host->CollectTimers();
    if (host->Closing()) {
      host.reset();
      js_ended("");
    }
  }
}
