// The direct transport's primary stream comes from the peer. The input's
// first two bytes seed the cut points, the rest is the stream; it goes over
// a real QUIC stream (joined in memory, virtual time) in pieces of 1 to 64
// bytes, then ends. Whatever the stream holds, every record delivered is
// non-empty, within the limit, and the records with their 4-byte headers
// are, in order, a prefix of the stream; and the stream's end ends the
// path.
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
#include "transport/direct/quic_direct_tls_identity.hpp"
#include "transport/direct/quic_direct_transport.hpp"

using namespace qel;
using namespace std::chrono_literals;

namespace {

struct Path {
  std::shared_ptr<platform::ManualExecutor> loop = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<transport::QUICDirectTransport> transport;
  std::unique_ptr<platform::quic::QuicMemoryPair> pair;
  std::shared_ptr<platform::quic::QuicConnection> host;
  std::vector<std::vector<std::uint8_t>> frames;

  Path() {
    static const transport::QUICDirectTLSIdentity identity =
        *transport::makeDirectTLSIdentity(platform::SystemClocks::instance());
    transport::QUICDirectTransport::Options options;
    options.networkQueue = loop;
    options.environment = transport::Environment{};
    options.interfaces =
        std::make_shared<platform::ListedInterfaceAddressSource>(std::vector<platform::InterfaceAddress>{});
    transport = transport::QUICDirectTransport::make(transport::QUICDirectRole::client, false, options);
    transport->onFrameReceived = [this](const transport::QUICReceivedFrame& frame) { frames.push_back(frame.packet); };
    platform::quic::QuicServerConfiguration server;
    server.alpn = "qel-p2p";
    server.identity = identity.identity;
    platform::quic::QuicClientConfiguration client;
    client.alpn = "qel-p2p";
    client.trust = platform::quic::QuicTrust::pinnedLeaf(*transport::pinnedFingerprint(identity.fingerprint));
    platform::quic::QuicLinkParameters link;
    link.delay = 1ms;
    pair = platform::quic::QuicMemoryPair::create(
               *loop, client, server, [this](auto accepted) { host = accepted; }, link, link)
               .value();
    // Each stream the host opens becomes the primary stream.
    pair->client()->setNewStreamHandler([this](std::shared_ptr<platform::quic::QuicStream> stream) {
      transport->becomeConnected(pair->client(), stream, nullptr, transport->lifecycleGeneration());
    });
    loop->driveUntil([&] { return pair->client()->state() != platform::quic::QuicConnectionState::preparing; });
  }
  ~Path() {
    transport->onFrameReceived = nullptr;
    pair.reset();
    host.reset();
    transport.reset();
  }
  bool usable() const {
    return host && pair->client()->state() == platform::quic::QuicConnectionState::ready &&
           host->state() == platform::quic::QuicConnectionState::ready;
  }
};

std::unique_ptr<Path>& path() {
  static std::unique_ptr<Path> instance;
  return instance;
}

}  // namespace

QEL_FUZZ_TARGET(direct_primary_stream, data, size) {
  if (size < 2) return 0;
  if (!path() || !path()->usable()) path() = std::make_unique<Path>();
  auto stream = path()->host->openStream(true);
  if (!stream) {  // out of streams: a fresh connection
    path() = std::make_unique<Path>();
    stream = path()->host->openStream(true);
    if (!stream) return 0;
  }
  Path& p = *path();
  p.frames.clear();
  std::uint32_t cut = (std::uint32_t{data[0]} << 8) | data[1];
  const std::span<const std::uint8_t> input(data + 2, size - 2);
  const auto ignore = [](std::expected<void, platform::quic::QuicError>) {};
  for (std::size_t offset = 0; offset < input.size();) {
    cut = cut * 1103515245u + 12345u;
    const std::size_t piece = std::min<std::size_t>((cut >> 16) % 64 + 1, input.size() - offset);
    (*stream)->send(input.subspan(offset, piece), false, ignore);
    offset += piece;
    p.loop->advance(2ms);
  }
  (*stream)->send({}, true, ignore);
  p.loop->advance(50ms);

  std::size_t offset = 0;
  for (const auto& frame : p.frames) {
    fuzz::require(!frame.empty() && frame.size() <= transport::QUICDirectTransport::maximumRecordLength);
    fuzz::require(offset + 4 + frame.size() <= input.size());
    const std::size_t length = (std::size_t{input[offset]} << 24) | (std::size_t{input[offset + 1]} << 16) |
                               (std::size_t{input[offset + 2]} << 8) | input[offset + 3];
    fuzz::require(length == frame.size());
    fuzz::require(std::equal(frame.begin(), frame.end(), input.begin() + static_cast<std::ptrdiff_t>(offset + 4)));
    offset += 4 + frame.size();
  }
  // However it ended, the stream's end ended the path.
  fuzz::require(p.transport->state() == transport::QUICDirectState::disconnected);
  return 0;
}
