// Clipboard (CF_UNICODETEXT), global memory and code-page conversion.
#pragma once
#include "kvrwin/types.h"
