// Run-time binding: LoadLibraryA, GetProcAddress, FreeLibrary over dlopen.
#pragma once
#include "kvrwin/types.h"
