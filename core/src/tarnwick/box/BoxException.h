// Failures of a request to the identification service. ConnectivityException:
// the request did not get through; AuthenticationException and
// AccountExpiredException: the service refused the account; BoxException
// itself: any other refusal or a reply that cannot be read.
#pragma once
#include "tarnwick/base/Exception.h"

namespace tarnwick::box {

TARNWICK_DECLARE_EXCEPTION(BoxException, ::tarnwick::base::Exception);
TARNWICK_DECLARE_EXCEPTION(ConnectivityException, BoxException);
TARNWICK_DECLARE_EXCEPTION(AuthenticationException, BoxException);
TARNWICK_DECLARE_EXCEPTION(AccountExpiredException, BoxException);

}  // namespace tarnwick::box
