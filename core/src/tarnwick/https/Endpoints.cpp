/*
 * Maps four endpoint constants to property names and reads the value at each use. One atomic flag,
 * shared by the process, selects the production or the test names, so a switch takes effect at the
 * next get.
 */
#include "tarnwick/https/Endpoints.h"

#include <atomic>

#include "tarnwick/system/System.h"

namespace tarnwick::box {
namespace {

std::atomic<bool> g_production{true};

}  // namespace

// The constants hold just a selector and are built by a constexpr constructor, so other static
// initializers can use them.
const EndpointValue SERVER_HOST{EndpointValue::IDENTIFY_HOST};
const EndpointValue OP_KITIDENTIFYNETWORK{EndpointValue::IDENTIFY_PATH};
const EndpointValue INTERNETCHECK_HOST{EndpointValue::INTERNETCHECK_HOST};
const EndpointValue INTERNETCHECK_PATH{EndpointValue::INTERNETCHECK_PATH};

std::string EndpointValue::get() const {
  const bool production = g_production.load();
  const std::string mode = production ? "production" : "test";
  std::string key;
  std::string fallback;
  switch (m_which) {
    case IDENTIFY_HOST: key = "tarnwick.box.endpoint." + mode + ".host"; break;
    case IDENTIFY_PATH:
      key = "tarnwick.box.endpoint." + mode + ".path";
      fallback = "/kit/identifynetwork";
      break;
    case INTERNETCHECK_HOST: key = "tarnwick.internetcheck." + mode + ".host"; break;
    case INTERNETCHECK_PATH:
      key = "tarnwick.internetcheck." + mode + ".path";
      fallback = "/console.php";
      break;
  }
  std::string value = system::System::getProperties().getPropertyWithDefault(key, fallback);
  // A property that is present but empty also yields the fallback, which for hosts is empty.
  return value.empty() ? fallback : value;
}

void initEndpointAndOp(bool production) { g_production.store(production); }

bool isProductionEndpoint() { return g_production.load(); }

}  // namespace tarnwick::box
