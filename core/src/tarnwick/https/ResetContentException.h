#pragma once
#include "tarnwick/base/Exception.h"

namespace tarnwick::box {

// A request whose content the service asks the client to drop and build anew.
// Callers of the identification service handle it apart from other failures.
TARNWICK_DECLARE_EXCEPTION(ResetContentException, ::tarnwick::base::Exception);

}  // namespace tarnwick::box
