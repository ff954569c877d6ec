// The streams a player opens on the host's authenticated group come from
// the peer. The input scripts them: each step names one of eight streams,
// whether it ends, and how many bytes it sends (a short count read from the
// input, or a long run of one byte to reach the role limits); the host's
// transport classifies and reads them over a real QUIC connection (joined
// in memory, virtual time). After every step the host holds at most 32
// streams and 8 MiB for them; every record it delivers is a reverse
// message within its tag's limit; and once the deadlines have passed no
// stream is left tracked.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "platform/quic/quic_connection.hpp"
#include "platform/quic/quic_memory_pair.hpp"
#include "platform/quic/quic_stream.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "transport/direct/quic_direct_stream_roles.hpp"
#include "transport/direct/quic_direct_tls_identity.hpp"
#include "transport/direct/quic_direct_transport.hpp"

using namespace qel;
using namespace std::chrono_literals;

namespace {

struct HostPath {
  std::shared_ptr<platform::ManualExecutor> loop = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<transport::QUICDirectTransport> host;
  std::unique_ptr<platform::quic::QuicMemoryPair> pair;
  std::shared_ptr<platform::quic::QuicConnection> group;
  std::vector<std::vector<std::uint8_t>> frames;

  HostPath() {
    static const transport::QUICDirectTLSIdentity identity =
        *transport::makeDirectTLSIdentity(platform::SystemClocks::instance());
    transport::QUICDirectTransport::Options options;
    options.networkQueue = loop;
    options.environment = transport::Environment{{"QEL_QUIC_DIRECT_MEDIA_CREDITS", "4"}};
    options.interfaces =
        std::make_shared<platform::ListedInterfaceAddressSource>(std::vector<platform::InterfaceAddress>{});
    host = transport::QUICDirectTransport::make(transport::QUICDirectRole::server, false, options);
    host->onFrameReceived = [this](const transport::QUICReceivedFrame& frame) { frames.push_back(frame.packet); };
    platform::quic::QuicServerConfiguration server;
    server.alpn = "qel-p2p";
    server.identity = identity.identity;
    platform::quic::QuicClientConfiguration client;
    client.alpn = "qel-p2p";
    client.trust = platform::quic::QuicTrust::pinnedLeaf(*transport::pinnedFingerprint(identity.fingerprint));
    platform::quic::QuicLinkParameters link;
    link.delay = 1ms;
    pair = platform::quic::QuicMemoryPair::create(
               *loop, client, server,
               [this](std::shared_ptr<platform::quic::QuicConnection> accepted) {
                 group = accepted;
                 // The first stream is the primary stream; every later one
                 // goes through the host's admission.
                 group->setNewStreamHandler([this](std::shared_ptr<platform::quic::QuicStream> stream) {
                   if (host->state() != transport::QUICDirectState::connected) {
                     host->becomeConnected(group, stream, nullptr, host->lifecycleGeneration());
                   } else {
                     host->handleConnectedIncomingStream(std::move(stream));
                   }
                 });
               },
               link, link)
               .value();
    loop->driveUntil([&] { return group && group->state() != platform::quic::QuicConnectionState::preparing; });
    if (!usable()) return;
    auto primary = pair->client()->openStream(true);
    if (primary) (*primary)->send(std::vector<std::uint8_t>{0, 0, 0, 1, 9}, false, [](auto) {});
    loop->advance(10ms);
  }
  ~HostPath() {
    host->onFrameReceived = nullptr;
    host->stop();
    loop->runUntilIdle();
    pair.reset();
    group.reset();
    host.reset();
  }
  bool usable() const {
    return group && pair->client()->state() == platform::quic::QuicConnectionState::ready &&
           group->state() == platform::quic::QuicConnectionState::ready &&
           host->state() == transport::QUICDirectState::connected;
  }
};

std::unique_ptr<HostPath>& path() {
  static std::unique_ptr<HostPath> instance;
  return instance;
}

void requireWithinBudget(const transport::QUICDirectTransport& host) {
  const auto budget = host.reverseIncomingBudget();
  fuzz::require(budget.bufferedBytesByStream.size() <= 32);
  fuzz::require(budget.bufferedBytes() <= 8u << 20);
}

}  // namespace

QEL_FUZZ_TARGET(direct_incoming_streams, data, size) {
  if (!path() || !path()->usable()) path() = std::make_unique<HostPath>();
  if (!path()->usable()) return 0;
  HostPath& p = *path();
  p.frames.clear();
  const auto ignore = [](std::expected<void, platform::quic::QuicError>) {};
  std::array<std::shared_ptr<platform::quic::QuicStream>, 8> streams{};

  for (std::size_t at = 0; at < size;) {
    const std::uint8_t step = data[at++];
    auto& stream = streams[step & 7];
    const bool fin = (step & 8) != 0;
    const unsigned sizeClass = step >> 4;
    std::vector<std::uint8_t> bytes;
    if (sizeClass < 12) {
      const std::size_t count = at < size ? data[at++] : 0;
      const std::size_t take = std::min(count, size - at);
      bytes.assign(data + at, data + at + take);
      at += take;
    } else {
      // 40,000 to 160,000 bytes of one value: past the coalescible limit,
      // and with a few steps past the reliable one.
      const std::uint8_t fill = at < size ? data[at++] : 0;
      bytes.assign((sizeClass - 11) * 40'000, fill);
    }
    if (!stream) {
      auto opened = p.pair->client()->openStream(true);
      if (!opened) break;
      stream = *opened;
    }
    stream->send(bytes, fin, ignore);
    if (fin) stream.reset();
    p.loop->advance(1ms);
    requireWithinBudget(*p.host);
  }
  p.loop->advance(50ms);
  requireWithinBudget(*p.host);
  for (const auto& frame : p.frames) {
    fuzz::require(!frame.empty() && transport::QUICDirectStreamRoles::isReverseTag(frame[0]));
    fuzz::require(frame.size() <= transport::QUICDirectStreamRoles::roleLimit(frame[0]));
  }
  // Whatever is still open ends by its deadline.
  for (auto& stream : streams) {
    if (stream) stream->reset(0);
  }
  p.loop->advance(3'100ms);
  fuzz::require(p.host->reverseIncomingBudget().bufferedBytesByStream.empty());
  fuzz::require(p.host->state() == transport::QUICDirectState::connected);
  return 0;
}
