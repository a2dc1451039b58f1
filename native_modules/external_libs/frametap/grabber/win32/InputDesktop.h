// Following the input desktop: a thread can only read and inject into the
// desktop it is attached to.
#pragma once
#include "windows.h"

bool isInputDesktopCurrent();
bool switchToInputDesktop();
bool SwitchToDesktop(HDESK desktop);
