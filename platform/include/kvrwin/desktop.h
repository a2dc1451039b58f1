// Desktops (input desktop, thread desktops) and display monitors.
#pragma once
#include "kvrwin/types.h"
