/*
 * Builds the SSDP search text and turns what devices send back into checked values. A datagram's
 * text is read by parseSsdpMessage, which picks the wanted headers out of splitHead's callback.
 * The location found there can be given, with the sender's address, to fetchableLocation, which
 * uses parseHttpUrl and parseIpv4 to decide whether it may be fetched. The XML document behind it
 * is scanned by parseUpnpDescription. No state is kept between calls, and input that does not fit
 * is reported as nullopt.
 */
#include "tarnwick/discovery/wire/ssdp.h"

#include <vector>

#include "tarnwick/discovery/wire/bytes.h"
#include "tarnwick/discovery/wire/textproto.h"

namespace tarnwick::discovery::wire {
namespace {
constexpr size_t kHeaderCap = 512;
// Limit for one description value. Raw text is gathered to a multiple of this, because it is
// cleaned and cut only when its element closes.
constexpr size_t kFieldCap = 256;
// Bounds the distinct entries of the device types and of the service types separately.
constexpr size_t kMaxTypes = 64;
constexpr int kMaxDepth = 32;
}  // namespace

std::string ssdpSearchRequest(std::string_view searchTarget, int mxSeconds) {
  // Values outside 1 to 5 move to the nearest bound, so 0 is sent as 1 and 60 as 5.
  if (mxSeconds < 1) mxSeconds = 1;
  if (mxSeconds > 5) mxSeconds = 5;
  std::string s = "M-SEARCH * HTTP/1.1\r\n";
  // Repeats kSsdpMulticastV4 and kSsdpPort as text, so a change to those constants has to be made
  // here too.
  s += "HOST: 239.255.255.250:1900\r\n";
  s += "MAN: \"ssdp:discover\"\r\n";
  s += "MX: " + std::to_string(mxSeconds) + "\r\n";
  s += "ST: " + std::string(searchTarget) + "\r\n\r\n";
  return s;
}

// Headers are collected first and the first line is judged afterwards. A search request from
// another host begins with neither accepted form, so it gives nullopt.
std::optional<SsdpResponse> parseSsdpMessage(std::string_view text) {
  std::string_view first;
  SsdpResponse r;
  bool ok = false;
  auto onHeader = [&](std::string_view name, std::string_view value) {
    std::string* field = nullptr;
    if (equalsIgnoreCase(name, "LOCATION")) field = &r.location;
    else if (equalsIgnoreCase(name, "ST") || equalsIgnoreCase(name, "NT")) field = &r.st;
    else if (equalsIgnoreCase(name, "USN")) field = &r.usn;
    else if (equalsIgnoreCase(name, "SERVER")) field = &r.server;
    else if (equalsIgnoreCase(name, "NTS")) field = &r.nts;
    // The first non-empty value wins: a repeated header cannot replace it, while an empty one
    // leaves room for a later one. ST and NT share a field, so the same holds between them.
    if (field && field->empty()) *field = cleanText(value, kHeaderCap);
  };
  if (!splitHead(text, first, onHeader)) return std::nullopt;
  if (startsWithIgnoreCase(first, "HTTP/1.")) {
    // "HTTP/1.1 200 OK"
    const size_t sp = first.find(' ');
    // For "HTTP/1.1 200 OK" the blank is at index 8 and the three characters after it are
    // compared. A first line without a blank has no status and is refused.
    ok = sp != std::string_view::npos && trimBlanks(first.substr(sp + 1)).substr(0, 3) == "200";
  } else if (startsWithIgnoreCase(first, "NOTIFY * HTTP/1.")) {
    ok = true;
    r.notify = true;
  }
  if (!ok) return std::nullopt;
  return r;
}

std::optional<uint32_t> parseIpv4(std::string_view t) {
  uint32_t a = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    unsigned v = 0;
    size_t digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9' && digits < 4) v = v * 10 + unsigned(t[i++] - '0'), ++digits;
    // The digit loop takes up to four digits, so that an overlong part such as "1234" is seen here
    // and refused instead of being split.
    if (digits == 0 || digits > 3 || v > 255) return std::nullopt;
    a = a << 8 | v;
    // A dot is required after the first three parts but not after the fourth; whatever follows
    // that one is caught by the length check below.
    if (++parts < 4) {
      if (i >= t.size() || t[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != t.size()) return std::nullopt;
  return a;
}

std::optional<HttpUrl> parseHttpUrl(std::string_view url) {
  url = trimBlanks(url);
  if (!startsWithIgnoreCase(url, "http://")) return std::nullopt;
  url.remove_prefix(7);
  // The host part ends at the first of these characters, so an '@' or ':' later in the path does
  // not affect the host and port checks.
  const size_t slash = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, slash);
  HttpUrl u;
  if (slash != std::string_view::npos) {
    std::string_view rest = url.substr(slash);
    rest = rest.substr(0, rest.find('#'));
    u.path = rest.empty() || rest[0] != '/' ? "/" + std::string(rest) : std::string(rest);
  }
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // no credentials in a fetched URL
  const size_t colon = authority.rfind(':');
  std::string_view host = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    unsigned p = 0;
    // At most five digits means p stays below 100000 and cannot overflow before the range check. A
    // colon with nothing after it is refused.
    if (port.empty() || port.size() > 5) return std::nullopt;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      p = p * 10 + unsigned(c - '0');
    }
    if (p == 0 || p > 65535) return std::nullopt;
    u.port = uint16_t(p);
  }
  // Host names and IPv6 literals fail here, so no name lookup is ever needed for an accepted URL.
  auto a = parseIpv4(host);
  if (!a) return std::nullopt;
  for (char c : u.path)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;  // would break the request line
  u.host = std::string(host);
  u.hostAddress = *a;
  return u;
}

std::optional<HttpUrl> fetchableLocation(std::string_view location, uint32_t responder, const Ipv4Network& network) {
  auto u = parseHttpUrl(location);
  if (!u || u->hostAddress != responder || !network.contains(responder)) return std::nullopt;
  return u;
}

// ---- device description ----

namespace {

// Appends the decoded text to out in a single pass. Decoded characters are not looked at again, so
// "&amp;lt;" becomes "&lt;" and not "<".
void decodeEntities(std::string_view in, std::string& out) {
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '&') {
      out += in[i];
      continue;
    }
    const size_t semi = in.find(';', i);
    // An ampersand without a semicolon within ten characters is kept as plain text, and the
    // characters after it are then copied normally.
    if (semi == std::string_view::npos || semi - i > 10) {
      out += '&';
      continue;
    }
    const std::string_view ent = in.substr(i + 1, semi - i - 1);
    unsigned long cp = 0;
    bool numeric = false;
    if (ent == "amp") out += '&';
    else if (ent == "lt") out += '<';
    else if (ent == "gt") out += '>';
    else if (ent == "quot") out += '"';
    else if (ent == "apos") out += '\'';
    else if (ent.size() > 1 && ent[0] == '#') {
      numeric = true;
      const bool hex = ent[1] == 'x' || ent[1] == 'X';
      for (char c : ent.substr(hex ? 2 : 1)) {
        int d = (c >= '0' && c <= '9') ? c - '0'
                : hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                                : -1;
        // Testing cp before it is multiplied keeps it small enough not to overflow. The value set
        // here lies just past the Unicode range, so the check after the loop turns it into '?'.
        if (d < 0 || cp > 0x10FFFF) {
          cp = 0x110000;
          break;
        }
        cp = cp * (hex ? 16 : 10) + unsigned(d);
      }
    } else {
      // An unknown name stays as written: only '&' is added here, and the loop copies the rest.
      out += '&';
      continue;
    }
    if (numeric) {
      // Zero, surrogates and numbers beyond Unicode have no valid UTF-8 form. A reference without
      // digits, such as "&#x;", leaves cp at 0 and ends here as well.
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        out += '?';
      } else if (cp < 0x80) {
        out += char(cp);
      } else if (cp < 0x800) {
        // Two-byte UTF-8: 0xE9 gives 0xC3 from its upper bits and 0xA9 from its lower six.
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
      } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
      }
    }
    // Continues after the semicolon, once the loop has added one.
    i = semi;
  }
}

// Drops a namespace prefix, so "s:device" counts as "device". Namespaces themselves are not
// compared.
std::string_view localName(std::string_view qname) {
  const size_t colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

}  // namespace

// A forward scan that tolerates faults instead of checking well-formedness. When a tag, comment or
// CDATA section is left open at the end, the loop stops and the values of elements already closed
// are still returned, provided a device element was seen.
std::optional<UpnpDescription> parseUpnpDescription(std::string_view xml) {
  if (xml.size() > kUpnpMaxDocument) return std::nullopt;
  UpnpDescription d;
  std::vector<std::string> stack;  // local names of the open elements
  int deviceDepth = 0;  // how many <device> elements are open
  bool sawDevice = false;
  std::string text;  // character data of the innermost element
  size_t i = 0;
  auto onClose = [&](std::string_view name) {
    if (stack.empty()) return;
    std::string value = cleanText(text, kFieldCap);
    text.clear();
    // The element being closed is still on the stack, so its parent is the entry below it.
    const std::string parent = stack.size() >= 2 ? stack[stack.size() - 2] : std::string();
    if (name == "deviceType" && parent == "device" && !value.empty() && d.deviceTypes.size() < kMaxTypes)
      d.deviceTypes.insert(value);
    else if (name == "serviceType" && parent == "service" && !value.empty() && d.serviceTypes.size() < kMaxTypes)
      d.serviceTypes.insert(value);
    else if (parent == "device" && deviceDepth == 1) {
      std::string* field = name == "friendlyName"       ? &d.friendlyName
                           : name == "manufacturer"     ? &d.manufacturer
                           : name == "modelName"        ? &d.modelName
                           : name == "modelNumber"      ? &d.modelNumber
                           : name == "modelDescription" ? &d.modelDescription
                                                        : nullptr;
      if (field && field->empty()) *field = value;
    }
    if (name == "device") --deviceDepth;
    stack.pop_back();
  };
  while (i < xml.size()) {
    const size_t lt = xml.find('<', i);
    if (lt == std::string_view::npos) break;
    // Both the text already held and the piece added are bounded, so one element holds less than
    // eight times kFieldCap whatever the document contains.
    if (text.size() < kFieldCap * 4) decodeEntities(xml.substr(i, std::min(lt - i, kFieldCap * 4)), text);
    std::string_view rest = xml.substr(lt);
    // Comments and CDATA must be handled before the search for '>', because their content may
    // contain one. A comment leaves text untouched, so "a<!-- x -->b" reads as "ab".
    if (rest.substr(0, 4) == "<!--") {
      const size_t e = xml.find("-->", lt + 4);
      if (e == std::string_view::npos) break;
      i = e + 3;
      continue;
    }
    if (rest.substr(0, 9) == "<![CDATA[") {
      const size_t e = xml.find("]]>", lt + 9);
      if (e == std::string_view::npos) break;
      // CDATA is literal, so it is added without decoding entities.
      if (text.size() < kFieldCap * 4) text.append(xml.substr(lt + 9, std::min(e - lt - 9, kFieldCap * 4)));
      i = e + 3;
      continue;
    }
    const size_t gt = xml.find('>', lt);
    if (gt == std::string_view::npos) break;
    std::string_view tag = xml.substr(lt + 1, gt - lt - 1);
    i = gt + 1;
    if (tag.empty() || tag[0] == '?' || tag[0] == '!') continue;  // declarations, DOCTYPE
    if (tag[0] == '/') {
      const std::string_view name = localName(trimBlanks(tag.substr(1)));
      // Close up to the matching element; a stray end tag is ignored.
      size_t k = stack.size();
      while (k > 0 && stack[k - 1] != name) --k;
      if (k == 0) continue;
      // k is the matching element's position counted from 1. With root, device and friendlyName
      // open, "</device>" gives k = 2: friendlyName closes first, then device, and root stays
      // open.
      while (stack.size() >= k) {
        // A copy is needed because onClose pops the string that stack.back() refers to.
        const std::string top = stack.back();
        onClose(top);
      }
      continue;
    }
    const bool selfClosing = tag.back() == '/';
    if (selfClosing) tag.remove_suffix(1);
    const size_t end = tag.find_first_of(" \t\r\n");
    const std::string name(localName(tag.substr(0, end)));
    if (name.empty()) continue;
    if (int(stack.size()) >= kMaxDepth) return std::nullopt;
    stack.push_back(name);
    // Drops the parent's text so far, so indentation before a child does not end up in the child's
    // value.
    text.clear();
    if (name == "device") {
      ++deviceDepth;
      sawDevice = true;
    }
    // Closed only after it was pushed and counted, so that an empty device element leaves
    // deviceDepth balanced.
    if (selfClosing) onClose(name);
  }
  if (!sawDevice) return std::nullopt;
  return d;
}

}  // namespace tarnwick::discovery::wire
