// Tool Help snapshots, process handles and waits (over /proc and pidfd).
#pragma once
#include "kvrwin/types.h"
