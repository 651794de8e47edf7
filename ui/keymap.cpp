// Keysyms and Qt key events to Windows virtual-key codes.
#include "keymap.h"

#include <xkbcommon/xkbcommon-keysyms.h>

#include <QKeyEvent>

namespace tekervo {

// Keysyms and Qt keys reach the same set of codes by two routes, and 0 means no match on both.
// With a keymap, KeyMeanings finds the keysym a key gives on its lowest level and has
// VirtualKeyOfSym translate it. Without one, the free VirtualKey works from Qt's key, the keypad
// flag and the scan code. Each route has its own table, so a code added to one belongs in the
// other as well.
int VirtualKeyOfSym(xkb_keysym_t sym) {
  if (sym >= XKB_KEY_a && sym <= XKB_KEY_z) return int('A' + (sym - XKB_KEY_a));
  if (sym >= XKB_KEY_A && sym <= XKB_KEY_Z) return int('A' + (sym - XKB_KEY_A));
  if (sym >= XKB_KEY_0 && sym <= XKB_KEY_9) return int('0' + (sym - XKB_KEY_0));
  // Keypad digits start at 96, so KP_7 gives 103 while the 7 of the digit row gives 55.
  if (sym >= XKB_KEY_KP_0 && sym <= XKB_KEY_KP_9) return int(96 + (sym - XKB_KEY_KP_0));
  if (sym >= XKB_KEY_F1 && sym <= XKB_KEY_F24) return int(112 + (sym - XKB_KEY_F1));
  switch (sym) {
    case XKB_KEY_Control_L:
    case XKB_KEY_Control_R:
      return 17;
    case XKB_KEY_Alt_L:
    case XKB_KEY_Alt_R:
    case XKB_KEY_ISO_Level3_Shift:  // AltGr: the right Alt of most layouts
      return 18;
    case XKB_KEY_Escape:
      return 27;
    case XKB_KEY_space:
      return 32;
    case XKB_KEY_Left:
    case XKB_KEY_KP_Left:
      return 37;
    case XKB_KEY_Up:
    case XKB_KEY_KP_Up:
      return 38;
    case XKB_KEY_Right:
    case XKB_KEY_KP_Right:
      return 39;
    case XKB_KEY_Down:
    case XKB_KEY_KP_Down:
      return 40;
    case XKB_KEY_KP_Multiply:
      return 106;
    case XKB_KEY_KP_Subtract:
      return 109;
    case XKB_KEY_KP_Divide:
      return 111;
    case XKB_KEY_comma:
      return 188;
    default:
      return 0;
  }
}

namespace {

// The range holds the keypad's digits as well as its navigation keysyms, so a key is recognised
// whether its first level is KP_7 or KP_Home.
bool IsKeypad(xkb_keysym_t sym) {
  return sym >= XKB_KEY_KP_Space && sym <= XKB_KEY_KP_Equal;
}

// A level with no keysym or with several counts as NoSymbol, which VirtualKeyOfSym turns into 0.
xkb_keysym_t SymAtLevel(xkb_keymap* keymap, xkb_keycode_t key, xkb_layout_index_t layout,
                        xkb_level_index_t level) {
  const xkb_keysym_t* syms = nullptr;
  const int n = xkb_keymap_key_get_syms_by_level(keymap, key, layout, level, &syms);
  return n == 1 ? syms[0] : XKB_KEY_NoSymbol;
}

}  // namespace

KeyMeanings::KeyMeanings(xkb_keymap* keymap) {
  Reset(keymap);
}

KeyMeanings::~KeyMeanings() {
  Reset(nullptr);
}

// The old references go before the new one is taken, so the caller must hold its own for the
// length of the call. Null leaves the object empty, and lookups then return 0.
void KeyMeanings::Reset(xkb_keymap* keymap) {
  if (state_) xkb_state_unref(state_);
  if (keymap_) xkb_keymap_unref(keymap_);
  state_ = nullptr;
  keymap_ = keymap ? xkb_keymap_ref(keymap) : nullptr;
  numLockMask_ = 0;
  if (!keymap_) return;
  state_ = xkb_state_new(keymap_);
  for (const char* name : {XKB_MOD_NAME_NUM, "NumLock"}) {
    const xkb_mod_index_t i = xkb_keymap_mod_get_index(keymap_, name);
    // A name the keymap lacks adds no bit. The mask has 32 bits, so a larger index could not be
    // shifted into it; index 4 gives 0x10.
    if (i != XKB_MOD_INVALID && i < 32) numLockMask_ |= 1u << i;
  }
}

int KeyMeanings::VirtualKey(quint32 keycode, quint32 layout, bool numLock) const {
  if (!state_ || !xkb_keycode_is_legal_ext(keycode)) return 0;
  // A state with only the layout (and Num Lock) set says which of the key's layouts applies:
  // a key with fewer layouts than the keymap folds the group as its type says.
  xkb_state_update_mask(state_, 0, 0, 0, 0, 0, layout);
  xkb_layout_index_t keyLayout = xkb_state_key_get_layout(state_, keycode);
  if (keyLayout == XKB_LAYOUT_INVALID) return 0;
  const xkb_keysym_t first = SymAtLevel(keymap_, keycode, keyLayout, 0);
  if (IsKeypad(first)) {
    // Num Lock is set as a locked modifier, so the key's own type picks the level: typically KP_4
    // (100) with it, KP_Left (37) without. The next lookup's first update clears it again.
    xkb_state_update_mask(state_, 0, 0, numLock ? numLockMask_ : 0, 0, 0, layout);
    return VirtualKeyOfSym(xkb_state_key_get_one_sym(state_, keycode));
  }
  if (const int vk = VirtualKeyOfSym(first)) return vk;
  const xkb_keysym_t second = SymAtLevel(keymap_, keycode, keyLayout, 1);
  // A key with ampersand first and 1 second gives 49. Other second-level symbols are ignored.
  if (second >= XKB_KEY_0 && second <= XKB_KEY_9) return VirtualKeyOfSym(second);
  return 0;
}

namespace {

// X11 keycodes of the digit row, '1' to '9' then '0': what the key is when Shift or AltGr
// have turned its symbol into something else.
constexpr quint32 kFirstDigitRowKey = 10;
constexpr quint32 kLastDigitRowKey = 19;

// Code 12 gives '3'; 19 needs its own case because 0 follows 9 on the row.
int DigitRowKey(quint32 scanCode) {
  if (scanCode < kFirstDigitRowKey || scanCode > kLastDigitRowKey) return 0;
  return scanCode == kLastDigitRowKey ? '0' : int('1' + (scanCode - kFirstDigitRowKey));
}

}  // namespace

int VirtualKey(int qtKey, Qt::KeyboardModifiers modifiers, quint32 nativeScanCode) {
  const bool keypad = modifiers.testFlag(Qt::KeypadModifier);
  if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) return qtKey;  // same codes: 65 to 90
  if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9)
    return keypad ? 96 + (qtKey - Qt::Key_0) : qtKey;  // the pad's digits are VK_NUMPAD0..9
  if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24) return 112 + (qtKey - Qt::Key_F1);
  switch (qtKey) {
    case Qt::Key_Control:
      return 17;
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
      return 18;
    case Qt::Key_Escape:
      return 27;
    case Qt::Key_Space:
      return 32;
    case Qt::Key_Left:
      return 37;
    case Qt::Key_Up:
      return 38;
    case Qt::Key_Right:
      return 39;
    case Qt::Key_Down:
      return 40;
    case Qt::Key_Comma:
      return 188;
    // Off the keypad this falls through to the scan code: an asterisk typed with Shift on key 17
    // is still '8'.
    case Qt::Key_Asterisk:
      if (keypad) return 106;
      break;
    case Qt::Key_Minus:
      if (keypad) return 109;
      break;
    case Qt::Key_Slash:
      if (keypad) return 111;
      break;
    default:
      break;
  }
  if (!keypad) return DigitRowKey(nativeScanCode);
  return 0;
}

}  // namespace tekervo
