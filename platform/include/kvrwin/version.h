// GetVersionExA with a settable version record.
#pragma once
#include "kvrwin/types.h"
