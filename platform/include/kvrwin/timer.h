// Waitable timers and sleeps (over clock_nanosleep).
#pragma once
#include "kvrwin/types.h"
