// The test colour host on real loopback sockets with a local relay and two
// viewers: the first is the primary and reaches the host directly, so the
// second, a relay receiver, needs the host's relay fan-out. The direct
// viewer's hybrid transport gets every record byte for byte; the relay
// receiver reads the same programme, frames of several chunks put back
// together. Stopping the relay brings degraded reports (at most two a
// second, counts rising); once the relay is back and accepting, the run of
// failures ends.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/network/interface_address_source.hpp"
#include "platform/quic/udp_fault_proxy.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "support/test_colour_host.hpp"
#include "support/test_colour_viewers.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"
#include "transport/support/loopback_relay.hpp"

namespace qel::transport {
namespace hybrid_colour_host_end_to_end_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using qel::testing::TestColourHost;

constexpr const char* kPublisherToken = "colour-host-publisher";
constexpr const char* kViewerToken = "colour-host-viewer";

using testing::DirectViewer;
using testing::interfaceAt;
using testing::RelayViewer;

Bytes payloadOf(const Bytes& record) { return Bytes(record.begin() + 2, record.end()); }

TEST(HybridColourHostEndToEnd, BothViewersGetTheProgrammeAndARelayOutageIsReportedThenCleared) {
  auto relay = testing::startLoopbackRelay(
      {{relay::RelayRole::publisher, kPublisherToken}, {relay::RelayRole::subscriber, kViewerToken}});
  ASSERT_TRUE(relay) << relay.error();
  auto service = std::make_shared<platform::room::LoopbackRoom>();
  service->createRoom("session");

  TestColourHost host({.service = service,
                       .relayURL = (*relay)->receiverUrl(),
                       .relayToken = kPublisherToken,
                       .interfaces = {interfaceAt("127.0.0.2", AF_INET)},
                       .framesPerSecond = 25,
                       .frameBytes = 12'000,
                       .chunkPayloadBytes = 4'000});
  host.start();
  DirectViewer direct(service, "viewer-1");
  RelayViewer relayed((*relay)->receiverUrl(), kViewerToken, "session");
  host.viewerJoined("viewer-1");
  host.viewerJoined("viewer-2");
  ASSERT_TRUE(TestColourHost::waitUntil(
      [&] { return host.isDirectPathUp() && host.isRelayUp() && direct.isDirect() && relayed.isConnected(); }));

  // Both legs take the programme; the relay receiver puts frames of several
  // chunks back together. A leg may refuse a record when its queue is full
  // (a loaded machine): what it took is what must arrive.
  host.startProgramme();
  ASSERT_TRUE(TestColourHost::waitUntil([&] { return relayed.frames.size() >= 12 && relayed.timecodes.size() >= 12; }));
  const auto frames = relayed.frames.snapshot();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i > 0) EXPECT_GT(frames[i].frameId, frames[i - 1].frameId);
    EXPECT_EQ(*frames[i].data, host.frameBytes(frames[i].frameId));
    EXPECT_TRUE(TestColourHost::checkFrame(*frames[i].data));
  }
  // Read before the host's list: everything the relay brought is on it.
  const auto relayedRecords = relayed.raw.snapshot();
  const auto descriptions = relayed.descriptions.snapshot();
  const auto colours = relayed.colours.snapshot();
  const auto timecodes = relayed.timecodes.snapshot();
  std::set<Bytes> sentToRelay;
  std::map<std::uint8_t, std::vector<Bytes>> typedPayloads;
  std::size_t multiChunk = 0;
  for (const auto& item : host.sent()) {
    sentToRelay.insert(item.bytes);
    if (item.kind == TestColourHost::Kind::typedRecord) typedPayloads[item.bytes[1]].push_back(payloadOf(item.bytes));
    if (item.kind == TestColourHost::Kind::videoChunk && item.bytes[8] > 1) ++multiChunk;  // totalChunks, low byte
  }
  EXPECT_GT(multiChunk, 0U);
  for (const auto& record : relayedRecords) EXPECT_TRUE(sentToRelay.contains(record));
  const auto sentDescription = StreamMetadata::decode(std::span<const std::uint8_t>(typedPayloads[1].front())).value();
  for (const auto& received : descriptions) EXPECT_EQ(received.streamId, sentDescription.streamId);
  EXPECT_FALSE(descriptions.empty());
  ASSERT_FALSE(colours.empty());
  EXPECT_EQ(colours.front(), color::ColorMetadataMessage::decode(typedPayloads[2].front()).value());
  std::vector<color::TimecodeMessage> sentTimecodes;
  for (const auto& payload : typedPayloads[3]) sentTimecodes.push_back(color::TimecodeMessage::decode(payload).value());
  for (const auto& received : timecodes) {
    EXPECT_NE(std::ranges::find(sentTimecodes, received), sentTimecodes.end()) << received.displayText();
  }

  // The relay goes: required deliveries fail, reported at most twice a
  // second with the counts rising.
  const auto before = host.relayFanoutMetrics();
  const auto stopped = std::chrono::steady_clock::now();
  (*relay)->stop();
  const auto reportsSinceStop = [&] {
    auto reports = host.degradedReports();
    std::erase_if(reports, [&](const auto& report) {
      return report.metrics.requiredSendFailures <= before.requiredSendFailures;
    });
    return reports;
  };
  ASSERT_TRUE(TestColourHost::waitUntil([&] { return reportsSinceStop().size() >= 3; }));
  const auto reports = reportsSinceStop();
  const auto window = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  EXPECT_LE(static_cast<double>(reports.size()), window / 0.5 + 1) << window;
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GT(reports[i].metrics.degradedEvents, reports[i - 1].metrics.degradedEvents);
    EXPECT_GT(reports[i].metrics.requiredSendFailures, reports[i - 1].metrics.requiredSendFailures);
  }
  // Each report comes inside a run of failures. The run's length is not
  // compared across reports: a record the relay leg took before it noticed
  // the relay had gone counts as sent and starts a new run.
  for (const auto& report : reports) EXPECT_GT(report.metrics.consecutiveFailures, 0U);
  EXPECT_TRUE(host.isDirectPathUp());

  // Back and accepting: the run of failures ends.
  ASSERT_TRUE((*relay)->restart().has_value());
  ASSERT_TRUE(TestColourHost::waitUntil(
      [&] { return host.isRelayUp() && host.relayFanoutMetrics().consecutiveFailures == 0; }));
  EXPECT_GE(host.relayFanoutMetrics().requiredSendFailures, reports.back().metrics.requiredSendFailures);
  host.stopProgramme();

  // The direct viewer got every record its leg took, byte for byte: chunks
  // of every frame, parity, audio, extensions and typed records.
  std::vector<Bytes> sentDirect;
  std::set<TestColourHost::Kind> kinds;
  for (const auto& item : host.sent()) {
    if (!item.result.directAccepted) continue;
    sentDirect.push_back(item.bytes);
    kinds.insert(item.kind);
  }
  EXPECT_EQ(kinds.size(), 5U);
  ASSERT_TRUE(TestColourHost::waitUntil([&] { return direct.records.size() >= sentDirect.size(); }))
      << direct.records.size() << " of " << sentDirect.size();
  auto got = direct.records.snapshot();
  std::ranges::sort(got);
  std::ranges::sort(sentDirect);
  EXPECT_EQ(got, sentDirect);
  host.stop();
}

// The host's direct server advertised at a proxy in front of it: the viewer
// dials the proxy, and the programme comes through it.
TEST(HybridColourHostEndToEnd, ADirectPathPointedAtAProxyCarriesTheProgrammeThroughIt) {
  auto service = std::make_shared<platform::room::LoopbackRoom>();
  service->createRoom("session");
  platform::SerialQueue proxies{"qel.test.colour-host-proxies"};
  std::vector<std::shared_ptr<platform::quic::UdpFaultProxy>> started;  // on `proxies`
  std::vector<TestColourHost::Address> servers;                         // on the host's main loop
  TestColourHost host({.service = service,
                       .interfaces = {interfaceAt("127.0.0.2", AF_INET)},
                       .framesPerSecond = 25,
                       .frameBytes = 12'000,
                       .chunkPayloadBytes = 4'000});
  host.setDirectAddress([&](const TestColourHost::Address& server) -> std::optional<TestColourHost::Address> {
    servers.push_back(server);
    return proxies.sync([&]() -> std::optional<TestColourHost::Address> {
      auto proxy =
          platform::quic::UdpFaultProxy::start(proxies, *platform::quic::QuicAddress::parse("127.0.0.4", 0),
                                               *platform::quic::QuicAddress::parse(server.host, server.port), {});
      if (!proxy) return std::nullopt;
      started.push_back(*proxy);
      return TestColourHost::Address{"127.0.0.4", (*proxy)->listenAddress().port()};
    });
  });
  host.start();
  DirectViewer direct(service, "viewer-1");
  host.viewerJoined("viewer-1");
  ASSERT_TRUE(TestColourHost::waitUntil([&] { return host.isDirectPathUp() && direct.isDirect(); }));
  host.startProgramme();
  ASSERT_TRUE(TestColourHost::waitUntil([&] { return direct.records.size() >= 40; }));
  host.stopProgramme();

  std::vector<Bytes> sentDirect;
  for (const auto& item : host.sent()) {
    if (item.result.directAccepted) sentDirect.push_back(item.bytes);
  }
  ASSERT_TRUE(TestColourHost::waitUntil([&] { return direct.records.size() >= sentDirect.size(); }));
  auto got = direct.records.snapshot();
  std::ranges::sort(got);
  std::ranges::sort(sentDirect);
  EXPECT_EQ(got, sentDirect);
  host.stop();
  ASSERT_EQ(servers.size(), 1U);
  EXPECT_EQ(servers.front().host, "127.0.0.2");
  proxies.sync([&] {
    ASSERT_EQ(started.size(), 1U);
    EXPECT_GT(started.front()->counters().forwarded, sentDirect.size());
    for (const auto& proxy : started) proxy->stop();
    started.clear();
  });
}

}  // namespace hybrid_colour_host_end_to_end_test
}  // namespace qel::transport
