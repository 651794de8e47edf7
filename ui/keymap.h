// Key events to the Windows virtual-key codes the game binds its keys to. A key is named by what
// it means on the active layout with no modifier held, so Shift, Ctrl, Alt and AltGr change
// nothing; keypad keys keep their own codes. Unknown keys are 0.
#pragma once

#include <xkbcommon/xkbcommon.h>

#include <Qt>
#include <QtGlobal>

class QKeyEvent;

namespace tekervo {

// The code a keysym names; 0 for keys the game has no code for.
int VirtualKeyOfSym(xkb_keysym_t sym);

// What each key of a keymap means. The first level decides; a key whose first level names
// nothing but whose second is a digit is that digit (the French digit row, as on Windows).
// Keypad keys follow Num Lock alone.
class KeyMeanings {
 public:
  KeyMeanings() = default;
  explicit KeyMeanings(xkb_keymap* keymap);  // takes its own reference
  ~KeyMeanings();
  KeyMeanings(const KeyMeanings&) = delete;
  KeyMeanings& operator=(const KeyMeanings&) = delete;

  void Reset(xkb_keymap* keymap);
  bool Valid() const { return keymap_ != nullptr; }
  // keycode: the xkb keycode (X11's, or evdev's plus 8); layout: the active group.
  int VirtualKey(quint32 keycode, quint32 layout, bool numLock) const;

 private:
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
  xkb_mod_mask_t numLockMask_ = 0;
};

// Without a keymap of the display (Qt's offscreen platform): from Qt's key.
int VirtualKey(int qtKey, Qt::KeyboardModifiers modifiers, quint32 nativeScanCode);

// Starts following the display's real keymap (the X server's or the Wayland compositor's);
// call once the application exists. Without one, keys are mapped from Qt's key.
void FollowDisplayKeymap();
int VirtualKey(const QKeyEvent& event);

}  // namespace tekervo
