// The internet connection check: one HTTPS request to the internet-check
// service, which answers with a properties text about the address the request
// came from (public address, provider, location). The check runs on a thread
// of its own from the moment the checker is constructed.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "tarnwick/base/Monitor.h"
#include "tarnwick/base/TimeStamp.h"
#include "tarnwick/net/InetAddress.h"
#include "tarnwick/rawdata/ReadBuffer.h"

namespace tarnwick::net {

// The result of one check. A copy shares the address object.
struct InternetInfo {
  bool valid = false;  // "ip_address" was present and parsed
  InetAddressPtr address;
  std::string hostName;
  std::string countryCode;
  std::string countryCode3;
  std::string countryName;
  std::string countryRegionCode;
  std::string countryRegion;
  std::string countryCity;
  std::string postalCode;
  double longitude = -1.0;
  double latitude = -1.0;
  int32_t metroCode = -1;
  int32_t areaCode = -1;
  std::string continentCode;
  std::string organization;
  std::string cityNameEn;
  std::string continentNameEn;
  std::string timezone;
  std::string isp;
};

class InternetConnectionChecker {
 public:
  // The whole request (lookup, connect, TLS, reply) ends within this time.
  static constexpr uint32_t CHECK_TIMEOUT_MS = 15000;

  // Starts the check at once; never blocks.
  InternetConnectionChecker();
  // Waits for the check to end and joins its thread.
  ~InternetConnectionChecker();
  InternetConnectionChecker(const InternetConnectionChecker&) = delete;
  InternetConnectionChecker& operator=(const InternetConnectionChecker&) = delete;

  // Blocks until the check has ended, then copies its record (valid or not).
  void getResult(InternetInfo& out);
  // Waits until the deadline at the latest; true (and the thread joined) once
  // the check has ended.
  bool awaitResult(const base::TimeStamp& deadline);

  // Turns a reply body into a record; invalid when it has no usable address.
  static InternetInfo parseReply(rawdata::ReadBuffer body);

 private:
  void checkInternet();
  void setResult(const InternetInfo& info);

  std::shared_ptr<std::thread> m_thread;
  base::Monitor m_monitor;
  InternetInfo m_result;
  bool m_done = false;
};

}  // namespace tarnwick::net
