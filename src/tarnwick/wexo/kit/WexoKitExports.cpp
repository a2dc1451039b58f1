// The seven exported functions. The one WexoKitHelper lives from load to
// unload; unloading waits for a running engine, queued tasks and queued replies.
#include "tarnwick/wexo/kit/Version.h"
#include "tarnwick/wexo/kit/WexoKit.h"
#include "tarnwick/wexo/kit/WexoKitHelper.h"

using tarnwick::wexo::kit::WexoKitHelper;

namespace {
WexoKitHelper g_helper;

// No exception may cross into the host; the helper answers failures itself.
template <class F>
void guarded(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}
}  // namespace

extern "C" {

WEXOKIT_API void WEXOKIT_CALL setWexoKitEventHandler(WexoKitEventHandler handler) {
  guarded([&] { g_helper.setEventHandler(handler); });
}

WEXOKIT_API void WEXOKIT_CALL configureWexoKit(const char* json) {
  guarded([&] { g_helper.configure(json); });
}

WEXOKIT_API void WEXOKIT_CALL getNetworkInterfaces(void) {
  guarded([] { g_helper.getNetworkInterfaces(); });
}

WEXOKIT_API void WEXOKIT_CALL startWexoKit(void) {
  guarded([] { g_helper.start(); });
}

WEXOKIT_API void WEXOKIT_CALL refreshWexoKitDiscovery(void) {
  guarded([] { g_helper.refresh(); });
}

WEXOKIT_API void WEXOKIT_CALL stopWexoKit(void) {
  guarded([] { g_helper.stop(); });
}

WEXOKIT_API const char* WEXOKIT_CALL getWexoKitVersion(void) {
  return tarnwick::wexo::kit::getVersionString().c_str();
}

}  // extern "C"
