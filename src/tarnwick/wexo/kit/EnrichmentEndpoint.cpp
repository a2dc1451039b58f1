/*
 * Holds one process-wide flag, true at start, as an atomic so threads can switch and read it
 * without a lock.
 */
#include "tarnwick/wexo/kit/EnrichmentEndpoint.h"

#include <atomic>

namespace tarnwick::wexo::kit {
namespace {
std::atomic<bool> g_production{true};
}

void selectEnrichmentEndpoint(bool production) { g_production.store(production); }
bool isProductionEnrichmentEndpoint() { return g_production.load(); }

}  // namespace tarnwick::wexo::kit
