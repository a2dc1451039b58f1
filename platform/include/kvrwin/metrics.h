// GetSystemMetrics over the built-in virtual desktop.
#pragma once
#include "kvrwin/types.h"

#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_SWAPBUTTON 23  // non-zero after SwapMouseButton(TRUE) (kvrwin/input.h)
#define SM_XVIRTUALSCREEN 76
#define SM_YVIRTUALSCREEN 77
#define SM_CXVIRTUALSCREEN 78
#define SM_CYVIRTUALSCREEN 79
#define SM_CMONITORS 80

int GetSystemMetrics(int index);
