#pragma once
#include <string>

namespace tarnwick::wexo::kit {

// The kit's version, quotation marks included: "\"1.3.0\"". Lives as long as
// the library.
const std::string& getVersionString();

}  // namespace tarnwick::wexo::kit
