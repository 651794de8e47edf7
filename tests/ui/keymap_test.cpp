// The key mapping table: Qt keys, modifiers and X11 keycodes to the game's virtual-key codes.
#include "keymap.h"

#include <gtest/gtest.h>

namespace tekervo {
namespace {

struct KeyCase {
  const char* what;
  int qtKey;
  Qt::KeyboardModifiers modifiers;
  quint32 scanCode;
  int expected;
};

constexpr Qt::KeyboardModifiers kNone = Qt::NoModifier;
constexpr Qt::KeyboardModifiers kPad = Qt::KeypadModifier;

const KeyCase kCases[] = {
    {"letter", Qt::Key_Q, kNone, 24, 'Q'},
    {"letter with Shift", Qt::Key_Q, Qt::ShiftModifier, 24, 'Q'},
    {"letter with Ctrl and Alt", Qt::Key_X, Qt::ControlModifier | Qt::AltModifier, 53, 'X'},
    {"first letter", Qt::Key_A, kNone, 38, 65},
    {"last letter", Qt::Key_Z, kNone, 52, 90},
    {"digit", Qt::Key_1, kNone, 10, '1'},
    {"Shift+1 is still 1", Qt::Key_Exclam, Qt::ShiftModifier, 10, '1'},
    {"Shift+2 is still 2", Qt::Key_At, Qt::ShiftModifier, 11, '2'},
    {"Shift+0 is still 0", Qt::Key_ParenRight, Qt::ShiftModifier, 19, '0'},
    {"Shift+8 is 8, not the pad's multiply", Qt::Key_Asterisk, Qt::ShiftModifier, 17, '8'},
    {"pad digit is not the row's", Qt::Key_1, kPad, 87, 97},
    {"left Ctrl", Qt::Key_Control, Qt::ControlModifier, 37, 17},
    {"right Ctrl", Qt::Key_Control, Qt::ControlModifier, 105, 17},
    {"Alt", Qt::Key_Alt, Qt::AltModifier, 64, 18},
    {"AltGr", Qt::Key_AltGr, kNone, 108, 18},
    {"left", Qt::Key_Left, kNone, 113, 37},
    {"up", Qt::Key_Up, kNone, 111, 38},
    {"right", Qt::Key_Right, kNone, 114, 39},
    {"down", Qt::Key_Down, kNone, 116, 40},
    {"pad arrow", Qt::Key_Down, kPad, 88, 40},
    {"comma", Qt::Key_Comma, kNone, 59, 188},
    {"pad divide", Qt::Key_Slash, kPad, 106, 111},
    {"pad multiply", Qt::Key_Asterisk, kPad, 63, 106},
    {"pad subtract", Qt::Key_Minus, kPad, 82, 109},
    {"main slash is not divide", Qt::Key_Slash, kNone, 61, 0},
    {"main minus is not subtract", Qt::Key_Minus, kNone, 20, 0},
    {"Esc", Qt::Key_Escape, kNone, 9, 27},
    {"Space", Qt::Key_Space, kNone, 65, 32},
    {"F1", Qt::Key_F1, kNone, 67, 112},
    {"F4", Qt::Key_F4, kNone, 70, 115},
    {"F10", Qt::Key_F10, kNone, 76, 121},
    {"Tab", Qt::Key_Tab, kNone, 23, 0},
    {"Return", Qt::Key_Return, kNone, 36, 0},
    {"unknown key without a keycode", Qt::Key_unknown, kNone, 0, 0},
};

TEST(KeyMap, Table) {
  for (const KeyCase& c : kCases)
    EXPECT_EQ(VirtualKey(c.qtKey, c.modifiers, c.scanCode), c.expected) << c.what;
}

}  // namespace
}  // namespace tekervo
