// A receiver's sound and stream numbers into the road. Packets and new
// numbers hop to the media-ingress queue, where ingest and the stream gate
// run; the subscriptions hold the road weakly.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "app/audio_road/player_audio_road.hpp"
#include "platform/data/uuid.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/subscription.hpp"
#include "transport/receivers/received_programme.hpp"
#include "transport/wire/audio_frame.hpp"

namespace qel::app {

void PlayerAudioRoad::wireReceiverAudio(transport::ReceivedProgramme& receiver, std::uint64_t generation,
                                        const std::optional<platform::Uuid>& attempt,
                                        std::vector<platform::Subscription>& subscriptions,
                                        const std::shared_ptr<platform::RunLoop>& ingress) {
  subscriptions.push_back(receiver.audioFrameReceived().subscribe([road = self_, generation, attempt,
                                                                   ingress](const transport::AudioFrame& frame) {
    ingress->post([road, generation, attempt, frame] {
      const auto self = road.lock();
      if (!self) return;
      std::optional<std::span<const std::uint8_t>> extension;
      if (frame.opusExtensionData) extension = std::span<const std::uint8_t>(*frame.opusExtensionData);
      self->ingestAudioPacket(frame.data, static_cast<std::int64_t>(frame.timestamp), extension, generation, attempt);
    });
  }));
}

// A receiver that numbers no streams never publishes a number: the counter
// stays 0 and the gate never closes.
std::shared_ptr<std::uint64_t> PlayerAudioRoad::wireStreamChanges(transport::ReceivedProgramme& receiver,
                                                                  std::uint64_t generation,
                                                                  const std::optional<platform::Uuid>& attempt,
                                                                  std::vector<platform::Subscription>& subscriptions,
                                                                  const std::shared_ptr<platform::RunLoop>& ingress) {
  auto latestStream = std::make_shared<std::uint64_t>(0);
  subscriptions.push_back(receiver.streamChanged().subscribe(
      [ingress, road = self_, generation, attempt, latestStream](std::uint64_t stream) {
        *latestStream = stream;
        ingress->post([road, generation, attempt, stream] {
          if (const auto self = road.lock()) self->announceAudioStream(generation, attempt, stream);
        });
      }));
  return latestStream;
}

}  // namespace qel::app
