// GDI: device contexts, DIB sections and BitBlt from the virtual desktop.
#pragma once
#include "kvrwin/types.h"
