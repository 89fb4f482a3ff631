/*
 * Checks the text the port mapper reads and writes, with no socket or gateway involved. The tests
 * follow the order of a real exchange: the location in a search answer, the SOAP request, the
 * elements collected from XML, the WAN services a description offers, and the wording of errors.
 * Each feeds literal input to static functions and compares the whole result, so they share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include "UPnPTestNetwork.h"
#include "agent/setup/AgentUPnPError.h"
#include "agent/setup/AgentUPnPPortMapper.h"
#include "agent/setup/AgentUPnPXML.h"

namespace kestrova {
namespace agent_u_pn_p_wire_test {

using namespace kestrova::testing;
using Leaf = AgentUPnPXML::Collector::Leaf;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A line is split at its first colon, so the colons inside the URL survive; the name matches in
// any letter case, and blanks around name and value are dropped. Only http and https URLs with a
// host are accepted.
TEST(AgentUPnPWire, ReadsTheLocationOfAnSSDPAnswer) {
  struct Case {
    const char* answer;
    std::optional<std::string> expected;
  };
  // Lines end at CRLF only. With bare newlines the whole answer is one line, and since the first
  // line is not read as a header, no location is found.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n", "http://192.168.1.1:5000/rootDesc.xml"},
      {"HTTP/1.1 200 OK\r\nlocation:http://10.0.0.1/d.xml\r\n", "http://10.0.0.1/d.xml"},
      {"HTTP/1.1 200 OK\r\n \tLoCaTiOn \t: \t https://router.lan:443/x \t\r\n", "https://router.lan:443/x"},
      {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nno colon here\r\nLocation: http://10.0.0.1/a\r\n", "http://10.0.0.1/a"},
      // Only the first LOCATION counts, even when it is unusable.
      {"HTTP/1.1 200 OK\r\nLocation: http://10.0.0.1/first\r\nLocation: http://10.0.0.2/second\r\n", "http://10.0.0.1/first"},
      {"HTTP/1.1 200 OK\r\nLocation: ftp://10.0.0.1/d.xml\r\nLocation: http://10.0.0.2/second\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nLocation: file:///etc/passwd\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nLocation: http:///no-host\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nLocation: not a url\r\n", std::nullopt},
      {"LOCATION: http://10.0.0.1/only-line", std::nullopt},  // the first line is never read as a header
      {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\nLOCATION: http://10.0.0.1/bare-newlines\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentUPnPPortMapper::ssdpLocation(c.answer), c.expected) << c.answer;
}

TEST(AgentUPnPWire, WritesTheSOAPEnvelopeByteForByteWithEscaping) {
  // The service type lands in an attribute and the values in element text, and both are escaped.
  // The ampersand has to be handled before the other characters or in the same sweep: replaced
  // last, it would turn &lt; into &amp;lt;. An empty value still gets an opening and a closing
  // tag, and arguments keep the order given.
  const Bytes body = AgentUPnPPortMapper::soapEnvelope("urn:a&b<c:service:WANIPConnection:1", "AddPortMapping",
                                                       {{"NewRemoteHost", ""},
                                                        {"NewInternalClient", "R&D <lab>"},
                                                        {"NewPortMappingDescription", "\"it's\""}});
  EXPECT_EQ(textOf(body),
            "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
            "<u:AddPortMapping xmlns:u=\"urn:a&amp;b&lt;c:service:WANIPConnection:1\">"
            "<NewRemoteHost></NewRemoteHost><NewInternalClient>R&amp;D &lt;lab&gt;</NewInternalClient>"
            "<NewPortMappingDescription>&quot;it&apos;s&quot;</NewPortMappingDescription>"
            "</u:AddPortMapping></s:Body></s:Envelope>");
  // Without arguments the action element stays, empty but still carrying its namespace.
  EXPECT_EQ(textOf(AgentUPnPPortMapper::soapEnvelope(kWANIP, "GetExternalIPAddress", {})),
            "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
            "<u:GetExternalIPAddress xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
            "</u:GetExternalIPAddress></s:Body></s:Envelope>");
}

TEST(AgentUPnPWire, CollectsLeavesAndServicesByLocalName) {
  struct Case {
    const char* name;
    std::string document;
    // Elements without child elements, in document order and with repeats kept: NewA appears
    // twice. A comment inside the text does not split it, so x and y join to xy.
    std::vector<Leaf> leaves;
    // One map for each outermost service that was closed, holding only its direct leaves.
    std::vector<std::map<std::string, std::string>> services;
  };
  // In the nested case /inner is a leaf but stays out of the map, whose controlURL is /outer; url
  // is left out too because it sits inside icon. In the parse error case T2 was closed and counts
  // as a leaf, but its service was not, so only T1 yields a map.
  const Case cases[] = {
      {"prefixed answer leaves, text joined then trimmed",
       "<s:Envelope xmlns:s=\"urn:s\"><s:Body><u:R xmlns:u=\"urn:u\"><u:NewExternalIPAddress>\n 203.0.113.9 "
       "\t</u:NewExternalIPAddress><NewA>x<!-- c -->y</NewA><NewA>later</NewA></u:R></s:Body></s:Envelope>",
       {{"NewExternalIPAddress", "203.0.113.9"}, {"NewA", "xy"}, {"NewA", "later"}},
       {}},
      {"nested services: only direct leaves, the outermost service element, text of parents dropped",
       "<root xmlns=\"urn:d\"><service>text<serviceType>T1</serviceType><icon><url>/i.png</url></icon>"
       "<service><controlURL>/inner</controlURL></service><controlURL>/outer</controlURL></service>"
       "<device><service><serviceType>T2</serviceType></service></device></root>",
       {{"serviceType", "T1"}, {"url", "/i.png"}, {"controlURL", "/inner"}, {"controlURL", "/outer"}, {"serviceType", "T2"}},
       {{{"serviceType", "T1"}, {"controlURL", "/outer"}}, {{"serviceType", "T2"}}}},
      {"a parse error keeps what was closed before it",
       "<root><service><serviceType>T1</serviceType></service><service><serviceType>T2</serviceType><broken></root>",
       {{"serviceType", "T1"}, {"serviceType", "T2"}},
       {{{"serviceType", "T1"}}}},
      {"a document type is refused before anything is read",
       "<?xml version=\"1.0\"?><!DOCTYPE root [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>"
       "<root><service><serviceType>&b;</serviceType></service></root>",
       {},
       {}},
      {"an external entity is never fetched",
       "<!DOCTYPE root SYSTEM \"http://127.0.0.1:9/evil.dtd\"><root><NewX>&ext;</NewX></root>", {}, {}},
  };
  for (const auto& c : cases) {
    const auto collected = AgentUPnPXML::Collector::collect(bytesOf(c.document));
    EXPECT_EQ(collected.leaves, c.leaves) << c.name;
    EXPECT_EQ(collected.services, c.services) << c.name;
  }
  // The result is the last part between colons that is not empty. A trailing colon is therefore
  // skipped, and a name made only of colons comes back whole.
  EXPECT_EQ(AgentUPnPXML::Collector::localName("a:b:NewX"), "NewX");
  EXPECT_EQ(AgentUPnPXML::Collector::localName("NewX:"), "NewX");
  EXPECT_EQ(AgentUPnPXML::Collector::localName(":::"), ":::");
}

TEST(AgentUPnPWire, ListsWANServicesOfOneDescription) {
  const std::string location = "http://192.168.1.1:5000/rootDesc.xml";
  // Each entry tests one rule. The relative ctl/ip?x=1 resolves against /rootDesc.xml to
  // /ctl/ip?x=1. A control URL has to keep the location's host, compared in full: the foreign name
  // merely contains the router's address and is dropped. So are ftp, an empty URL, a type in lower
  // case and types other than the two WAN connections.
  const std::string description = descriptionWith({
      {kWANPPP, "/ppp"},
      {kWANIP, "ctl/ip?x=1"},
      {"urn:schemas-upnp-org:service:WANIPConnection:2", "http://192.168.1.1:5000/ip2"},
      {kWANIP, "http://ROUTER-is-not-192.168.1.1/foreign"},
      {kWANIP, "http://192.168.1.2:5000/other-host"},
      {kWANIP, "ftp://192.168.1.1/ftp"},
      {kWANIP, ""},
      {"urn:schemas-upnp-org:service:wanipconnection:1", "/lower-case-type"},
      {"urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", "/common"},
  });
  // WANIPConnection services come before WANPPPConnection, although the description lists the PPP
  // one first; the two IP services stay in the description's order.
  const std::vector<AgentUPnPPortMapper::Service> expected{
      {kWANIP, "http://192.168.1.1:5000/ctl/ip?x=1"},
      {"urn:schemas-upnp-org:service:WANIPConnection:2", "http://192.168.1.1:5000/ip2"},
      {kWANPPP, "http://192.168.1.1:5000/ppp"},
  };
  EXPECT_EQ(AgentUPnPPortMapper::wanServices(bytesOf(description), location), expected);
  // The host compares without regard to letter case.
  EXPECT_EQ(AgentUPnPPortMapper::wanServices(bytesOf(descriptionWith({{kWANIP, "http://Router.LAN/c"}})),
                                             "http://router.lan/d.xml"),
            (std::vector<AgentUPnPPortMapper::Service>{{kWANIP, "http://Router.LAN/c"}}));
}

TEST(AgentUPnPWire, ErrorMessagesCarryTheirDetails) {
  struct Case {
    AgentUPnPError error;
    const char* message;
  };
  // A missing fault code shows as a question mark, and a missing fault text drops the colon along
  // with it.
  const Case cases[] = {
      {AgentUPnPError::noWANService(2), "2 SSDP responder(s), but none offers WANIPConnection/WANPPPConnection"},
      {AgentUPnPError::descriptionUnavailable("timed out"), "UPnP device description unavailable: timed out"},
      {AgentUPnPError::soapFault("AddPortMapping", "718", "ConflictInMappingEntry"),
       "AddPortMapping refused (error 718: ConflictInMappingEntry)"},
      {AgentUPnPError::soapFault("AddPortMapping", "725", std::nullopt), "AddPortMapping refused (error 725)"},
      {AgentUPnPError::soapFault("AddPortMapping", std::nullopt, std::nullopt), "AddPortMapping refused (error ?)"},
      {AgentUPnPError::noLANAddress(), "this computer has no private LAN IPv4 address to map to"},
      {AgentUPnPError::noGateway(), "no UPnP gateway answered SSDP M-SEARCH"},
  };
  // what() returns a char pointer, so the characters have to be compared; EXPECT_EQ would compare
  // addresses.
  for (const auto& c : cases) EXPECT_STREQ(c.error.what(), c.message);
}

}  // namespace agent_u_pn_p_wire_test
}  // namespace kestrova
