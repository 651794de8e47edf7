// The key mapping tables: keys of real layouts by what they mean, and Qt keys where no keymap
// is at hand.
#include "keymap.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tekervo {
namespace {

// Table-driven checks of the two ways a key press becomes a virtual key code. The free VirtualKey
// works from Qt's key, the modifiers and the scan code, with no keymap; KeyMeanings answers from a
// compiled xkb keymap, given a keycode, a group and the Num Lock state. The Layouts fixture owns
// the xkb context, and its Load builds a KeyMeanings for a named layout, so the later tests can
// ask what one physical key means on several layouts. In both, 0 stands for a key without a
// mapping.
struct KeyCase {
  const char* what;
  int qtKey;
  Qt::KeyboardModifiers modifiers;
  // The physical key, needed because Qt's key changes with Shift: Shift+1 arrives as Key_Exclam
  // with scan code 10 and must still give '1', which is 49.
  quint32 scanCode;
  int expected;
};

constexpr Qt::KeyboardModifiers kNone = Qt::NoModifier;
// Tells keypad keys from main ones that share a Qt key: Key_Slash gives 111 with it and 0 without.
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
  // EXPECT lets the remaining rows run after a mismatch, and the streamed text names the row that
  // failed.
  for (const KeyCase& c : kCases)
    EXPECT_EQ(VirtualKey(c.qtKey, c.modifiers, c.scanCode), c.expected) << c.what;
}

// Keymaps compiled from Debian's layout files; xkb keycodes are evdev's plus 8.
class Layouts : public ::testing::Test {
 protected:
  void SetUp() override { context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS); }
  // Runs after the test body has returned, so the KeyMeanings held in its locals are already gone.
  void TearDown() override { xkb_context_unref(context_); }
  // The layout may be a comma-separated list, whose entries become groups in order: "us,de" makes
  // US group 0 and German group 1.
  std::unique_ptr<KeyMeanings> Load(const char* layout) {
    const xkb_rule_names names{"evdev", "pc105", layout, "", ""};
    xkb_keymap* keymap = xkb_keymap_new_from_names(context_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    EXPECT_NE(keymap, nullptr) << layout;
    auto meanings = std::make_unique<KeyMeanings>(keymap);
    // Gives up this function's reference while the KeyMeanings lives on, so that object cannot
    // count on the caller to keep the keymap alive.
    xkb_keymap_unref(keymap);
    return meanings;
  }
  xkb_context* context_ = nullptr;
};

// Positions on the keyboard, not labels: kAD06 is Y on the US layout and Z on the German one. For
// example, evdev numbers the 1 key 2, so kAE01 is 10.
enum Keycode : quint32 {
  kTLDE = 49,
  kAE01 = 10,
  kAE02 = 11,
  kAE04 = 13,
  kAE05 = 14,
  kAE10 = 19,
  kAD01 = 24,
  kAD04 = 27,
  kAD06 = 29,
  kAC01 = 38,
  kAC08 = 45,
  kAC10 = 47,
  kAB01 = 52,
  kAB02 = 53,
  kAB07 = 58,
  kAB08 = 59,
  kLCTL = 37,
  kRCTL = 105,
  kLALT = 64,
  kRALT = 108,
  kLEFT = 113,
  kUP = 111,
  kDOWN = 116,
  kKPDV = 106,
  kKPMU = 63,
  kKPSU = 82,
  kKP2 = 88,
  kESC = 9,
  kSPCE = 65,
  kFK01 = 67,
  kFK10 = 76,
};

// Every player's keys and the menu's, on each layout, by what the key means there.
TEST_F(Layouts, KeysByTheirMeaning) {
  struct Case {
    const char* layout;
    quint32 key;
    int expected;
  };
  const std::vector<Case> cases = {
      // The same place everywhere.
      {"us", kAE01, '1'},
      {"us", kAE02, '2'},
      {"us", kAE04, '4'},
      {"us", kAE05, '5'},
      {"us", kAD01, 'Q'},
      {"us", kAB02, 'X'},
      {"us", kAD04, 'R'},
      {"us", kAB07, 'M'},
      {"us", kAB08, 188},
      {"us", kAC08, 'K'},
      {"us", kAD06, 'Y'},
      {"us", kAB01, 'Z'},
      {"us", kLCTL, 17},
      {"us", kRCTL, 17},
      {"us", kLALT, 18},
      {"us", kRALT, 18},
      {"us", kLEFT, 37},
      {"us", kDOWN, 40},
      {"us", kUP, 38},
      {"us", kKPDV, 111},
      {"us", kKPMU, 106},
      {"us", kKPSU, 109},
      {"us", kESC, 27},
      {"us", kSPCE, 32},
      {"us", kFK01, 112},
      {"us", kFK10, 121},
      // German: the key labelled Z is Z; the right Alt is AltGr.
      {"de", kAD06, 'Z'},
      {"de", kAB01, 'Y'},
      {"de", kAB08, 188},
      {"de", kAB07, 'M'},
      {"de", kAE01, '1'},
      {"de", kAE10, '0'},
      {"de", kRALT, 18},
      // Hungarian: 0 left of 1, ö where others have 0.
      {"hu", kTLDE, '0'},
      {"hu", kAE10, 0},
      {"hu", kAE01, '1'},
      {"hu", kAD06, 'Z'},
      {"hu", kAB01, 'Y'},
      {"hu", kAB08, 188},
      {"hu", kAC08, 'K'},
      {"hu", kRALT, 18},
      // French: & é " ' ( on the digit row are its digits; A and Q, Z and W, M and , move.
      {"fr", kAE01, '1'},
      {"fr", kAE02, '2'},
      {"fr", kAE04, '4'},
      {"fr", kAE05, '5'},
      {"fr", kAD01, 'A'},
      {"fr", kAC01, 'Q'},
      {"fr", kAB01, 'W'},
      {"fr", kAC10, 'M'},
      {"fr", kAB07, 188},
      {"fr", kAB08, 0},
      {"fr", kAB02, 'X'},
      {"fr", kRALT, 18},
  };
  std::map<std::string, std::unique_ptr<KeyMeanings>> keymaps;
  for (const Case& c : cases) {
    // A layout's first case inserts a null pointer here, which the next line fills through the
    // reference; later cases reuse it, so each layout is compiled once.
    auto& meanings = keymaps[c.layout];
    if (!meanings) meanings = Load(c.layout);
    // Group 0 with Num Lock off, which is why the expected keypad values here are arrows and
    // operators, not digits.
    EXPECT_EQ(meanings->VirtualKey(c.key, 0, false), c.expected)
        << c.layout << " keycode " << c.key;
  }
}

// The keypad follows Num Lock only; a second layout is chosen by the group.
TEST_F(Layouts, KeypadAndGroups) {
  auto us = Load("us");
  EXPECT_EQ(us->VirtualKey(kKP2, 0, false), 40);
  // Num Lock turns the same key from Down, 40, into the pad's own 2, which is 98 and not the digit
  // row's 50.
  EXPECT_EQ(us->VirtualKey(kKP2, 0, true), 98);
  EXPECT_EQ(us->VirtualKey(kKPDV, 0, true), 111);

  auto two = Load("us,de");
  EXPECT_EQ(two->VirtualKey(kAD06, 0, false), 'Y');
  EXPECT_EQ(two->VirtualKey(kAD06, 1, false), 'Z');
  // With two groups, 5 modulo 2 is 1, the German layout.
  EXPECT_EQ(two->VirtualKey(kAD06, 5, false), 'Z');  // out of range wraps round
  // A keycode the keymap lacks gives 0, the same answer as a key without a mapping.
  EXPECT_EQ(two->VirtualKey(0, 0, false), 0);
  EXPECT_EQ(two->VirtualKey(9999, 0, false), 0);  // no such key
}

}  // namespace
}  // namespace tekervo
