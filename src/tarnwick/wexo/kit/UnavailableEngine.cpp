// Until this build carries a discovery engine, every start fails with a clear
// reason through the ordinary engine failure reply, never with a fake success.
#include "tarnwick/base/Exception.h"
#include "tarnwick/wexo/kit/DiscoveryEngine.h"

namespace tarnwick::wexo::kit {
namespace {

class UnavailableEngine final : public DiscoveryEngine {
 public:
  void start() override {
    TARNWICK_THROW(tarnwick::base::UnsupportedOperationException,
                   "Network discovery is not available in this build of WexoKit");
  }
  void refresh() override {}
  void stop() override {}
  bool isTerminated() const override { return true; }
  bool isShutdownRequested() const override { return true; }
};

}  // namespace

std::shared_ptr<DiscoveryEngine> createDiscoveryEngine(WexoKitHelper&) {
  return std::make_shared<UnavailableEngine>();
}

}  // namespace tarnwick::wexo::kit
