/*
 * Runs one HTTPS request on a worker thread and turns the properties text it gets back into an
 * InternetInfo. The constructor starts the worker, which ends by storing its record through
 * setResult. That sets m_done under the monitor and wakes whoever waits in getResult or
 * awaitResult. Failures also end in setResult, with an invalid record, since a waiter without a
 * deadline would otherwise block forever. The destructor waits the same way and joins the thread.
 */
#include "InternetCheck.h"

#include <istream>
#include <locale>

#include "tarnwick/https/Endpoints.h"
#include "tarnwick/https/HttpsAsyncClient.h"
#include "tarnwick/rawdata/ReadBuffer.h"
#include "tarnwick/system/NumberFormat.h"
#include "tarnwick/system/Properties.h"
#include "tarnwick/system/StringFormat.h"

namespace tarnwick::net {
namespace {

// White space as the global locale classifies it.
std::string trimmed(const std::string& s) {
  const std::locale loc;
  // Text of blanks alone gives an empty string: for two spaces b runs to 2, e stays at 2, and the
  // length is 0.
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(s[b], loc)) ++b;
  while (e > b && std::isspace(s[e - 1], loc)) --e;
  return s.substr(b, e - b);
}

class Reader {
 public:
  // Keeps only a reference, so the properties must outlive the reader.
  explicit Reader(const system::Properties& p) : m_props(p) {}
  std::string text(const char* key) const { return trimmed(raw(key)); }
  std::string decoded(const char* key) const { return trimmed(system::StringFormat::utf8_decode(raw(key))); }
  template <class T>
  T number(const char* key) const {
    T v{};
    // Text that does not parse gives -1, the value InternetInfo's numeric fields start with.
    return system::NumberFormat::parse(trimmed(raw(key)), v) ? v : T(-1);
  }
  std::string raw(const char* key) const { return m_props.getPropertyWithDefault(key, ""); }
  bool has(const char* key) const { return m_props.hasProperty(key); }

 private:
  const system::Properties& m_props;
};

struct TextField {
  const char* key;
  std::string InternetInfo::*member;
  bool utf8;  // decoded from UTF-8 before trimming
};

const TextField kTextFields[] = {
    {"host_name", &InternetInfo::hostName, false},
    {"country_code", &InternetInfo::countryCode, false},
    {"country_code3", &InternetInfo::countryCode3, false},
    {"country_name", &InternetInfo::countryName, false},
    {"country_region_code", &InternetInfo::countryRegionCode, false},
    {"country_region", &InternetInfo::countryRegion, true},
    {"country_city", &InternetInfo::countryCity, true},
    {"postal_code", &InternetInfo::postalCode, false},
    {"continent_code", &InternetInfo::continentCode, false},
    {"organization", &InternetInfo::organization, false},
    {"city_name_en", &InternetInfo::cityNameEn, true},
    {"continent_name_en", &InternetInfo::continentNameEn, true},
    {"timezone", &InternetInfo::timezone, false},
    {"isp", &InternetInfo::isp, false},
};

}  // namespace

InternetConnectionChecker::InternetConnectionChecker() {
  // Started in the body, when the monitor, the result and m_done are already constructed; m_thread
  // is declared before them, so the initialiser list would be too early.
  m_thread = std::make_shared<std::thread>([this] { checkInternet(); });
}

// The worker uses this object's monitor and result until setResult returns, so the members must
// not go before it is joined.
InternetConnectionChecker::~InternetConnectionChecker() { awaitResult(base::TimeStamp::m_TIME_MAX); }

void InternetConnectionChecker::getResult(InternetInfo& out) {
  base::Monitor::Lock lock(m_monitor);
  while (!m_done) m_monitor.wait();
  out = m_result;
}

bool InternetConnectionChecker::awaitResult(const base::TimeStamp& deadline) {
  base::Monitor::Lock lock(m_monitor);
  // A timed-out wait still counts as success if m_done was set by the time the lock was regained.
  while (!m_done)
    if (!m_monitor.wait(deadline) && !m_done) return false;
  // The worker takes the lock for the last time in setResult, so joining it
  // here, lock held, cannot wait on us.
  if (m_thread) {
    m_thread->join();
    // Makes a later call, such as the destructor's after an explicit wait, skip the join; a thread
    // can be joined only once.
    m_thread.reset();
  }
  return true;
}

void InternetConnectionChecker::setResult(const InternetInfo& info) {
  base::Monitor::Lock lock(m_monitor);
  m_result = info;
  m_done = true;
  m_monitor.notifyAll();
}

InternetInfo InternetConnectionChecker::parseReply(rawdata::ReadBuffer body) {
  InternetInfo info;
  system::Properties props;
  rawdata::InputStreamBuffer buffer(body);
  std::istream in(&buffer);
  props.load(in);
  Reader r(props);
  // Both early returns leave the record invalid with a null address, and nothing else is read.
  if (!r.has("ip_address")) return info;
  InetAddressPtr address = InetAddress::parse(r.raw("ip_address"));
  if (!address) return info;
  info.address = address;
  // Validity depends on the address alone; missing or unreadable details below do not revoke it.
  info.valid = true;
  for (const auto& f : kTextFields) info.*f.member = f.utf8 ? r.decoded(f.key) : r.text(f.key);
  info.longitude = r.number<double>("longitude");
  info.latitude = r.number<double>("latitude");
  info.metroCode = r.number<int32_t>("metro_code");
  info.areaCode = r.number<int32_t>("area_code");
  return info;
}

void InternetConnectionChecker::checkInternet() {
  InternetInfo info;
  try {
    const std::string host = box::INTERNETCHECK_HOST.get();
    // Without a configured service there is nothing to ask.
    if (!host.empty()) {
      auto response = net::http::HttpsAsyncClient::get(host, box::INTERNETCHECK_PATH.get(), CHECK_TIMEOUT_MS);
      // Other statuses leave info as constructed, that is, invalid.
      if (response->getStatus() == 200) info = parseReply(response->getContent().getBuffer());
    }
  } catch (const base::Exception&) {
    info = InternetInfo();
  } catch (...) {
    // No failure may leave the worker without a result.
    info = InternetInfo();
  }
  setResult(info);
}

}  // namespace tarnwick::net
