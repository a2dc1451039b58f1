// Which identification-service endpoint later enrichment requests use: the
// production one (the default) or the test one.
#pragma once

namespace tarnwick::wexo::kit {

void selectEnrichmentEndpoint(bool production);
bool isProductionEnrichmentEndpoint();

}  // namespace tarnwick::wexo::kit
