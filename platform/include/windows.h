// Umbrella header: the Win32 calls this program uses, declared by us for Linux.
#pragma once
#include "kvrwin/types.h"
#include "kvrwin/metrics.h"
#include "kvrwin/process.h"
#include "kvrwin/timer.h"
#include "kvrwin/sysinfo.h"
#include "kvrwin/version.h"
#include "kvrwin/gdi.h"
#include "kvrwin/desktop.h"
#include "kvrwin/library.h"
#include "kvrwin/input.h"
#include "kvrwin/clipboard.h"
