// Host and player transports on real loopback sockets, the player dialling
// through a proxy that loses 2 % of the datagrams each way and reorders
// some: packetised video, audio and its parity arrive whole and in order on
// the primary stream; frames on media credit streams all arrive; reverse
// control and input reach the host; and a player that stops reading makes
// the host shed P-frames, never key frames.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "platform/quic/udp_fault_proxy.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "support/future_wait.hpp"
#include "transport/direct/quic_direct_test_support.hpp"
#include "transport/wire/audio_parity_record.hpp"
#include "transport/wire/transport_audio_packet.hpp"
#include "transport/wire/video_packetizer.hpp"

namespace qel::transport {
namespace quic_direct_media_loopback_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using platform::quic::QuicAddress;
using Result = std::expected<void, QUICDirectError>;

const std::set<std::string> kCapabilities{"client-auth-v1", "single-bidi-carrier-v1", "media-credit-stream-v1"};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 8000ms) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

struct Received {
  std::mutex mutex;
  std::vector<Bytes> frames;
  void attach(QUICDirectTransport& transport) {
    transport.onFrameReceived = [this](const QUICReceivedFrame& frame) {
      std::lock_guard guard(mutex);
      frames.push_back(frame.packet);
    };
  }
  std::vector<Bytes> snapshot() {
    std::lock_guard guard(mutex);
    return frames;
  }
  std::size_t size() {
    std::lock_guard guard(mutex);
    return frames.size();
  }
};

// A connected pair whose player dials the host through the fault proxy.
struct LossyPath {
  std::shared_ptr<platform::SerialQueue> hostQueue = std::make_shared<platform::SerialQueue>("qel.test.direct-host");
  std::shared_ptr<platform::SerialQueue> clientQueue =
      std::make_shared<platform::SerialQueue>("qel.test.direct-client");
  platform::SerialQueue proxyQueue{"qel.test.direct-proxy"};
  std::shared_ptr<platform::quic::UdpFaultProxy> proxy;
  std::shared_ptr<QUICDirectTransport> host;
  std::shared_ptr<QUICDirectTransport> client;
  Received hostGot;
  Received clientGot;

  // One client authentication attempt has 1.5 s for the handshake, the
  // preface and the host's acknowledgement, and fails retryably past it; on
  // a loaded machine that holds the process off the CPU for a second or two
  // an attempt can run out, so the path is dialled again, as its owner would.
  explicit LossyPath(int credits, platform::quic::UdpFaults faults = {.lossRate = 0.02, .reorderRate = 0.02}) {
    constexpr int kAttempts = 3;
    Result connected = std::unexpected(QUICDirectError::cancelled());
    for (int attempt = 0; attempt < kAttempts && !connected; ++attempt) {
      if (attempt > 0) stop();
      connected = dial(credits, faults);
    }
    EXPECT_TRUE(connected.has_value()) << (connected ? "" : connected.error().description());
    EXPECT_TRUE(eventually([&] { return host->state() == QUICDirectState::connected; }));
  }

  ~LossyPath() { stop(); }

  Result dial(int credits, const platform::quic::UdpFaults& faults) {
    host = QUICDirectTransport::make(QUICDirectRole::server, false, options(hostQueue, credits, false));
    client = QUICDirectTransport::make(QUICDirectRole::client, false, options(clientQueue, credits, true));
    hostGot.attach(*host);
    clientGot.attach(*client);
    auto endpoint = host->startServer("", 0);
    EXPECT_TRUE(endpoint.has_value());
    if (!endpoint) return std::unexpected(QUICDirectError::cancelled());
    proxyQueue.sync([&] {
      proxy = platform::quic::UdpFaultProxy::start(proxyQueue, *QuicAddress::parse("127.0.0.1", 0),
                                                   *QuicAddress::parse("127.0.0.1", endpoint->port), faults)
                  .value();
    });
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    client->connectToServer("127.0.0.1", proxy->listenAddress().port(), endpoint->tlsFingerprint, kCapabilities,
                            endpoint->clientAuth, 5.0, [promise](Result result) { promise->set_value(result); });
    return test_support::awaitFuture(future, 20s);
  }

  void stop() {
    for (const auto& transport : {host, client}) {
      if (!transport) continue;
      transport->onFrameReceived = nullptr;
      transport->stop();
    }
    hostQueue->sync([] {});
    clientQueue->sync([] {});
    proxyQueue.sync([&] {
      if (proxy) proxy->stop();
    });
  }

  static QUICDirectTransport::Options options(std::shared_ptr<platform::SerialQueue> queue, int credits, bool group) {
    QUICDirectTransport::Options options;
    options.networkQueue = std::move(queue);
    options.environment =
        Environment{{std::string(QUICDirectTransport::mediaCreditsVariable), std::to_string(credits)}};
    options.interfaces =
        std::make_shared<platform::ListedInterfaceAddressSource>(std::vector<platform::InterfaceAddress>{});
    options.dialledConnectionIsGroup = group;
    return options;
  }
};

Bytes frameBytes(std::size_t size, std::uint32_t seed) {
  Bytes frame(size);
  for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>((i * 31 + seed * 7) >> 3);
  return frame;
}

TEST(QuicDirectMediaLoopbackTest, VideoAudioAndParityArriveWholeAndInOrderThroughLoss) {
  LossyPath path(0);
  std::vector<Bytes> sent;
  std::uint32_t audioSequence = 0;
  for (std::uint32_t frameId = 0; frameId < 40; ++frameId) {
    const bool key = frameId % 10 == 0;
    const auto packets =
        VideoPacketizer::packetize(frameBytes(key ? 150'000 : 30'000, frameId), frameId, key, 0, frameId * 16'666, 1'150)
            .value();
    // Paced by the pending count, so that no P-frame meets the limit.
    ASSERT_TRUE(eventually([&] { return path.host->pendingSends() < 8; }));
    for (const auto packet : packets) {
      ASSERT_TRUE(path.host->sendRawPacket(packet));
      sent.emplace_back(packet.begin(), packet.end());
    }
    for (int i = 0; i < 2; ++i) {
      const Bytes opus(120 + audioSequence % 7, static_cast<std::uint8_t>(audioSequence));
      path.host->sendAudioFrame(opus, audioSequence * 10'000, audioSequence);
      sent.push_back(TransportAudioPacket::encode(audioSequence, audioSequence * 10'000, opus).value());
      ++audioSequence;
    }
  }
  ASSERT_TRUE(eventually([&] { return path.clientGot.size() >= sent.size() + audioSequence / 4; }, 20'000ms));
  const auto got = path.clientGot.snapshot();
  // Every fourth audio frame is followed by its group's parity.
  std::size_t next = 0;
  std::size_t audioSeen = 0;
  for (const Bytes& frame : got) {
    if (frame[0] == AudioParityRecord::recordType) {
      ASSERT_EQ(audioSeen % 4, 0u);
      const auto parity = AudioParityRecord::read(frame);
      ASSERT_TRUE(parity);
      EXPECT_EQ(parity->firstSequence, audioSeen - 4);
      continue;
    }
    ASSERT_LT(next, sent.size());
    ASSERT_EQ(frame, sent[next]) << next;
    if (frame[0] == TransportAudioPacket::packetType) ++audioSeen;
    ++next;
  }
  EXPECT_EQ(next, sent.size());
  EXPECT_EQ(path.host->backpressureDrops(), 0u);
  EXPECT_GT(path.proxy->counters().dropped, 0u);
}

TEST(QuicDirectMediaLoopbackTest, FramesOnCreditStreamsAllArriveThroughLoss) {
  LossyPath path(4);
  ASSERT_TRUE(eventually([&] { return path.host->mediaCreditStreamCount() == 4; }));
  EXPECT_EQ(path.host->mediaCarrierLabel(), "quic_direct_credit_stream");
  std::set<Bytes> sent;
  for (std::uint32_t frameId = 0; frameId < 150; ++frameId) {
    const bool key = frameId % 30 == 0;
    const auto packets =
        VideoPacketizer::packetize(frameBytes(3'000, frameId), frameId, key, 0, frameId * 16'666, 1'150).value();
    ASSERT_TRUE(eventually([&] { return path.host->mediaCreditStreamCount() >= 3; }));
    ASSERT_EQ(path.host->videoFrameCarrier({frameId, 0, 3, key}, key), QUICDirectMediaCarrier::creditStream);
    for (const auto packet : packets) {
      ASSERT_TRUE(path.host->sendRawVideoPacket(packet, *peekVideoPacketHeader(packet)));
      sent.emplace(packet.begin(), packet.end());
    }
  }
  ASSERT_TRUE(eventually([&] { return path.clientGot.size() >= sent.size(); }, 20'000ms)) << path.clientGot.size();
  const auto got = path.clientGot.snapshot();
  EXPECT_EQ(std::set<Bytes>(got.begin(), got.end()), sent);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_EQ(path.host->backpressureDrops(), 0u);
  EXPECT_GT(path.proxy->counters().dropped, 0u);
}

TEST(QuicDirectMediaLoopbackTest, ReverseControlAndInputReachTheHostThroughLoss) {
  std::mutex mutex;
  std::vector<std::string> done;  // outlives the path, whose stop may still answer
  LossyPath path(0);
  // Control and input share the reliable lane: 32 messages at most.
  for (std::uint8_t i = 0; i < 16; ++i) {
    ASSERT_TRUE(path.client->sendReverseControl(Bytes(300, i), [&](QUICDirectReverseResult result) {
      std::lock_guard guard(mutex);
      done.push_back(result ? "control" : "failed");
    }));
    ASSERT_TRUE(path.client->sendReverseInput(Bytes(20, i), 7, [&](QUICDirectReverseResult result) {
      std::lock_guard guard(mutex);
      done.push_back(result ? "input" : "failed");
    }));
  }
  // The wait ends as soon as all 32 are in; its cap only says when a path
  // counts as stalled. Each lost message waits out a probe timeout that
  // doubles while its acknowledgement is late, and on a starved machine
  // several of those in a row take longer than the other cases' 20 s.
  ASSERT_TRUE(eventually([&] { return path.hostGot.size() >= 32; }, 60'000ms)) << path.hostGot.size();
  ASSERT_EQ(path.hostGot.size(), 32u);
  std::vector<Bytes> control;
  std::vector<Bytes> input;
  for (const Bytes& frame : path.hostGot.snapshot()) (frame[0] == 6 ? control : input).push_back(frame);
  ASSERT_EQ(control.size(), 16u);
  ASSERT_EQ(input.size(), 16u);
  // Each message on a stream of its own: under loss a later one may land
  // first, but every one lands whole.
  std::ranges::sort(control);
  std::ranges::sort(input);
  for (std::uint8_t i = 0; i < 16; ++i) {
    Bytes expectedControl(301, i);
    expectedControl[0] = 6;
    Bytes expectedInput(21, i);
    expectedInput[0] = 7;
    EXPECT_EQ(control[i], expectedControl);
    EXPECT_EQ(input[i], expectedInput);
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(mutex);
    return done.size() == 32;
  }));
  std::lock_guard guard(mutex);
  EXPECT_EQ(std::ranges::count(done, "failed"), 0);
}

TEST(QuicDirectMediaLoopbackTest, APlayerThatStopsReadingMakesTheHostShedPFramesOnly) {
  LossyPath path(0, {});
  // The player's queue stalls: nothing it has received is read meanwhile.
  std::promise<void> release;
  auto released = release.get_future().share();
  path.clientQueue->post([released] { released.wait(); });

  std::set<std::uint32_t> keyFrames;
  std::set<std::uint32_t> pFramesSent;
  for (std::uint32_t frameId = 0; frameId < 300; ++frameId) {
    const bool key = frameId % 25 == 0;
    const auto packets =
        VideoPacketizer::packetize(frameBytes(60'000, frameId), frameId, key, 0, frameId, 60'000).value();
    const auto packet = *packets.begin();
    const bool sent = path.host->sendRawPacket(packet);
    if (key) {
      EXPECT_TRUE(sent) << frameId;
      keyFrames.insert(frameId);
    } else if (sent) {
      pFramesSent.insert(frameId);
    }
    if (frameId % 10 == 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_GT(path.host->backpressureDrops(), 0u);
  release.set_value();

  ASSERT_TRUE(eventually([&] { return path.clientGot.size() == keyFrames.size() + pFramesSent.size(); }, 20'000ms))
      << path.clientGot.size();
  std::set<std::uint32_t> keyFramesGot;
  for (const Bytes& frame : path.clientGot.snapshot()) {
    const auto summary = peekVideoPacketHeader(frame);
    ASSERT_TRUE(summary);
    if (summary->isKeyFrame) keyFramesGot.insert(summary->frameId);
  }
  EXPECT_EQ(keyFramesGot, keyFrames);
}

}  // namespace quic_direct_media_loopback_test
}  // namespace qel::transport
