// The page's side of every call, as JavaScript compiled into the game.
#include "page_calls.h"

#include <emscripten.h>

#include <array>

namespace tekervo {

namespace {

// clang-format off
EM_ASYNC_JS(int, js_wait_message, (), { return await Tekervo.nextMessage(); });
// Answers 0 for an empty queue, which is how WaitMessage reads it.
EM_JS(int, js_poll_message, (), { return Tekervo.pollMessage(); });
EM_JS(void, js_timer, (int id, int ms, int on), { Tekervo.setTimer(id, ms, on); });
EM_JS(void, js_put, (const void* pixels, int x, int y, int w, int h), {
  Tekervo.putPixels(HEAPU8, pixels, x, y, w, h);
});
EM_JS(void, js_show, (const char* control, int on), {
  Tekervo.show(UTF8ToString(control), on);
});
EM_JS(void, js_score, (int player, int score), { Tekervo.showScore(player, score); });
EM_JS(void, js_computer, (int player, int level), { Tekervo.showComputer(player, level); });
EM_JS(void, js_colour, (int player, int rgb), { Tekervo.setPlayerColour(player, rgb); });
EM_JS(void, js_mode, (int mode), { Tekervo.selectMode(mode); });
EM_JS(void, js_rules, (const char* text), { Tekervo.openRules(UTF8ToString(text)); });
EM_JS(void, js_close_rules, (), { Tekervo.dismissRules(); });
EM_JS(double, js_seed, (), { return Tekervo.seed(); });
EM_JS(int, js_option, (const char* name), { return Tekervo.option(UTF8ToString(name)); });
EM_JS(void, js_tick_timed, (double start, double end), { Tekervo.tickTimed(start, end); });
EM_JS(void, js_check_frame, (const void* pixels, int w, int h), {
  Tekervo.checkFrame(HEAPU8, pixels, w, h);
});
EM_JS(int, js_start_width, (), { return Tekervo.startWidth(); });
EM_JS(int, js_start_height, (), { return Tekervo.startHeight(); });
EM_JS(void, js_status, (const char* line), { Tekervo.showStatus(UTF8ToString(line)); });
EM_JS(void, js_invite, (const char* link, int peers), {
  Tekervo.showInvite(UTF8ToString(link), peers);
});
EM_JS(void, js_room_field, (int w, int h), { Tekervo.showRoomField(w, h); });
// The size counts the closing zero byte, so the text never runs past the buffer.
EM_JS(void, js_room_code, (char* to, int size), { stringToUTF8(Tekervo.roomCode(), to, size); });
EM_JS(void, js_address, (char* to, int size), { stringToUTF8(Tekervo.address(), to, size); });
EM_JS(void, js_room_made, (const char* code), { Tekervo.roomMade(UTF8ToString(code)); });
EM_JS(void, js_connect, (), { Tekervo.connect(); });
EM_JS(void, js_reconnect, (), { Tekervo.reconnect(); });
EM_JS(void, js_disconnect, (), { Tekervo.disconnect(); });
EM_JS(void, js_keep_seat, (const char* code, double peer, const char* hex), {
  Tekervo.keepSeat(UTF8ToString(code), peer, UTF8ToString(hex));
});
EM_JS(int, js_seat_kept, (const char* code), { return Tekervo.seatKept(UTF8ToString(code)); });
EM_JS(void, js_send, (const void* bytes, int size), { Tekervo.send(HEAPU8, bytes, size); });
EM_JS(int, js_data_size, (), { return Tekervo.dataSize(); });
EM_JS(void, js_take_data, (void* to), { Tekervo.takeData(HEAPU8, to); });
EM_JS(void, js_wake_at, (double ms), { Tekervo.wakeAt(ms); });
EM_JS(void, js_crashed, (int player), { Tekervo.crashed(player); });
EM_JS(void, js_playing, (int on), { Tekervo.playingRound(on); });
EM_JS(void, js_game_over, (), { Tekervo.gameOver(); });
// Exactly seven owners are read, so the pointer must reach that many. Array.from copies them out
// of the heap, and the page's list does not change with later writes there. The >>> 0 undoes the
// trip through a signed int: 0xffffffff arrives as -1 and becomes 4294967295 again.
EM_JS(void, js_owners, (const uint32_t* owners, int self, int refused, int answered), {
  Tekervo.showOwners(Array.from(new Uint32Array(HEAPU8.buffer, owners, 7)), self >>> 0, refused,
      answered >>> 0);
});
EM_JS(void, js_moving, (int player, int on), { Tekervo.moving(player, on); });
EM_JS(int, js_controller, (), { return Tekervo.controller(); });
EM_JS(void, js_frame, (double time, const char* digest), {
  Tekervo.recordFrame(time, UTF8ToString(digest));
});
// clang-format on

// A text the page writes into a buffer of ours; a longer one is cut short.
template <void (*Read)(char*, int)>
std::string PageText() {
  // Room for 2047 bytes of text and the closing zero.
  char buffer[2048] = {};
  Read(buffer, sizeof buffer);
  return buffer;
}

// 0xffRRGGBB to the canvas' byte order, R G B A.
void ToCanvasOrder(Bitmap32& b) {
  // Red and blue change places and green stays: 0xff112233 becomes 0xff332211, which lies in
  // little-endian memory as 11 22 33 ff. Alpha is set to opaque whatever it was. A second pass
  // would swap the colours back, so each composed picture goes through once.
  for (uint32_t& p : b.Pixels)
    p = 0xff000000u | (p & 0xff00u) | ((p >> 16) & 0xffu) | ((p & 0xffu) << 16);
}

}  // namespace

namespace page {

int WaitMessage() {
  // Only an empty queue is worth unwinding the stack for.
  const int waiting = js_poll_message();
  // Zero means no message, so a real message must never be 0: it would be taken for an empty
  // queue. While js_wait_message is awaited, the browser goes on running the page's own handlers.
  return waiting ? waiting : js_wait_message();
}

int PollMessage() {
  return js_poll_message();
}

void SetTimer(int id, int intervalMs, bool on) {
  js_timer(id, intervalMs, on);
}

void Show(const std::string& control, bool on) {
  js_show(control.c_str(), on);
}

void ShowScore(int player, int score) {
  js_score(player, score);
}

void ShowComputer(int player, int level) {
  js_computer(player, level);
}

void SetPlayerColour(int player, uint32_t rgb) {
  js_colour(player, int(rgb));
}

void SelectMode(int mode) {
  js_mode(mode);
}

void OpenRules(const char* text) {
  js_rules(text);
}

void CloseRules() {
  js_close_rules();
}

uint32_t Seed() {
  // Going through 64 bits keeps the low 32 of a large seed: 4294967301 gives 5. A double too big
  // for uint32_t has no defined direct conversion; the page's number must still be at least 0 and
  // below 2 to the 64th.
  return uint32_t(uint64_t(js_seed()));
}

bool Option(const char* name) {
  return js_option(name) != 0;
}

double Now() {
  // Milliseconds with a fraction. The times given to WakeAt are on this same clock.
  return emscripten_get_now();
}

void TickTimed(double start, double end) {
  js_tick_timed(start, end);
}

void PutFrame(const Game& game, const std::vector<Rect>& changed) {
  static Bitmap32 scratch;  // one changed place on its way to the canvas
  for (const Rect& r : changed) {
    // Right and Bottom lie just outside the place: Left 10 and Right 14 make a width of 4. Empty
    // or inverted places are skipped below, before their size could turn into a huge allocation.
    const int w = r.Right - r.Left, h = r.Bottom - r.Top;
    if (w <= 0 || h <= 0) continue;
    scratch.Width = w;  // reuses the memory of earlier places
    scratch.Height = h;
    // Resizing does not clear: pixels of an earlier place, already in canvas order, remain until
    // ComposeFrame writes over them, so it has to cover the whole place.
    scratch.Pixels.resize(size_t(w) * h);
    ComposeFrame(game, r, scratch, 0, 0);
    ToCanvasOrder(scratch);
    // The page must take the pixels during this call, because the next place overwrites the same
    // memory.
    js_put(scratch.Pixels.data(), r.Left, r.Top, w, h);
  }
}

// Composes the whole field afresh, without regard to the changed places, so a place that PutFrame
// was never told of can show up as a difference. It allocates a full picture on each call.
void CheckFrame(const Game& game) {
  Bitmap32 full(game.FieldBitmap.Width, game.FieldBitmap.Height);
  ComposeFrame(game, full.Bounds(), full, 0, 0);
  ToCanvasOrder(full);
  js_check_frame(full.Pixels.data(), full.Width, full.Height);
}

void FrameShown(const Game& game) {
  // Zero means nothing told yet, and as it equals neither 1 nor -1 the first call reports every
  // player. The array outlives a game, so a new one reports only what differs from the last.
  static std::array<int, kPlayers + 1> told{};  // what the page last heard: 1 moves, -1 not
  for (int i = 1; i <= kPlayers; ++i) {
    // One exact value of the counter marks the crash, so this has to be called once for each
    // frame: a skipped frame could miss it and a repeated one tell it twice.
    if (game.Players[i].MarkFrames == kMarkFrames - 1) js_crashed(i);
    const int moving = game.Players[i].InRound ? 1 : -1;
    if (told[i] != moving) {
      told[i] = moving;
      js_moving(i, moving > 0);
    }
  }
}

bool Controller() {
  return js_controller() != 0;
}

void Playing(bool on) {
  js_playing(on);
}

void GameOver() {
  js_game_over();
}

void ShowOwners(const uint32_t* owners, uint32_t self, int refused, uint32_t answered) {
  js_owners(owners, int(self), refused, int(answered));
}

int StartWidth() {
  return js_start_width();
}

int StartHeight() {
  return js_start_height();
}

void ShowStatus(const std::string& line) {
  js_status(line.c_str());
}

void ShowInvite(const std::string& link, size_t peers) {
  js_invite(link.c_str(), int(peers));
}

void ShowRoomField(int width, int height) {
  js_room_field(width, height);
}

std::string RoomCode() {
  return PageText<js_room_code>();
}

std::string Address() {
  return PageText<js_address>();
}

void RoomMade(const std::string& code) {
  js_room_made(code.c_str());
}

void Connect() {
  js_connect();
}

void Reconnect() {
  js_reconnect();
}

void Disconnect() {
  js_disconnect();
}

void KeepSeat(const std::string& code, uint32_t peer, const std::string& hex) {
  // As a double the peer keeps its value over the whole unsigned range; as an int, 3000000000
  // would reach the page negative.
  js_keep_seat(code.c_str(), double(peer), hex.c_str());
}

bool SeatKept(const std::string& code) {
  return js_seat_kept(code.c_str()) != 0;
}

void Send(const uint8_t* bytes, size_t size) {
  js_send(bytes, int(size));
}

std::vector<uint8_t> TakeData() {
  // A negative size counts as nothing, since cast to size_t it would ask for an enormous vector.
  // Neither of the two calls suspends, so no other message can slip in between asking the size and
  // copying the bytes.
  std::vector<uint8_t> data(size_t(std::max(0, js_data_size())));
  if (!data.empty()) js_take_data(data.data());
  return data;
}

// Takes a moment on Now's clock, not a delay: a wake-up in 10 ms is Now() + 10.
void WakeAt(double ms) {
  js_wake_at(ms);
}

void RecordFrame(uint64_t time, uint64_t digest) {
  char hex[17];
  static const char kHex[] = "0123456789abcdef";
  // The highest digit comes first: the shift runs from 60 down to 0, so 0xab gives fourteen zeros
  // and then ab. Text keeps all 64 bits, while the time goes as a double, exact up to 2 to the
  // 53rd.
  for (int i = 0; i < 16; ++i) hex[i] = kHex[(digest >> (60 - 4 * i)) & 15];
  hex[16] = 0;
  js_frame(double(time), hex);
}

}  // namespace page
}  // namespace tekervo
