// Windows socket error names mapped onto errno values.
#pragma once
#include "kvrwin/types.h"
