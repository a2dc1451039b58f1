// Interface listing: until the base library can enumerate interfaces, routes
// and DNS servers, the listing answers with a failure rather than a guess.
#include "tarnwick/wexo/kit/Reply.h"
#include "tarnwick/wexo/kit/WexoKitConfigure.h"
#include "tarnwick/wexo/kit/WexoKitHelper.h"

namespace tarnwick::wexo::kit {

void WexoKitConfigure::listNetworkInterfaces() {
  m_owner->dispachtEvent(taskError("Network interface listing is not available"),
                         failureCode(EventType::NetworkInterfaces), EventType::NetworkInterfaces,
                         true);
}

}  // namespace tarnwick::wexo::kit
