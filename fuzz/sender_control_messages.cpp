// Viewers' control messages through the stream sender's handler, against a
// sender that streams on a scripted relay leg with a full sent-chunk ring
// (ten frames of fifty chunks), with time passing between them. The input
// is a run of op records (fuzz_support.hpp) whose op's low two bits pick: a
// message from the sole viewer, a message from one of two viewers (so the
// encoder's requests are refused), a clock step of (op >> 2) × 50 ms, or a
// binary retransmission request made of a 7 and the record's bytes.
//
// Promises, checked after every record: no chunk is resent more than twice,
// so the resends never pass twice the ring; every resend is one video packet
// and its bytes; the chunks a request counts as missed or expired never pass
// those it named; and nothing but resends leaves as video.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "room_harness.hpp"
#include "platform/data/byte_reader.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "transport/hybrid/hybrid_fakes.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"
#include "transport/transport_loggers.hpp"

using namespace qel;
using transport::HybridStreamSender;

namespace {

constexpr std::uint32_t kFrames = 10;
constexpr std::uint16_t kChunksPerFrame = 50;

// One sender for every run (making a transport per input would be most of
// the run's time); each run gets a fresh relay leg, a refilled ring, a fresh
// limiter and no deferred keyframe request, and checks its own counts.
struct Sender {
  std::shared_ptr<transport::HybridP2PTransport> hybrid;
  std::shared_ptr<HybridStreamSender> sender;
  std::uint64_t ringBytes = 0;
};

Sender& streamingSender(fuzz::RoomHarness& shared) {
  // Never destroyed: its locks would outlive the thread-local state they
  // report to at exit.
  static Sender* const made = [&shared] {
    auto* fresh = new Sender;
    fresh->hybrid =
        transport::HybridP2PTransport::make(shared.room, {},
                                            {.mainLoop = &shared.executor,
                                             .factory = nullptr,
                                             .pathMonitorQueue = &shared.executor,
                                             .pathSources = [] { return std::make_unique<fuzz::QuietPathSource>(); },
                                             .discovery = std::nullopt});
    fresh->sender =
        HybridStreamSender::make(shared.room, transport::SenderConfig::colourSession(), fresh->hybrid, shared.executor);
    return fresh;
  }();
  return *made;
}

// A new relay leg (so nothing the last run resent is kept) and a full ring
// sent on it just now.
void prepare(fuzz::RoomHarness& shared, Sender& made) {
  made.sender->cancelPendingViewerKeyframeRequest();
  made.sender->metadataRequests = {};
  made.hybrid->orchestrator()->onQUICRelayCreated(std::make_shared<transport::hybrid_fakes::ScriptedRelayLeg>());
  std::dynamic_pointer_cast<transport::hybrid_fakes::ScriptedRelayLeg>(made.hybrid->currentRelayTransport())
      ->setState(transport::QUICRelayState::connected);
  made.hybrid->setMode(transport::HybridTransportMode::quicRelay);
  shared.executor.runUntilIdle();
  const auto ids = made.hybrid->connectedLegConnectionIDs();
  const std::uint64_t nowMs =
      std::uint64_t(shared.executor.clocks().monotonicNow().time_since_epoch() / std::chrono::milliseconds(1));
  auto& state = made.sender->state();
  const std::lock_guard lock(state.lock);
  state.isStreaming = true;
  state.cachedTransportMode = transport::HybridTransportMode::quicRelay;
  state.retransmitBuffer.clear();
  made.ringBytes = 0;
  for (std::uint32_t frame = 0; frame < kFrames; ++frame) {
    for (std::uint16_t chunk = 0; chunk < kChunksPerFrame; ++chunk) {
      std::vector<std::uint8_t> packet(40 + chunk % 7, std::uint8_t(frame));
      made.ringBytes += packet.size();
      state.retransmitBuffer.store({frame,
                                    chunk,
                                    std::move(packet),
                                    nowMs,
                                    transport::ColourMediaDestinations::relay(),
                                    {ids.direct, ids.relay},
                                    0});
    }
  }
}

}  // namespace

QEL_FUZZ_TARGET(sender_control_messages, data, size) {
  auto& shared = fuzz::roomHarness();
  static const bool quiet = [] {
    transport::transportLogger(transport::TransportLoggerOwner::hybridStreamSender)->set_level(spdlog::level::off);
    transport::transportLogger(transport::TransportLoggerOwner::hybridP2PTransport)->set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  auto& made = streamingSender(shared);
  prepare(shared, made);
  auto& sender = made.sender;
  const auto before = sender->transportStats();
  const std::unordered_set<std::string> sole{"viewer"};
  const std::unordered_set<std::string> two{"viewer", "third"};

  platform::ByteReader reader(std::span<const std::uint8_t>(data, size));
  while (const auto record = fuzz::nextOpRecord(reader)) {
    const auto [op, body] = *record;
    switch (op & 0x03) {
      case 0: sender->processControlMessage(body, "viewer", sole); break;
      case 1: sender->processControlMessage(body, "third", two); break;
      case 2: shared.executor.advance(std::chrono::milliseconds(50) * (op >> 2)); break;
      case 3: {
        std::vector<std::uint8_t> request{7};
        request.insert(request.end(), body.begin(), body.end());
        sender->processControlMessage(request, "viewer", sole);
        break;
      }
    }
    shared.executor.runUntilIdle();
    const auto now = sender->transportStats();
    const auto resent = now.videoRetransmitChunksSent - before.videoRetransmitChunksSent;
    fuzz::require(resent <= 2 * kFrames * kChunksPerFrame);
    fuzz::require(now.videoRetransmitBytesSent - before.videoRetransmitBytesSent <= 2 * made.ringBytes);
    fuzz::require(now.videoPacketsSent - before.videoPacketsSent == resent);
    fuzz::require(now.videoRetransmitChunksCacheMissed - before.videoRetransmitChunksCacheMissed +
                      now.videoRetransmitChunksExpired - before.videoRetransmitChunksExpired <=
                  now.videoNAKChunksRequested - before.videoNAKChunksRequested);
  }
  sender->cancelPendingViewerKeyframeRequest();
  shared.executor.runUntilIdle();
  return 0;
}
