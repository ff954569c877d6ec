// A host and a player transport connected in memory on virtual time, the
// player holding its dialled connection as its group (so that its credit
// streams and reverse lanes run). Each side's records are collected; the
// log of both is captured.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "transport/direct/quic_direct_memory_network.hpp"
#include "transport/direct/quic_direct_test_support.hpp"
#include "transport/transport_loggers.hpp"
#include "transport/wire/video_chunk_header.hpp"

namespace qel::transport::test {

// Gives a test two transports wired to one in-memory network and one hand-driven loop. The
// constructor sets up both ends and routes received packets into hostFrames and clientFrames;
// connect starts the host, dials with the endpoint it returns and runs the loop until both sides
// are connected. After that, time moves when the test advances the loop, for example through
// settle, and the frames, the log and the raw connections can then be read.
inline const std::set<std::string> kAllDirectCapabilities{"client-auth-v1", "single-bidi-carrier-v1",
                                                         "media-credit-stream-v1"};

struct DirectPairSettings {
  int hostCredits = 0;
  int clientCredits = 0;
  bool clientGroup = true;
  Environment hostEnvironment{};
};

struct DirectPair {
  // The network keeps a reference to this loop, so the loop is declared first and is released
  // after the network member.
  std::shared_ptr<platform::ManualExecutor> loop = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<MemoryDirectNetwork> network = std::make_shared<MemoryDirectNetwork>(*loop);
  // Declared before the transports, so the capture is in place while they are made and until they
  // are released.
  test_support::LogCapture log{transportLogger(TransportLoggerOwner::quicDirectTransport)};
  std::shared_ptr<QUICDirectTransport> host;
  std::shared_ptr<QUICDirectTransport> client;
  std::vector<std::vector<std::uint8_t>> hostFrames;    // records the host received
  std::vector<std::vector<std::uint8_t>> clientFrames;  // records the player received

  explicit DirectPair(DirectPairSettings settings = {}) {
    Environment hostEnvironment = settings.hostEnvironment;
    // emplace keeps an existing entry: if hostEnvironment already names this variable, that value
    // wins and hostCredits has no effect.
    hostEnvironment.emplace(QUICDirectTransport::mediaCreditsVariable, std::to_string(settings.hostCredits));
    auto hostOptions = manualOptions(loop);
    hostOptions.network = network;
    hostOptions.environment = hostEnvironment;
    host = QUICDirectTransport::make(QUICDirectRole::server, false, hostOptions);

    auto clientOptions = manualOptions(loop);
    clientOptions.network = network;
    clientOptions.environment =
        Environment{{std::string(QUICDirectTransport::mediaCreditsVariable), std::to_string(settings.clientCredits)}};
    clientOptions.dialledConnectionIsGroup = settings.clientGroup;
    client = QUICDirectTransport::make(QUICDirectRole::client, false, clientOptions);

    host->onFrameReceived = [this](const QUICReceivedFrame& frame) { hostFrames.push_back(frame.packet); };
    client->onFrameReceived = [this](const QUICReceivedFrame& frame) { clientFrames.push_back(frame.packet); };
  }

  ~DirectPair() {
    for (const auto& transport : {host, client}) {
      // The callbacks are detached before stop because they write into this object, and stopping
      // may still deliver something.
      transport->onFrameReceived = nullptr;
      transport->onVideoSendFailed = nullptr;
      transport->stop();
    }
    // Runs what the stops posted while the members that work may touch still exist.
    loop->runUntilIdle();
  }

  // The frame callbacks capture this, so a copy would leave them filling the vectors of the first
  // object.
  DirectPair(const DirectPair&) = delete;
  DirectPair& operator=(const DirectPair&) = delete;

  void connect(const std::set<std::string>& capabilities = kAllDirectCapabilities) {
    auto endpoint = host->startServer("", 0);
    // A failed ASSERT returns from connect alone, not from the calling test, which goes on unless
    // it checks for a fatal failure.
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error().description();
    bool done = false;
    client->connectToServer("127.0.0.1", endpoint->port, endpoint->tlsFingerprint, capabilities,
                            endpoint->clientAuth, 1.5, [&done](std::expected<void, QUICDirectError> result) {
                              EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().description());
                              done = true;
                            });
    // The two ends need not finish at the same moment, so the player's completion alone is not
    // enough to go on.
    loop->driveUntil([&] { return done && host->state() == QUICDirectState::connected; });
    settle();
    ASSERT_EQ(host->state(), QUICDirectState::connected);
    ASSERT_EQ(client->state(), QUICDirectState::connected);
  }

  // With the default 10 ms each way, 200 ms is ten round trips, which gives follow-up traffic time
  // to arrive.
  void settle(platform::Duration forHowLong = std::chrono::milliseconds(200)) { loop->advance(forHowLong); }

  // The host side's and the player side's raw connections.
  std::shared_ptr<platform::quic::QuicConnection> hostConnection() const { return network->links.back()->server; }
  // Takes the newest link, so at least one dial must have produced a pair; back() on an empty
  // vector is undefined.
  std::shared_ptr<platform::quic::QuicConnection> clientConnection() const {
    return network->links.back()->pair->client();
  }

  // Matches whole messages; use loggedStarting when the end of a line varies.
  std::size_t countLogged(std::string_view line) const {
    return static_cast<std::size_t>(std::ranges::count(log.messages(), std::string(line)));
  }
  bool logged(std::string_view line) const { return countLogged(line) > 0; }
  bool loggedStarting(std::string_view prefix) const {
    return std::ranges::any_of(log.messages(), [&](const std::string& m) { return m.starts_with(prefix); });
  }
};

// A video chunk packet of the 25-byte header and `payload` bytes of `fill`.
inline std::vector<std::uint8_t> videoChunk(std::uint32_t frameId, std::uint16_t chunkIndex, std::uint16_t totalChunks,
                                            bool keyFrame, std::size_t payload = 100, std::uint8_t fill = 0x5A) {
  // The fill covers the whole packet first, then the header overwrites its front, leaving the fill
  // as the payload.
  std::vector<std::uint8_t> packet(25 + payload, fill);
  // The last argument assumes chunks of equal size: three chunks of 100 bytes give 300.
  video_chunk_write_header(packet.data(), packet.size(), frameId, chunkIndex, totalChunks, keyFrame ? 1 : 0, 0, 1234,
                           static_cast<std::uint32_t>(payload * totalChunks));
  return packet;
}

}  // namespace qel::transport::test
