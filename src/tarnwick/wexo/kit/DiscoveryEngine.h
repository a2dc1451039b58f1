// What the API object needs of a discovery engine. One engine serves one
// start: it is created, started once, maybe refreshed and stopped, and reports
// its own "started", "refreshed" and "terminated" replies through its owner.
#pragma once
#include <memory>

namespace tarnwick::wexo::kit {

class WexoKitHelper;

class DiscoveryEngine {
 public:
  virtual ~DiscoveryEngine() = default;
  // Starts the engine thread and delivers {"state":"started"} synchronously.
  // Throws (the library's Exception family or the standard one) when the
  // engine cannot run; the engine can then be destroyed at once.
  virtual void start() = 0;
  // Asks for a round now and delivers {"state":"refreshed"} synchronously.
  virtual void refresh() = 0;
  // Asks the engine to end; "terminated" follows on the engine's thread.
  virtual void stop() = 0;
  virtual bool isTerminated() const = 0;
  virtual bool isShutdownRequested() const = 0;
};

// Builds the engine for one start with the current settings.
std::shared_ptr<DiscoveryEngine> createDiscoveryEngine(WexoKitHelper& owner);

}  // namespace tarnwick::wexo::kit
