// Keyboard and pointer input: SendInput, keybd_event, key maps and key state.
#pragma once
#include "kvrwin/types.h"
