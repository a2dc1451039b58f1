#pragma once
#include <string>

namespace tarnwick::wexo::kit {

// The message of the exception being handled (call inside a catch block): the
// library's Exception as what(false) gives it, a standard exception's what(),
// or a fixed text for anything else.
std::string currentFailureMessage();

}  // namespace tarnwick::wexo::kit
