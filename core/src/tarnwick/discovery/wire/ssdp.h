// SSDP (UPnP device architecture 1.1 / 2.0): the search request, the parsing of
// search answers and announcements, the device description document, and the
// rule that decides which description URLs may be fetched at all.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tarnwick::discovery::wire {

constexpr uint16_t kSsdpPort = 1900;
constexpr const char* kSsdpMulticastV4 = "239.255.255.250";

// "M-SEARCH * HTTP/1.1" with HOST, MAN "ssdp:discover", MX and ST.
std::string ssdpSearchRequest(std::string_view searchTarget = "ssdp:all", int mxSeconds = 2);

struct SsdpResponse {
  bool notify = false;  // a NOTIFY announcement rather than a search answer
  std::string location, st, usn, server;  // st holds NT for an announcement
  std::string nts;  // "ssdp:alive", "ssdp:byebye" for announcements
};
// A "HTTP/1.x 200" answer or a "NOTIFY * HTTP/1.1" announcement. Texts are
// cleaned and capped; empty on anything else.
std::optional<SsdpResponse> parseSsdpMessage(std::string_view text);

// An http URL with an IPv4 literal as its host: the only kind a description is
// fetched from.
struct HttpUrl {
  std::string host;  // dotted IPv4
  uint32_t hostAddress = 0;  // host order
  uint16_t port = 80;
  std::string path = "/";  // with the query, never empty
};
std::optional<HttpUrl> parseHttpUrl(std::string_view url);

// An IPv4 network in host byte order.
struct Ipv4Network {
  uint32_t address = 0;
  int prefixLength = 0;
  bool contains(uint32_t a) const {
    const uint32_t mask = prefixLength <= 0 ? 0 : prefixLength >= 32 ? ~0u : ~0u << (32 - prefixLength);
    return (a & mask) == (address & mask);
  }
};
std::optional<uint32_t> parseIpv4(std::string_view text);  // host order

// A LOCATION is fetched only when it is a plain http URL whose host is the
// answering device's own address and that address lies inside the scanned
// network; anything else could make us fetch from a third party.
std::optional<HttpUrl> fetchableLocation(std::string_view location, uint32_t responder, const Ipv4Network& network);

// What a device description document tells about a device and the devices
// nested in it.
struct UpnpDescription {
  std::string friendlyName, manufacturer, modelName, modelNumber, modelDescription;  // of the root device
  std::set<std::string> deviceTypes;  // of the root and every nested device
  std::set<std::string> serviceTypes;
};
constexpr size_t kUpnpMaxDocument = 256 * 1024;
// Empty when the text is larger than kUpnpMaxDocument, is not well enough formed
// to find a <device> element, or nests deeper than a small bound.
std::optional<UpnpDescription> parseUpnpDescription(std::string_view xml);

}  // namespace tarnwick::discovery::wire
