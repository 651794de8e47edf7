// Qt key events to the Windows virtual-key codes the game binds its keys to. A key is named
// by the key itself, whatever Shift, Ctrl or Alt hold; unknown keys are 0.
#pragma once

#include <Qt>
#include <QtGlobal>

class QKeyEvent;

namespace tekervo {

int VirtualKey(int qtKey, Qt::KeyboardModifiers modifiers, quint32 nativeScanCode);
int VirtualKey(const QKeyEvent& event);

}  // namespace tekervo
