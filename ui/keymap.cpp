// Qt key events to Windows virtual-key codes.
#include "keymap.h"

#include <QKeyEvent>

namespace tekervo {

namespace {

// X11 keycodes of the digit row, '1' to '9' then '0': what the key is when Shift or AltGr
// have turned its symbol into something else.
constexpr quint32 kFirstDigitRowKey = 10;
constexpr quint32 kLastDigitRowKey = 19;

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

int VirtualKey(const QKeyEvent& event) {
  return VirtualKey(event.key(), event.modifiers(), event.nativeScanCode());
}

}  // namespace tekervo
