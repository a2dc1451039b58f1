/*
 * Rethrows the exception being handled to sort it by type; with none in flight, the bare throw
 * ends the process.
 */
#include "tarnwick/wexo/kit/Failure.h"

#include <exception>

#include "tarnwick/base/Exception.h"

namespace tarnwick::wexo::kit {

std::string currentFailureMessage() {
  try {
    throw;
  } catch (const tarnwick::base::Exception& e) {
    return e.what(false);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown failure";
  }
}

}  // namespace tarnwick::wexo::kit
