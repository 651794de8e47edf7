// The game's one window, Form1: the field, the score column and the menu panel. It is the
// game's host: controls, timers, frames and the rules box, and it feeds keys and clicks to the
// game.
#pragma once

#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "controls.h"
#include "game.h"
#include "shown.h"

class QGroupBox;
class QLabel;
class QMessageBox;
class QPushButton;
class QTimer;

namespace tekervo {

class RoomView;
class FormView;
class GameEndBox;
class OnlineRoom;
class Pads;
struct RoomAddress;

// Settings read when the application connects to the display: call before QApplication exists.
void PrepareDisplay();

// Application name, style, fonts and icon, before the window is made.
void SetUpApplication();

class TForm1 : public QWidget, public ShownHost {
 public:
  // The window covers the primary screen; a size given here stands in for the screen (tests).
  explicit TForm1(QSize screenSize = QSize());
  ~TForm1() override;
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // Lets tests run the countdown without its real pauses: its steps follow one another at once,
  // and `step` is called at each, where the countdown waited, with the pause it stands for.
  void SetWait(std::function<void(int)> step);

  // Whether the rules box is modal to the window system (everywhere but on Wayland, see
  // ShowRules); tests choose.
  void SetRulesBoxModal(bool modal) { rulesBoxModal_ = modal; }

  // Online: the window shows a room's game and sends it this computer's keys and buttons; its
  // own game waits in the menu. When the room ends the window says why and its own game is
  // back, or, when the player left the room, the window closes.
  void JoinRoom(const RoomAddress& address);
  bool InRoom() const { return room_ != nullptr; }
  // What the window's controls show: its own game's, or a room's once caught up with.
  RoomView& view();
  const Shown& OnScreen() const;
  // While a round is played the game grabs the keyboard and the pointer (X11); pads hear of it.
  void TakeInput(bool on);
  // The one way in for a game key, from the keyboard or a pad: to the room the window shows,
  // else to its own game. While the rules box is open, Space and Esc close it and no key acts.
  void GameKey(int vk, bool down);
  // A frame of the game shown (the window's own or a room's): a crash rumbles the player's pad.
  void FrameShown(const Game& shown);
  // The gamepads; null when TEKERVO_PADS=0.
  Pads* pads() { return pads_.get(); }
  const Bitmap32& Skull() const { return skull_; }

  // The designed controls.
  PaintBox* PaintBox2 = nullptr;
  Label* NewRaceLabel = nullptr;
  Panel* Panel1 = nullptr;
  Panel* Panel2 = nullptr;
  QLabel* Image2 = nullptr;
  QGroupBox* GroupBox2 = nullptr;
  Label* Label12 = nullptr;
  std::array<Label*, kPlayers + 1> KeyRowLabels{};  // Label1 to Label7
  QGroupBox* GroupMod = nullptr;
  std::array<Label*, 5> LabelMods{};  // LabelMod1 to LabelMod4
  Label* Label9 = nullptr;
  Label* Label13 = nullptr;
  Label* Label15 = nullptr;
  Label* Label8 = nullptr;
  Label* Label10 = nullptr;
  Label* Label11 = nullptr;
  Label* StatusLabel = nullptr;       // online only
  Label* InviteLabel = nullptr;       // online only
  QPushButton* InviteCopy = nullptr;  // online only
  QLabel* InviteQr = nullptr;         // online only
  QLabel* InviteQrCaption = nullptr;  // online only
  QLabel* InviteLoopback = nullptr;   // online only: instead of a code no phone could open
  QImage ImageList1;                  // image 0: the skull of the death marks

  // Made at start-up, released on close.
  std::array<Label*, kPlayers + 1> ScoreLabels{};
  std::array<Label*, kPlayers + 1> ActiveLabels{};

  Game game{*this};

  // Host
  HostTimer* CreateTimer(int intervalMs, std::function<void()> onTick) override;
  void DestroyTimer(HostTimer* timer) override;
  void Present(const std::vector<Rect>& changed) override;
  void ShowRules() override;
  void CloseWindow() override;
  bool Closing() const override { return closing_; }
  uint32_t ClockSeed() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  friend class FormView;

  void CreateControls(QSize client);
  void FormCreate();
  void FormShow();
  void FormClose();
  bool Owns(const QObject* object) const;
  void RoomEnded();
  void ShowOwnGame();
  // The one line under the menu that says what the connection does; empty hides it.
  void ShowStatus(const std::string& line);
  // The room's link in that place, and its QR code beside the menu while the menu is up; empty
  // hides both.
  void ShowInvite(const std::string& link, size_t peers);
  void RaiseGameEnd();
  // The rules box without waiting for it; `onClosed` when the player closes it. A modal one
  // takes the keyboard and the mouse from every other window.
  void OpenRulesBox(std::function<void()> onClosed, bool modal = false);
  // A room's: the player's close goes to the room.
  void OpenRoomRulesBox();
  void CloseRulesBox();
  void CreateInviteControls();
  void PlaceInviteQr();
  // Instead of the QR code: why phones cannot open the link, and how to start the server.
  bool PlaceLoopbackNote(bool shown, int left, int room);
  void CopyInvite();
  void ShowPointer(bool on);
  void ToGame(std::function<void()> input);
  void CountdownStepped();

  std::function<void(int)> countdownStep_;
  std::vector<std::function<void()>> held_;  // input that waits for the countdown's next step
  bool closing_ = false;
  bool pointerHidden_ = false;
  bool inputTaken_ = false;  // the keyboard and pointer grabbed for it
  bool rulesBoxModal_ = true;
  // The open rules box: pads close it; when not modal the window blocks its own input.
  QMessageBox* rulesBox_ = nullptr;
  Bitmap32 skull_;
  std::unique_ptr<FormView> view_;
  OnlineRoom* room_ = nullptr;
  bool playing_ = false;  // a round of the shown game runs
  std::unique_ptr<Pads> pads_;
  GameEndBox* gameEnd_ = nullptr;  // a room's game's end, over everything
  std::string inviteLink_;         // the link the QR code carries
  QTimer* copiedTimer_ = nullptr;  // puts the copy button's caption back
  bool pointerShown_ = false;      // over the copy button, which must be found
};

}  // namespace tekervo
