// What the identification service sends, built the way a service would:
// messages written with protobuf's own delimited writer.
#pragma once
#include <google/protobuf/util/delimited_message_util.h>

#include <sstream>
#include <string>

#include "tarnwick/box/BoxBundle.h"

namespace boxtest {

inline std::string delimited(const google::protobuf::MessageLite& m) {
  std::ostringstream out;
  google::protobuf::util::SerializeDelimitedToOstream(m, &out);
  return out.str();
}

// The leading Response message with that status code.
inline std::string status(int code) {
  tarnwick::box::pb::Response r;
  r.set_statuscode(code);
  return delimited(r);
}

}  // namespace boxtest
