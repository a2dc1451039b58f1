/*
 * Keeps one constant version string and returns a reference to it.
 */
#include "tarnwick/wexo/kit/Version.h"

namespace tarnwick::wexo::kit {

const std::string& getVersionString() {
  static const std::string version = "\"1.3.0\"";
  return version;
}

}  // namespace tarnwick::wexo::kit
