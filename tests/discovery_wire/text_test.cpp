/*
 * Checks the parsers for text that comes from the network: HTTP request heads and responses, SSDP
 * messages, and UPnP device descriptions. For UPnP they form a chain: an SSDP answer yields a
 * location, fetchableLocation decides whether it may be requested, parseHttpResponse takes the
 * body out of the reply, and parseUpnpDescription reads the device from it. The tests call each
 * step separately on literal input, without sockets. Parsers report refusal through a result that
 * tests false, and sizes are tried beyond the caps to show whether text is cut or the whole input
 * refused.
 */
#include <gtest/gtest.h>

#include "tarnwick/discovery/wire/bytes.h"
#include "tarnwick/discovery/wire/http.h"
#include "tarnwick/discovery/wire/ssdp.h"

using namespace tarnwick::discovery::wire;

TEST(HttpHead, RequestsFromCapturedPayloads) {
  // The texts of a case with ok = false are placeholders and are not compared. In the cut head,
  // the agent line has no line end, so its partial value is left out while the complete Host line
  // before it still counts.
  struct Case {
    const char* what;
    std::string payload;
    bool ok;
    const char *method, *target, *ua, *host;
  } cases[] = {
      {"browser request", "GET /a?b=1 HTTP/1.1\r\nHost: 10.0.0.2\r\nuser-agent:  Mozilla/5.0 (X11)  \r\n\r\nbody", true,
       "GET", "/a?b=1", "Mozilla/5.0 (X11)", "10.0.0.2"},
      {"bare line ends, first header wins", "POST /x HTTP/1.0\nUser-Agent: one\nUser-Agent: two\n\n", true, "POST", "/x",
       "one", ""},
      {"head cut inside the agent line", "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: Mozi", true, "GET", "/", "", "h"},
      {"response, not a request", "HTTP/1.1 200 OK\r\n\r\n", false, "", "", "", ""},
      {"lower-case method", "get / HTTP/1.1\r\n\r\n", false, "", "", "", ""},
      {"no version", "GET /\r\n\r\n", false, "", "", "", ""},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", false, "", "", "", ""},
      {"binary", std::string("\x16\x03\x01\x02\x00\x01", 6), false, "", "", "", ""},
      {"no complete line", "GET / HTTP/1.1", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto h = parseHttpRequestHead(c.payload);
    // ASSERT stops the test on a mismatch, so past the next line `h` is known to hold a value.
    ASSERT_EQ(bool(h), c.ok) << c.what;
    if (!h) continue;
    EXPECT_EQ(h->method, c.method) << c.what;
    EXPECT_EQ(h->target, c.target) << c.what;
    EXPECT_EQ(h->userAgent, c.ua) << c.what;
    EXPECT_EQ(h->host, c.host) << c.what;
  }
}

// Overlong texts are shortened to their caps and the request is still accepted, unlike an
// oversized response body or description, which is refused whole.
TEST(HttpHead, TextsAreCapped) {
  const std::string ua(5000, 'u');
  auto h = parseHttpRequestHead("GET /" + std::string(3000, 'p') + " HTTP/1.1\r\nUser-Agent: " + ua + "\r\n\r\n");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->userAgent.size(), kHttpUserAgentCap);
  EXPECT_EQ(h->target.size(), kHttpTargetCap);
  // A multi-byte character at the cut is dropped whole.
  EXPECT_EQ(cleanText("ab\xc3\xa9", 3), "ab");
  // CR and LF each become a space, which gives the two between x and y; whitespace and the control
  // character at the ends disappear.
  EXPECT_EQ(cleanText(" \t x\r\ny \x01", 100), "x  y");
}

TEST(HttpHead, FetchedResponses) {
  // The body ends after the 5 bytes announced, and the remaining " world" is ignored.
  auto r = parseHttpResponse("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello world", 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  // The chunk sizes are hexadecimal, and what follows the semicolon is an extension to skip. The
  // second chunk's 6 bytes include its leading space, and the chunk of size 0 ends the body.
  r = parseHttpResponse("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello world");
  // Without a length the body runs to the end of the input. An error status still parses, so the
  // caller has to look at `status` itself.
  r = parseHttpResponse("HTTP/1.0 404 Not Found\r\n\r\nnope", 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_FALSE(parseHttpResponse("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort", 100)) << "cut short";
  // The limit of 100 applies to the body: 101 bytes are refused rather than cut.
  EXPECT_FALSE(parseHttpResponse("HTTP/1.1 200 OK\r\n\r\n" + std::string(101, 'x'), 100)) << "over the limit";
  // Ten hex digits make a size that does not fit 32 bits, so it must not wrap round to something
  // small.
  EXPECT_FALSE(parseHttpResponse("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffff\r\nx", 100));
  // Hex 40 is 64 bytes, within the limit, but just one of them is there.
  EXPECT_FALSE(parseHttpResponse("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\nx", 100));
  EXPECT_FALSE(parseHttpResponse("SSH-2.0-OpenSSH\r\n\r\n", 100));
}

TEST(Ssdp, SearchRequestAndAnswers) {
  EXPECT_EQ(ssdpSearchRequest("upnp:rootdevice", 3),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 3\r\nST: upnp:rootdevice\r\n\r\n");
  // The header names come in mixed case here, and lookup has to ignore it.
  auto a = parseSsdpMessage(
      "HTTP/1.1 200 OK\r\nCache-Control: max-age=1800\r\nlocation: http://10.0.0.5:49152/d.xml\r\nST: upnp:rootdevice\r\n"
      "USN: uuid:abc::upnp:rootdevice\r\nServer: Linux/6 UPnP/1.1 test/1\r\nEXT:\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->notify);
  EXPECT_EQ(a->location, "http://10.0.0.5:49152/d.xml");
  EXPECT_EQ(a->st, "upnp:rootdevice");
  EXPECT_EQ(a->usn, "uuid:abc::upnp:rootdevice");
  EXPECT_EQ(a->server, "Linux/6 UPnP/1.1 test/1");
  // An announcement names its type in NT instead of ST; the parser puts it in the same `st` field,
  // and `notify` tells the two kinds apart.
  auto n = parseSsdpMessage("NOTIFY * HTTP/1.1\r\nNT: urn:x:device:y:1\r\nNTS: ssdp:alive\r\nLOCATION: http://10.0.0.5/\r\n\r\n");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->notify);
  EXPECT_EQ(n->st, "urn:x:device:y:1");
  EXPECT_EQ(n->nts, "ssdp:alive");
  EXPECT_FALSE(parseSsdpMessage("HTTP/1.1 404 Not Found\r\n\r\n"));
  // Searches go to the same multicast group and port, so a listener may also see them; they are
  // neither an answer nor an announcement.
  EXPECT_FALSE(parseSsdpMessage(ssdpSearchRequest()));
}

// The location is text the responder chose, so it is accepted only as plain http to the literal
// address the answer came from, with that address inside the scanned network.
TEST(Ssdp, OnlyTheAnsweringDevicesOwnLocationIsFetched) {
  const uint32_t responder = *parseIpv4("10.9.0.5");
  const Ipv4Network net{*parseIpv4("10.9.0.0"), 24};
  struct Case {
    const char* location;
    bool fetch;
  } cases[] = {
      {"http://10.9.0.5:49152/desc.xml", true},
      {"HTTP://10.9.0.5/", true},
      {"http://10.9.0.5", true},
      {"http://10.9.0.6:80/desc.xml", false},  // another device
      {"http://192.0.2.1/desc.xml", false},  // outside the network
      {"http://printer.local/desc.xml", false},  // a name could resolve anywhere
      {"https://10.9.0.5/desc.xml", false},
      {"http://user@10.9.0.5/", false},
      {"http://10.9.0.5:0/", false},
      {"http://10.9.0.5:99999/", false},
      {"http://10.9.0.5/a b", false},
      {"http://10.9.0.5./", false},
      {"http://010.9.0.5x/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(fetchableLocation(c.location, responder, net)), c.fetch) << c.location;
  // The query stays in the path, while the fragment is dropped because HTTP does not send it to
  // the server.
  auto u = fetchableLocation("http://10.9.0.5:8080/x.xml?y=1#frag", responder, net);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->port, 8080);
  EXPECT_EQ(u->path, "/x.xml?y=1");
  // A responder outside the scanned network is never fetched from.
  EXPECT_FALSE(fetchableLocation("http://192.0.2.1/", *parseIpv4("192.0.2.1"), net));
}

TEST(UpnpDescription, RootAndNestedDevices) {
  // The root and outer device carry a namespace prefix and the inner device does not, so elements
  // have to match by local name. The commented-out friendly name and the inner device's one both
  // test that the root device's name is kept.
  const std::string xml = R"(<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE x>
<u:root xmlns:u="urn:schemas-upnp-org:device-1-0">
 <specVersion><major>1</major><minor>0</minor></specVersion>
 <u:device>
  <deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
  <friendlyName>Home &amp; Office &#x263A; router</friendlyName>
  <manufacturer><![CDATA[Acme <Networks>]]></manufacturer>
  <modelName>AR-100</modelName><modelNumber>2</modelNumber>
  <!-- <friendlyName>not this</friendlyName> -->
  <iconList><icon><mimetype>image/png</mimetype></icon></iconList>
  <serviceList>
   <service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType></service>
  </serviceList>
  <deviceList>
   <device>
    <deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
    <friendlyName>inner name</friendlyName>
    <serviceList><service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType></service>
    <service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType></service></serviceList>
   </device>
  </deviceList>
 </u:device>
</u:root>)";
  auto d = parseUpnpDescription(xml);
  ASSERT_TRUE(d);
  // The reference &#x263A; becomes the three UTF-8 bytes e2 98 ba.
  EXPECT_EQ(d->friendlyName, "Home & Office \xe2\x98\xba router");
  EXPECT_EQ(d->manufacturer, "Acme <Networks>");
  EXPECT_EQ(d->modelName, "AR-100");
  EXPECT_EQ(d->modelNumber, "2");
  // Types are gathered from both levels into sets, so Layer3Forwarding, listed by both devices,
  // appears once.
  EXPECT_EQ(d->deviceTypes, (std::set<std::string>{"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                                   "urn:schemas-upnp-org:device:WANDevice:1"}));
  EXPECT_EQ(d->serviceTypes, (std::set<std::string>{"urn:schemas-upnp-org:service:Layer3Forwarding:1",
                                                    "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1"}));
}

TEST(UpnpDescription, LimitsAndBrokenDocuments) {
  EXPECT_FALSE(parseUpnpDescription("<root><specVersion/></root>")) << "no device";
  EXPECT_FALSE(parseUpnpDescription("not xml at all"));
  std::string deep;
  // Together with root and device this nests 42 levels.
  for (int i = 0; i < 40; ++i) deep += "<a>";
  EXPECT_FALSE(parseUpnpDescription("<root><device>" + deep + "</device></root>")) << "too deep";
  // The padding alone equals the maximum, so the surrounding tags push the document over it.
  EXPECT_FALSE(parseUpnpDescription("<root><device>" + std::string(kUpnpMaxDocument, ' ') + "</device></root>"));
  // Unclosed elements and stray end tags still give what was read.
  auto d = parseUpnpDescription("<root><device><friendlyName>TV</friendlyName></x><modelName>M" + std::string(300, 'm'));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->friendlyName, "TV");
  auto big = parseUpnpDescription("<root><device><friendlyName>" + std::string(1000, 'n') + "</friendlyName></device></root>");
  ASSERT_TRUE(big);
  // A name of 1000 characters is cut to 256 and the document is still accepted.
  EXPECT_EQ(big->friendlyName.size(), 256u);
  std::string many = "<root><device><serviceList>";
  // The 100 names all differ, so the 64 left at the end come from the cap and not from duplicates
  // merging in the set.
  for (int i = 0; i < 100; ++i) many += "<service><serviceType>t" + std::to_string(i) + "</serviceType></service>";
  auto m = parseUpnpDescription(many + "</serviceList></device></root>");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->serviceTypes.size(), 64u);
}
