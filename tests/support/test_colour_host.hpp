// A stand-in for the colour stream sender: a streamer in a loopback room
// whose hybrid transport reaches its primary viewer directly, as
// ColourViewerDeliveryPolicy decides, and fans out through a relay
// publisher when other viewers watch; it plays a synthetic programme made
// with the wire formats:
//   - each video frame cut into chunks (VideoPacketizer) with XOR parity
//     (VideoFECParityBuilder), a key frame every `keyFrameInterval` frames
//     and when requestKeyFrame() asks, the frame number and a checksum
//     written into the frame's first bytes;
//   - one audio packet per frame with the frame before as redundancy
//     (AudioPacketSendHistory), and its timed Opus extension packet;
//   - typed records: the stream description (subtype 1) and the colour
//     metadata (2) with every key frame, the timecode (3) with every frame.
// Everything goes out through the transport's colour delivery; sent()
// lists each record with its bytes and where it went, so that receivers
// can be checked byte for byte.
//
//   TestColourHost host({.service = service, .relayURL = relay->receiverUrl(), .relayToken = "publisher"});
//   host.start();
//   host.viewerJoined("viewer-1");   // the primary: the direct path
//   host.viewerJoined("viewer-2");   // relay fan-out from now on
//   host.waitUntil([&] { return host.isDirectPathUp() && host.isRelayUp(); });
//   host.startProgramme();
//   ...
//   host.stop();
//
// The direct server can be advertised at another address (a fault proxy in
// front of it): setDirectAddress() is asked once the server listens.
//
// Threads: the host's room and transport run on a queue of its own (its
// main loop), the programme on a thread of its own; every member may be
// called from any other thread. The callbacks run on the main loop. The
// host's sockets take the network namespace of the thread that constructs
// it (its queues are made there).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http_transport.hpp"
#include "platform/network/interface_address_source.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"
#include "transport/hybrid/colour_media_delivery.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"
#include "transport/sender/colour_viewer_delivery_policy.hpp"
#include "transport/wire/audio_packet_send_history.hpp"

namespace qel::testing {

struct TestColourHostOptions {
  static transport::P2PNetworkSettings withoutServers() {
    transport::P2PNetworkSettings settings;
    settings.stunServers.clear();
    settings.serverStartStunServer.reset();
    settings.upnpEnabled = false;
    return settings;
  }

  // The room service the host joins; the host registers its own grant
  // ("qel.role" = "streamer", attributes it cannot edit).
  std::shared_ptr<platform::room::LoopbackRoom> service;
  std::string room = "session";
  std::string identity = "host";
  // The relay for fan-out; without both, the host has no relay leg.
  std::optional<std::string> relayURL;
  std::optional<std::string> relayToken;
  // What the host takes for its own interfaces: the addresses its direct
  // server advertises.
  std::vector<platform::InterfaceAddress> interfaces;
  // STUN servers and UPnP (none by default), and the gateway's HTTP client
  // (null: a gateway that never answers). The client outlives the host.
  transport::P2PNetworkSettings network = withoutServers();
  platform::HttpTransport* gateway = nullptr;
  double framesPerSecond = 30;
  std::size_t frameBytes = 20'000;
  std::int64_t chunkPayloadBytes = 6'000;  // several chunks per frame
  std::uint32_t keyFrameInterval = 10;
  std::int64_t parityGroupSize = 4;
  std::size_t audioBytes = 120;
  std::size_t extensionBytes = 40;
};

class TestColourHost {
 public:
  enum class Kind : std::uint8_t { videoChunk, videoParity, audio, opusExtension, typedRecord };

  struct Sent {
    Kind kind = Kind::videoChunk;
    std::uint32_t frame = 0;          // the programme frame it belongs to
    std::vector<std::uint8_t> bytes;  // as handed to the transport (a typed record: 0x04, subtype, payload)
    // Where it went; empty until the transport has taken it (a record is
    // listed just before it is handed over).
    transport::ColourMediaDeliveryResult result;
  };

  struct Address {
    std::string host;
    std::uint16_t port = 0;
  };

  explicit TestColourHost(TestColourHostOptions options);
  ~TestColourHost();
  TestColourHost(const TestColourHost&) = delete;
  TestColourHost& operator=(const TestColourHost&) = delete;

  // Joins the room and makes the transport.
  void start();
  // The programme and then the transport stop; the host leaves the room.
  void stop();

  // The viewers as the stream sender learns of them: the policy picks the
  // primary (connected directly) and whether the relay must carry the rest.
  void viewerJoined(const std::string& identity);
  void viewerLeft(const std::string& identity);

  // `choose` is called with the direct server's own address once it
  // listens (once per listening port, on whichever thread first reads the
  // endpoint, under the host's own lock: it must not call back into the
  // host); what it returns is advertised instead, and becomes the host's
  // only interface address (nothing: the server's own addresses). Set it
  // before the first viewer joins.
  void setDirectAddress(std::function<std::optional<Address>(const Address& server)> choose);

  // Records `withhold` picks are listed but never handed to the transport:
  // a loss placed exactly where a test wants it. `index` counts the records
  // of that kind within the frame (a chunk's index, the n-th parity packet,
  // 0 for audio). Set it before startProgramme().
  void setWithheld(std::function<bool(Kind kind, std::uint32_t frame, std::size_t index)> withhold);

  void startProgramme();
  void stopProgramme();
  // The next frame played is a key frame, as a viewer's keyframe request
  // asks (any thread).
  void requestKeyFrame() { keyFrameRequested_.store(true); }
  std::vector<Sent> sent() const;
  std::uint32_t framesSent() const { return framesSent_.load(); }

  bool isDirectPathUp() const;
  bool isRelayUp() const;
  transport::ColourRelayFanoutMetrics relayFanoutMetrics() const;
  // The degraded reports so far, in order, each with when it arrived.
  struct DegradedReport {
    transport::ColourRelayFanoutMetrics metrics;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<DegradedReport> degradedReports() const;

  // Runs `work` on the main loop, with the transport.
  void onMain(const std::function<void(transport::HybridP2PTransport&)>& work);
  // Polls `done` until it holds or `bound` passes (a bound, not a timing).
  static bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(8));

  // The programme's frame `number`: its bytes (the first eight the number
  // and a checksum of the rest), as a receiver should see them whole.
  std::vector<std::uint8_t> frameBytes(std::uint32_t number) const;
  static bool checkFrame(std::span<const std::uint8_t> frame);

 private:
  class Factory;
  class Interfaces;

  void runProgramme();
  void sendFrame(std::uint32_t number);
  std::size_t list(Kind kind, std::uint32_t frame, std::vector<std::uint8_t> bytes);
  void settle(std::size_t index, const transport::ColourMediaDeliveryResult& result);
  void deliver(Kind kind, std::uint32_t frame, const std::vector<std::uint8_t>& bytes, std::size_t index = 0);
  void deliverTyped(std::uint8_t subtype, std::uint32_t frame, const std::vector<std::uint8_t>& payload);
  void applyDecision(const transport::ColourViewerDeliveryPolicy::Decision& decision);

  const TestColourHostOptions options_;
  mutable platform::SerialQueue main_{"qel.test.colour-host", "colour-host"};
  platform::room::LoopbackRoomLink link_;
  std::shared_ptr<Interfaces> interfaces_;
  std::shared_ptr<Factory> factory_;
  // Main loop only.
  std::shared_ptr<platform::room::Room> room_;
  std::shared_ptr<transport::HybridP2PTransport> transport_;
  transport::ColourViewerDeliveryPolicy policy_;
  std::optional<platform::Task<void>> connecting_;

  // The programme thread's.
  std::thread programme_;
  std::atomic<bool> playing_{false};
  std::atomic<std::uint32_t> framesSent_{0};
  std::atomic<bool> keyFrameRequested_{false};
  transport::AudioPacketSendHistory audioHistory_;
  std::function<bool(Kind, std::uint32_t, std::size_t)> withhold_;  // set before the programme starts
  std::uint64_t metadataRevision_ = 0;

  mutable std::mutex mutex_;
  std::vector<Sent> sent_;                       // mutex_
  std::vector<DegradedReport> degradedReports_;  // mutex_
};

}  // namespace qel::testing
