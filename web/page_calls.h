// What the game's C++ asks of the page (its script in web/page/, reached as `Tekervo`): its
// message queue, timers, the canvas, the controls, the rules box and, online, the connection to
// the room server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "game.h"

namespace tekervo {

// What the page posts, packed in one int: the kind in the low 4 bits, its argument above.
// make_page.js gives the page's script these as Kind.KEY_DOWN and so on: one `kName = number,`
// a line.
enum MessageKind : int {
  kNoMessage = 0,
  kKeyDown = 1,
  kKeyUp = 2,
  kMouseDown = 3,
  kMouseUp = 4,
  kTimerTick = 5,
  kStart = 6,        // the title screen was left: make a game of the page's size
  kRulesClosed = 7,  // the rules box's OK
  kDeactivate = 8,   // the page lost the keyboard: no key release will come
  kStartRoom = 9,    // a room with friends: argument 1 makes one, 2 joins the address's
  kNetOpen = 10,     // the connection to the room server opened
  kNetData = 11,     // a message from the server waits (TakeData)
  kNetClosed = 12,   // the connection ended
  kWake = 13,        // 0: the time asked for with WakeAt came; kWoke: the page came back from
                     // frozen or hidden, its connection not open
  kAddress = 14,     // the server said how friends reach it: Address() has it now
  kRow = 15,         // a phone's row: its number (1 to 7), what of it above (kRowClaim ...)
};
constexpr int kWoke = 1;
// What a kRow message does, in the 3 bits above its row's 3; a control's press or release has
// the control (0 first, 1 second, 2 fire) in the bits above these. phone.js sends them so.
constexpr int kRowClaim = 0, kRowRelease = 1, kRowUp = 2, kRowDown = 3, kRowBack = 4;

namespace page {

// Blocks (through Asyncify: the browser goes on meanwhile) until the page posts a message.
int WaitMessage();
// The next waiting message, or kNoMessage.
int PollMessage();

void SetTimer(int id, int intervalMs, bool on);
void Show(const std::string& control, bool on);
void ShowScore(int player, int score);
// The row's "Aktív" reads "Gép 1" and so on while the computer plays it at that level.
void ShowComputer(int player, int level);
void SetPlayerColour(int player, uint32_t rgb);
void SelectMode(int mode);
void OpenRules(const char* text);
void CloseRules();
uint32_t Seed();
bool Option(const char* name);
double Now();
void TickTimed(double start, double end);
// The frame's changed places from the game, composed onto the canvas.
void PutFrame(const Game& game, const std::vector<Rect>& changed);
// Test pages: the whole field composed again, for the page to compare with the canvas.
void CheckFrame(const Game& game);
// A frame of the shown game is on the canvas: a crash (its death mark's first frame) rumbles the
// pad or phone of the player who crashed, and a phone learns whether its player still moves.
void FrameShown(const Game& game);
// This page is a phone held as one player's controller: it plays the room's game but draws none
// of it.
bool Controller();
// A round of the shown game began or stopped: a pad's held turn then acts, as a held key's
// repeats do.
void Playing(bool on);
// A room's game ended: the page shows its final scores and the winner.
void GameOver();
// The rows' owners by the room's log (peers; 0 nobody), for rows 1 to 7; this page's own peer;
// the row it last claimed in vain (0 none); how many of its claims and releases were played.
void ShowOwners(const uint32_t* owners, uint32_t self, int refused, uint32_t answered);
int StartWidth();
int StartHeight();

// Online.
void ShowStatus(const std::string& line);
// The room's link, its copy and share buttons and its QR code; empty hides them.
void ShowInvite(const std::string& link, size_t peers);
// The canvas takes the room's field size and is scaled to fit the field's place on this screen.
void ShowRoomField(int width, int height);
std::string RoomCode();
// The room's address without the code, as friends reach it once the server has said so.
std::string Address();
void RoomMade(const std::string& code);
void Connect();
// A new connection to the same address; nothing of the old one is heard of any more.
void Reconnect();
void Disconnect();
// The room's new ticket for this peer, into the browser's seat cookie (hex: 16 digits).
void KeepSeat(const std::string& code, uint32_t peer, const std::string& hex);
// Whether this browser kept a seat in the room that may still be away.
bool SeatKept(const std::string& code);
void Send(const uint8_t* bytes, size_t size);
// The waiting server message.
std::vector<uint8_t> TakeData();
void WakeAt(double ms);
void RecordFrame(uint64_t time, uint64_t digest);

}  // namespace page
}  // namespace tekervo
