// What the audio end-to-end checks hand from a relay receiver to the view
// model, the way the join wires them: stream descriptions to the audio
// output on the main loop (each one forced, with the next accepted
// revision), and Opus packets with their extension data to the audio road
// on the media-ingress queue. Both stop reaching a view model that is gone;
// the loops must outlive the receiver.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "app/player_view_model.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/subscription.hpp"
#include "transport/receiver/quic_relay_receiver.hpp"

namespace qel::app {

inline platform::Subscription forwardAudioE2EDescriptions(transport::QUICRelayReceiver& receiver,
                                                          platform::RunLoop& main,
                                                          const std::shared_ptr<PlayerViewModel>& model,
                                                          std::uint64_t generation, platform::Uuid attempt) {
  auto revision = std::make_shared<std::uint64_t>(0);  // main loop
  return receiver.metadataReceived().subscribe([&main, weakModel = std::weak_ptr(model), generation, attempt,
                                                revision](const transport::StreamMetadata& metadata) {
    main.post([weakModel, generation, attempt, revision, audio = metadata.audio] {
      const auto model = weakModel.lock();
      if (!model) return;
      const auto accepted = ++*revision;
      model->audioState().with([&](PlayerAudioState& state) { state.latestAudioMetadataRevision = accepted; });
      model->configureAudioOutput(transport::NativePlaybackAudioConfiguration::decoderFor(audio, false),
                                  audio.channelLayout, generation, attempt, accepted, std::nullopt, true);
    });
  });
}

inline platform::Subscription forwardAudioE2EPackets(transport::QUICRelayReceiver& receiver,
                                                     platform::RunLoop& mediaIngress,
                                                     const std::shared_ptr<PlayerViewModel>& model,
                                                     std::uint64_t generation, platform::Uuid attempt) {
  return receiver.audioFrameReceived().subscribe([&mediaIngress, weakModel = std::weak_ptr(model), generation,
                                                  attempt](const transport::AudioFrame& frame) {
    mediaIngress.post([weakModel, frame, generation, attempt] {
      const auto model = weakModel.lock();
      if (!model) return;
      std::optional<std::span<const std::uint8_t>> extension;
      if (frame.opusExtensionData) extension = std::span<const std::uint8_t>(*frame.opusExtensionData);
      model->ingestAudioPacket(frame.data, static_cast<std::int64_t>(frame.timestamp), extension, generation, attempt);
    });
  });
}

}  // namespace qel::app
