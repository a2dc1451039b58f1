// Computer name and system time.
#pragma once
#include "kvrwin/types.h"
