// Umbrella header: the Win32 calls this program uses, declared by us for Linux.
// Each area header is owned by the code that needs it; include this one.
#pragma once
#include "kvrwin/types.h"
#include "kvrwin/metrics.h"
