#pragma once
#include <string>

namespace tarnwick::net::http {

// One request parameter: a query item of a GET, a form field of a POST.
struct HttpParam {
  std::string name;
  std::string value;
};

}  // namespace tarnwick::net::http
