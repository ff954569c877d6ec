// The UPnP port mapper: its texts byte for byte, its scans of what a gateway
// sends, and whole mappings against a scripted gateway on loopback through
// the platform's HTTP transport, with the listening window on virtual time.
#include "transport/p2p/upnp_port_mapper.hpp"

#include <netinet/in.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/http/curl_http_transport.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"
#include "support/log_capture.hpp"
#include "support/netns/fake_igd.hpp"
#include "transport/transport_loggers.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using test_support::FakeIgd;

// The start shared by the three SOAP bodies. It ends with a newline, while the complete bodies end
// right after the closing envelope tag.
const std::string kHead =
    "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n";
constexpr std::string_view kIp1 = "urn:schemas-upnp-org:service:WANIPConnection:1";

TEST(UPnPTexts, SearchAndSoapBodiesAreByteExact) {
  EXPECT_EQ(transportLoggerLabel(TransportLoggerOwner::upnpPortMapper), "UPnPPortMapper");
  EXPECT_EQ(transportLoggerLabel(TransportLoggerOwner::stunClient), "STUNClient");
  const auto search = UPnPPortMapper::searchRequest();
  // The lines with their CR LF make 99 bytes and the empty line that closes the request adds 2.
  EXPECT_EQ(search.size(), 101u);
  EXPECT_EQ(search,
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
            "ST: upnp:rootdevice\r\n\r\n");
  EXPECT_EQ(UPnPPortMapper::externalAddressBody(kIp1),
            kHead + "<s:Body>\n<u:GetExternalIPAddress xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\n"
                    "</u:GetExternalIPAddress>\n</s:Body>\n</s:Envelope>");
  // The external port comes first, then the internal one. They differ here, so swapped arguments
  // would show in the text.
  EXPECT_EQ(UPnPPortMapper::addPortMappingBody(kIp1, 4242, 4243, "10.10.2.5"),
            kHead + "<s:Body>\n<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\n"
                    "<NewRemoteHost></NewRemoteHost>\n<NewExternalPort>4242</NewExternalPort>\n"
                    "<NewProtocol>UDP</NewProtocol>\n<NewInternalPort>4243</NewInternalPort>\n"
                    "<NewInternalClient>10.10.2.5</NewInternalClient>\n<NewEnabled>1</NewEnabled>\n"
                    "<NewPortMappingDescription>QEL P2P Direct</NewPortMappingDescription>\n"
                    "<NewLeaseDuration>3600</NewLeaseDuration>\n</u:AddPortMapping>\n</s:Body>\n</s:Envelope>");
  // A mapping is identified for removal by remote host, external port and protocol, so neither the
  // internal client nor the internal port appears.
  EXPECT_EQ(UPnPPortMapper::deletePortMappingBody(kIp1, 80),
            kHead + "<s:Body>\n<u:DeletePortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\n"
                    "<NewRemoteHost></NewRemoteHost>\n<NewExternalPort>80</NewExternalPort>\n"
                    "<NewProtocol>UDP</NewProtocol>\n</u:DeletePortMapping>\n</s:Body>\n</s:Envelope>");
}

TEST(UPnPTexts, HeaderValueMatchesTheNameInAnyCaseWithoutASpaceBeforeTheColon) {
  // Each pair holds a message and the path of the URL expected from it, or nothing if no URL
  // results. Blanks around the value are cut before it is parsed, and a value that is no URL
  // counts like a missing header. In the last message the first of two LOCATION lines wins, even
  // though the second has no line end.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"HTTP/1.1 200 OK\r\nLocation:  http://10.0.0.1:5000/rootDesc.xml \t\r\n", "/rootDesc.xml"},
      {"HTTP/1.1 200 OK\r\nlOcAtIoN:http://10.0.0.1/a\r\n\r\n", "/a"},
      {"HTTP/1.1 200 OK\r\nLOCATION : http://10.0.0.1/a\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nLOCATION: not a url\r\n", std::nullopt},
      {"LOCATION: http://10.0.0.1/first\r\nLOCATION: http://10.0.0.1/second", "/first"},
  };
  for (const auto& [text, path] : cases) {
    SCOPED_TRACE(text);
    const auto url = UPnPPortMapper::headerValue("LOCATION", text);
    // Presence is compared first, so the path below is read only when both sides have one.
    ASSERT_EQ(url.has_value(), path.has_value());
    if (url) EXPECT_EQ(url->path, *path);
  }
}

TEST(UPnPTexts, DescriptionGivesTheFirstServiceTypeInListOrder) {
  // The query and the fragment are there to show that neither is carried over into a control URL
  // built from a bare path.
  const auto location = platform::Url::parse("http://192.168.1.1:5000/rootDesc.xml?x=1#y").value();
  // Builds the smallest service entry the scan needs: a type followed by its control URL.
  const auto service = [](std::string_view type, std::string_view control) {
    return "<service><serviceType>" + std::string(type) + "</serviceType>\n<controlURL>" + std::string(control) +
           "</controlURL></service>";
  };
  struct Case {
    const char* name;
    std::string description;
    std::optional<std::pair<std::string, std::string>> expected;  // control URL text, service type
  };
  // The service types are tried in the order of wanServiceTypes, so the position in the
  // description does not matter. In the case with a missing tag the next closing controlURL tag
  // belongs to the other service; a scan that ran on to it would take in that service's markup,
  // and the expected result is /ppp instead. Blanks around a path are trimmed, while a blank
  // inside it makes the text unusable.
  const std::vector<Case> cases{
      {"path replaced, query and fragment dropped", service(kIp1, "  /ctl/IPConn\n"),
       std::pair{"http://192.168.1.1:5000/ctl/IPConn", std::string(kIp1)}},
      {"WANIPConnection:2 before WANPPPConnection:1 whatever the order",
       service("urn:schemas-upnp-org:service:WANPPPConnection:1", "/ppp") +
           service("urn:schemas-upnp-org:service:WANIPConnection:2", "/ip2"),
       std::pair{"http://192.168.1.1:5000/ip2", std::string("urn:schemas-upnp-org:service:WANIPConnection:2")}},
      {"an absolute control URL is taken unchanged", service(kIp1, "http://192.168.1.1:49000/upnp/control"),
       std::pair{"http://192.168.1.1:49000/upnp/control", std::string(kIp1)}},
      {"a missing closing tag moves on to the next type",
       "<serviceType>" + std::string(kIp1) + "</serviceType><controlURL>/broken" +
           service("urn:schemas-upnp-org:service:WANPPPConnection:1", "/ppp"),
       std::pair{"http://192.168.1.1:5000/ppp", std::string("urn:schemas-upnp-org:service:WANPPPConnection:1")}},
      {"a closing tag before the opening one", "</controlURL>" + std::string(kIp1) + "<controlURL>/x", std::nullopt},
      {"a control text that is no path", service(kIp1, "ctl IPConn"), std::nullopt},
      {"no known service", service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "/l3f"), std::nullopt},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const auto gateway =
        UPnPPortMapper::gatewayFromDescription(testCase.description, location, UPnPPortMapper::wanServiceTypes);
    ASSERT_EQ(gateway.has_value(), testCase.expected.has_value());
    // Both sides are empty at this point, as the assertion above has compared them.
    if (!gateway) continue;
    EXPECT_EQ(UPnPPortMapper::urlText(gateway->controlURL), testCase.expected->first);
    EXPECT_EQ(gateway->serviceType, testCase.expected->second);
  }
}

TEST(UPnPTexts, ExternalAddressIsTrimmedOfSpacesAndTabsOnly) {
  EXPECT_EQ(UPnPPortMapper::externalAddressFromAnswer("<NewExternalIPAddress> \t203.0.113.7 </NewExternalIPAddress>"),
            "203.0.113.7");
  EXPECT_EQ(UPnPPortMapper::externalAddressFromAnswer("<NewExternalIPAddress></NewExternalIPAddress>"), std::nullopt);
  // Blanks alone leave nothing after trimming and count as no address, just like an empty element.
  EXPECT_EQ(UPnPPortMapper::externalAddressFromAnswer("<NewExternalIPAddress>  </NewExternalIPAddress>"), std::nullopt);
  // The closing tag has to come after the opening one; finding both somewhere in the text is not
  // enough.
  EXPECT_EQ(UPnPPortMapper::externalAddressFromAnswer("</NewExternalIPAddress><NewExternalIPAddress>x"), std::nullopt);
  EXPECT_EQ(UPnPPortMapper::externalAddressFromAnswer("<NewExternalIPAddress>1.2.3.4"), std::nullopt);
}

TEST(UPnPTexts, TheInternalClientIsAnUpInterfaceOnTheGatewaysSubnet) {
  using platform::InterfaceAddress;
  const auto v4 = [](std::string name, std::string address, int prefix, bool up = true) {
    return InterfaceAddress{.name = std::move(name), .up = up, .running = up, .loopback = name == "lo",
                            .family = AF_INET, .address = std::move(address), .prefixLength = prefix};
  };
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> interfaces;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases{
      {"only loopback and link-local", {v4("lo", "127.0.0.1", 8), v4("eth0", "169.254.3.4", 16)}, std::nullopt},
      {"a VPN listed first is passed over", {v4("tun0", "10.8.0.2", 24), v4("eth0", "192.168.1.20", 24)},
       "192.168.1.20"},
      {"a down interface on the subnet is passed over",
       {v4("eth1", "192.168.1.30", 24, false), v4("br0", "192.168.1.40", 16)}, "192.168.1.40"},
      {"no interface holds the gateway", {v4("eth0", "10.10.2.5", 24)}, std::nullopt},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    EXPECT_EQ(UPnPPortMapper::localIPv4Address(testCase.interfaces, "192.168.1.1"), testCase.expected);
  }
}

// Calls run on the test's virtual-time loop; the SSDP socket on a real I/O
// queue, the HTTP requests through libcurl's worker.
class UPnPPortMapperTest : public ::testing::Test {
 protected:
  // Sends the search to the scripted gateway on loopback instead of the multicast group. The
  // mapper is given the fixture's loop, queue, transport and interface list, which outlive a
  // mapper local to a test.
  UPnPPortMapper mapperFor(std::uint16_t ssdpPort) {
    return UPnPPortMapper({.owner = owner, .io = io, .http = http, .interfaces = interfaces,
                           .ssdpHost = "127.0.0.1", .ssdpPort = ssdpPort});
  }

  template <class T>
  const platform::Outcome<T>& finish(const platform::Task<T>& task) {
    // The reference returned below is to the task's outcome, so the task has to stay alive while
    // it is read.
    waitFor([&] { return task.isDone(); });
    return task.result();
  }

  template <class Done>
  void waitFor(Done done) {
    // Real time bounds the wait, so an answer that never comes fails the test instead of blocking
    // it.
    const auto bound = std::chrono::steady_clock::now() + 20s;
    while (true) {
      // Runs what is ready before looking at the condition, because completions from the I/O queue
      // and the HTTP worker take effect on this loop. The virtual clock is left alone, so the
      // listening window cannot close during the wait.
      owner.runUntilIdle();
      if (done()) return;
      if (std::chrono::steady_clock::now() > bound) throw std::runtime_error("no answer on loopback");
      std::this_thread::sleep_for(1ms);
    }
  }

  // Lets real answers in flight arrive and be handled without moving time.
  void settle() {
    // There is no condition to wait for when a test expects that nothing happens, so a fixed 200
    // ms of real time is spent draining the loop.
    const auto until = std::chrono::steady_clock::now() + 200ms;
    while (std::chrono::steady_clock::now() < until) {
      owner.runUntilIdle();
      std::this_thread::sleep_for(2ms);
    }
  }

  // Members are destroyed in reverse order, so the virtual-time loop goes before the HTTP
  // transport and the I/O queue goes last.
  platform::SerialQueue io{"qel.test.upnp-io"};
  platform::CurlHttpTransport http;
  platform::ListedInterfaceAddressSource interfaces{{}};
  platform::ManualExecutor owner;
  test_support::LogCapture log{transportLogger(TransportLoggerOwner::upnpPortMapper)};
};

TEST_F(UPnPPortMapperTest, ThePlatformTransportSpeaksPlainHttpOnlyWhenAskedAndCapsBodies) {
  FakeIgd igd;
  const std::string base = "http://127.0.0.1:" + std::to_string(igd.httpPort());
  const auto send = [&](platform::HttpRequest request) {
    auto task = platform::spawn(owner, http.send(std::move(request)));
    // Returns a copy of the outcome, because the task that holds it ends with this call.
    return *finish(task);
  };
  EXPECT_FALSE(send({.url = base + "/rootDesc.xml"}).has_value());  // https only by default
  const auto plain = send({.url = base + "/rootDesc.xml", .allowedSchemes = "http", .bypassProxy = true});
  ASSERT_TRUE(plain.has_value()) << plain.error().description();
  EXPECT_EQ(plain->body, FakeIgd::defaultDescription("/ctl/IPConn"));
  // The description is longer than 16 bytes, so the request fails instead of returning a shortened
  // body, and a flag of its own tells this failure from others.
  const auto capped = send({.url = base + "/rootDesc.xml", .maximumReplyBytes = 16, .allowedSchemes = "http"});
  ASSERT_FALSE(capped.has_value());
  EXPECT_TRUE(capped.error().replyTooLarge);
  const auto redirect = send({.url = base + "/redirect.xml", .allowedSchemes = "http"});
  // The 302 is handed back as an ordinary reply; what to do with it is left to the caller.
  ASSERT_TRUE(redirect.has_value());
  EXPECT_EQ(redirect->status, 302);
  EXPECT_EQ(igd.requests().size(), 3u);  // the refused one never left, the redirect was not followed
}

TEST_F(UPnPPortMapperTest, MapsThePortThroughTheGatewaysControlURL) {
  FakeIgd igd;
  auto mapper = mapperFor(igd.ssdpPort());
  auto task = platform::spawn(owner, mapper.tryMapPort(4242));
  const auto& mapping = *finish(task);
  ASSERT_TRUE(mapping.has_value());
  const std::string controlURL = "http://127.0.0.1:" + std::to_string(igd.httpPort()) + "/ctl/IPConn";
  // The mapping carries the control URL and the service type along with the address and port,
  // which is all that a later removal needs.
  EXPECT_EQ(*mapping, (UPnPPortMapper::Mapping{"203.0.113.7", 4242, controlURL, std::string(kIp1)}));
  // One search is enough when the gateway answers.
  EXPECT_EQ(igd.searches(), std::vector<std::string>{UPnPPortMapper::searchRequest()});

  const auto requests = igd.requests();
  // The steps are the description, the external address and then the mapping. The assertion also
  // guards the indexing below.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method + " " + requests[0].path, "GET /rootDesc.xml");
  // The SOAPAction value is the service type, a # and the action name, and the quotation marks
  // belong to it.
  EXPECT_EQ(requests[1].soapAction, "\"urn:schemas-upnp-org:service:WANIPConnection:1#GetExternalIPAddress\"");
  EXPECT_EQ(requests[1].contentType, "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(requests[1].body, UPnPPortMapper::externalAddressBody(kIp1));
  EXPECT_EQ(requests[2].soapAction, "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");
  // No interface of the listed source is on the gateway's subnet.
  EXPECT_EQ(requests[2].body, UPnPPortMapper::addPortMappingBody(kIp1, 4242, 4242, "0.0.0.0"));
  EXPECT_EQ(log.messages().back(), "UPnP: mapped port 4242 -> 203.0.113.7:4242");

  auto removal = platform::spawn(owner, mapper.removeMapping(*mapping));
  finish(removal);
  // Exactly one request is added: the removal uses the control URL stored in the mapping and does
  // not fetch the description again.
  ASSERT_EQ(igd.requests().size(), 4u);
  EXPECT_EQ(igd.requests()[3].body, UPnPPortMapper::deletePortMappingBody(kIp1, 4242));
  EXPECT_EQ(log.messages().back(), "UPnP: removed port mapping 4242");
}

TEST_F(UPnPPortMapperTest, ARefusedOrUnreadableStepGivesNoMappingAndItsLine) {
  struct Case {
    const char* name;
    FakeIgd::Script script;
    std::string line;
    std::size_t requests;
  };
  FakeIgd::Script refused;
  // The refusal comes at the last step, after the description and the external address have been
  // obtained, hence three requests.
  refused.addPortMappingStatus = 500;
  FakeIgd::Script emptyAddress;
  // Without an external address the mapper gives up before asking for a mapping, so no port is
  // opened and the count stops at two.
  emptyAddress.externalAddress = "";
  const std::vector<Case> cases{
      {"status 500", refused, "UPnP: exact port mapping failed for 4242", 3},
      {"empty external address", emptyAddress, "UPnP: failed to get external IP", 2},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // The capture lives as long as the test, so lines of the previous case have to be removed for
    // the exact comparison below.
    log.messages().clear();
    FakeIgd igd(testCase.script);
    auto mapper = mapperFor(igd.ssdpPort());
    auto task = platform::spawn(owner, mapper.tryMapPort(4242));
    // The task completes normally and yields an empty mapping; a refusal is not reported as an
    // exception.
    EXPECT_EQ(*finish(task), std::nullopt);
    EXPECT_EQ(log.messages(), std::vector<std::string>{testCase.line});
    // One try at the exact port, never another.
    EXPECT_EQ(igd.requests().size(), testCase.requests);
  }
}

TEST_F(UPnPPortMapperTest, FollowsOnlyPlainHttpToTheAnsweringAddressAndNoRedirect) {
  struct Case {
    const char* name;
    // A function rather than a fixed text, because the line has to contain the HTTP port, which
    // the gateway passes in.
    std::function<std::string(std::uint16_t)> location;
    std::size_t requests;  // what reached the gateway's HTTP server
  };
  // A count of 0 means the URL was turned down before anything was fetched from it. The redirect
  // costs one request, whose 302 is not followed. In the last case the description itself is
  // fetched, and only then is its control URL rejected for naming another host.
  const std::vector<Case> cases{
      {"another host",
       [](std::uint16_t port) { return "LOCATION: http://127.0.0.2:" + std::to_string(port) + "/rootDesc.xml"; }, 0},
      {"an ftp URL", [](std::uint16_t port) { return "LOCATION: ftp://127.0.0.1:" + std::to_string(port) + "/rootDesc.xml"; },
       0},
      {"a redirect", [](std::uint16_t port) { return "LOCATION: http://127.0.0.1:" + std::to_string(port) + "/redirect.xml"; },
       1},
      {"a control URL on another host", [](std::uint16_t port) {
         return "LOCATION: http://127.0.0.1:" + std::to_string(port) + "/rootDesc.xml";
       }, 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    log.messages().clear();
    FakeIgd::Script script;
    script.locationLine = cases[i].location;
    // The index refers to the last entry of the table and has to follow it if cases are added or
    // reordered.
    if (i == 3) script.description = FakeIgd::defaultDescription("http://127.0.0.2:1/ctl/IPConn");
    FakeIgd igd(script);
    auto mapper = mapperFor(igd.ssdpPort());
    auto task = platform::spawn(owner, mapper.tryMapPort(4242));
    // The unsuitable answer has to be sent and handled before the clock moves. Otherwise the
    // window could close first, and the test would pass without the answer ever being judged.
    waitFor([&] { return igd.searchesAnswered() == 1; });
    settle();
    // A rejected answer does not end the search; the mapper goes on listening until the full
    // window has passed.
    EXPECT_FALSE(task.isDone());
    // Three seconds is the whole listening window, so this single step ends it.
    owner.advance(3s);
    EXPECT_EQ(*finish(task), std::nullopt);
    EXPECT_EQ(igd.requests().size(), cases[i].requests);
    EXPECT_EQ(log.messages().back(), "UPnP: no gateway discovered");
  }
}

TEST_F(UPnPPortMapperTest, ThreeSecondsOfSilenceGiveNoMapping) {
  FakeIgd::Script silent;
  silent.locationLine = [](std::uint16_t) { return std::string(); };
  FakeIgd igd(silent);
  auto mapper = mapperFor(igd.ssdpPort());
  auto task = platform::spawn(owner, mapper.tryMapPort(4242));
  // The gateway having the search does not mean the mapper listens yet: its
  // send's completion may still be on its way back to the owner, and the
  // three seconds start only when the listening window is armed.
  waitFor([&] { return igd.searches().size() == 1 && owner.pendingTimers() > 0; });
  // One millisecond short of the window the mapper still waits, and the step to exactly 3000 ms
  // ends it, so the limit itself counts as expired.
  owner.advance(2999ms);
  EXPECT_FALSE(task.isDone());
  owner.advance(1ms);
  EXPECT_EQ(*finish(task), std::nullopt);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"UPnP: no gateway discovered"});
}

TEST_F(UPnPPortMapperTest, RemovalLogsEvenWhenTheGatewayCannotBeReached) {
  // The search port plays no part here, since a removal goes straight to the control URL in the
  // mapping.
  auto mapper = mapperFor(9);
  auto task = platform::spawn(owner, mapper.removeMapping({"203.0.113.7", 4242, "http://127.0.0.1:9/ctl", std::string(kIp1)}));
  finish(task);
  // The line is written although the request could not succeed, so it records that a removal was
  // tried, not that the gateway has dropped the mapping.
  EXPECT_EQ(log.messages(), std::vector<std::string>{"UPnP: removed port mapping 4242"});
}

}  // namespace
}  // namespace qel::transport
