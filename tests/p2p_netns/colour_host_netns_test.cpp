// The test colour host behind router B, where miniupnpd forwards its direct
// server, with the relay on the "internet" (203.0.113.10) and both viewers
// on LAN A: the primary viewer dials the host directly through router B,
// the relay receiver reads the host's fan-out from the relay. Each side's
// threads are made inside its namespace, the relay's too. Real time: the
// kernel and the daemons keep their own clocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/curl_http_transport.hpp"
#include "platform/network/interface_address_source.hpp"
#include "platform/room/loopback_room.hpp"
#include "relay/local_relay.hpp"
#include "support/netns/netns_bed.hpp"
#include "support/netns/netns_bed_suite.hpp"
#include "support/test_colour_host.hpp"
#include "support/test_colour_viewers.hpp"

namespace qel::transport {
namespace colour_host_netns_test {

using qel::testing::TestColourHost;
using qel::testing::TestColourHostOptions;
using test_support::NetnsBed;

// Runs a relay, a host and two viewers in one process, but builds each while the calling thread is
// inside the network namespace it belongs to. The objects are held by pointers declared outside
// those blocks, so they outlive the visit to the namespace. Once every path is up, the host sends
// a short programme, and what each viewer received is compared byte for byte with what was sent.
constexpr const char* kRelayAddress = NetnsBed::kCoturnPrimary;  // the relay shares coturn's address, not its port
constexpr const char* kPublisherToken = "netns-colour-publisher";
constexpr const char* kViewerToken = "netns-colour-viewer";

class ColourHostNetnsTest : public test_support::NetnsBedSuite {
 protected:
  void SetUp() override {
    NetnsBedSuite::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked before the
    // daemon is asked for.
    if (IsSkipped()) return;
    ensureMiniupnpd();
  }
};

TEST_F(ColourHostNetnsTest, BehindRouterBTheHostReachesItsPrimaryDirectlyAndFansOutThroughTheInternetRelay) {
  std::unique_ptr<relay::LocalRelay> relay;
  {
    // Lasts until the end of the block. New sockets and threads take the namespace of the thread
    // that creates them, so the relay must start in here.
    const NetnsBed::Entered inside("net");
    relay::RelayOptions options;
    options.listenAddress = kRelayAddress;
    // Port 0 leaves the choice to the kernel, so the others take the relay's address from
    // receiverUrl().
    options.port = 0;
    ASSERT_TRUE(options.tokens.add(relay::RelayRole::publisher, "*", kPublisherToken));
    ASSERT_TRUE(options.tokens.add(relay::RelayRole::subscriber, "*", kViewerToken));
    auto started = relay::LocalRelay::start(
        std::move(options),
        {.certificateDnsNames = {}, .certificateAddresses = {kRelayAddress}, .urlHost = kRelayAddress});
    ASSERT_TRUE(started) << started.error();
    relay = std::move(*started);
  }
  auto service = std::make_shared<platform::room::LoopbackRoom>();
  service->createRoom("session");

  // Declared before host, which keeps a plain pointer to it. If an assertion returns early, the
  // host is then still destroyed first.
  std::unique_ptr<platform::CurlHttpTransport> gateway;
  std::unique_ptr<TestColourHost> host;
  {
    // The interface addresses given to the host are also read in this block, as they depend on the
    // namespace of the asking thread.
    const NetnsBed::Entered inside("b");
    gateway = std::make_unique<platform::CurlHttpTransport>();
    // Starts with no servers and then adds just the STUN server and UPnP that this test needs.
    auto network = TestColourHostOptions::withoutServers();
    network.stunServers = {{NetnsBed::kCoturnSecondary, 3478}};
    network.upnpEnabled = true;
    host = std::make_unique<TestColourHost>(
        TestColourHostOptions{.service = service,
                              .relayURL = relay->receiverUrl(),
                              .relayToken = kPublisherToken,
                              .interfaces = platform::makeSystemInterfaceAddressSource()->interfaceAddresses(),
                              .network = network,
                              .gateway = gateway.get(),
                              .framesPerSecond = 25,
                              .frameBytes = 12'000,
                              .chunkPayloadBytes = 4'000});
  }
  host->start();
  std::unique_ptr<testing::DirectViewer> direct;
  std::unique_ptr<testing::RelayViewer> relayed;
  {
    const NetnsBed::Entered inside("a");
    direct = std::make_unique<testing::DirectViewer>(
        service, "viewer-1", platform::makeSystemInterfaceAddressSource()->interfaceAddresses());
    relayed = std::make_unique<testing::RelayViewer>(relay->receiverUrl(), kViewerToken, "session");
  }
  host->viewerJoined("viewer-1");
  host->viewerJoined("viewer-2");
  // All four conditions must hold at the same moment. On failure the message reads each path again
  // to show which one is missing.
  ASSERT_TRUE(TestColourHost::waitUntil([&] {
    return host->isDirectPathUp() && host->isRelayUp() && direct->isDirect() && relayed->isConnected();
  })) << "direct "
      << host->isDirectPathUp() << ", relay " << host->isRelayUp() << ", relay receiver " << relayed->isConnected()
      << "; miniupnpd's log:\n"
      << bed_->miniupnpdLog();
  std::vector<ICECandidate> advertised;
  host->onMain([&](HybridP2PTransport& transport) { advertised = transport.advertisedQUICCandidates; });
  // The host sits behind the router, so a UPnP candidate with the router's outer address shows
  // that the port mapping reached the advertised list.
  EXPECT_TRUE(std::ranges::any_of(advertised, [](const ICECandidate& candidate) {
    return candidate.type == ICECandidate::CandidateKind::upnp && candidate.ip == NetnsBed::kRouterBWan;
  }));

  host->startProgramme();
  // A 12,000-byte frame makes three 4,000-byte chunks, so 100 records are about 34 frames from
  // video alone, or some 1.4 s at 25 frames a second.
  ASSERT_TRUE(TestColourHost::waitUntil([&] { return relayed->frames.size() >= 10 && direct->records.size() >= 100; }));
  host->stopProgramme();

  for (const auto& frame : relayed->frames.snapshot()) {
    EXPECT_EQ(*frame.data, host->frameBytes(frame.frameId));
    EXPECT_TRUE(TestColourHost::checkFrame(*frame.data));
  }
  std::vector<testing::Bytes> sentDirect;
  for (const auto& item : host->sent()) {
    // Only what the direct path accepted is expected at the direct viewer.
    if (item.result.directAccepted) sentDirect.push_back(item.bytes);
  }
  // The last records may still be on their way after the stop.
  ASSERT_TRUE(TestColourHost::waitUntil([&] { return direct->records.size() >= sentDirect.size(); }));
  auto got = direct->records.snapshot();
  // Arrival order may differ from sending order. Sorting both sides ignores that, but a lost,
  // repeated or altered record still fails the comparison.
  std::ranges::sort(got);
  std::ranges::sort(sentDirect);
  EXPECT_EQ(got, sentDirect);

  // Viewers go first, then the host, then the gateway it points to, and last the relay they were
  // connected to.
  relayed.reset();
  direct.reset();
  host.reset();
  gateway.reset();
  relay.reset();
}

}  // namespace colour_host_netns_test
}  // namespace qel::transport
