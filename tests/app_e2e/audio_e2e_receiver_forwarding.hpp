// What the audio end-to-end checks hand from a relay receiver to the view
// model, the way the join wires them: stream descriptions to the audio
// output on the main loop (each one forced, with the next accepted
// revision), and Opus packets with their extension data to the audio road
// on the media-ingress queue. Optionally the receiver's stream numbers too:
// each to the audio road on the media-ingress queue, and each description
// marked as configuring the number published last before it (`latestStream`
// is read and written on the receiver's network loop only). All stop
// reaching a view model that is gone; the loops must outlive the receiver.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "app/player_view_model_internal.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/subscription.hpp"
#include "transport/receiver/quic_relay_receiver.hpp"

namespace qel::app {

inline platform::Subscription forwardAudioE2EDescriptions(transport::QUICRelayReceiver& receiver,
                                                          platform::RunLoop& main,
                                                          const std::shared_ptr<PlayerViewModel>& model,
                                                          std::uint64_t generation, platform::Uuid attempt,
                                                          std::shared_ptr<const std::uint64_t> latestStream = nullptr) {
  auto revision = std::make_shared<std::uint64_t>(0);  // main loop
  return receiver.metadataReceived().subscribe([&main, weakModel = std::weak_ptr(model), generation, attempt,
                                                revision, latestStream](const transport::StreamMetadata& metadata) {
    const std::optional<std::uint64_t> stream = latestStream ? std::optional(*latestStream) : std::nullopt;
    main.post([weakModel, generation, attempt, revision, stream, audio = metadata.audio] {
      const auto model = weakModel.lock();
      if (!model) return;
      const auto accepted = ++*revision;
      model->audioState().with([&](PlayerAudioState& state) { state.latestAudioMetadataRevision = accepted; });
      model->configureAudioOutput(transport::NativePlaybackAudioConfiguration::decoderFor(audio, false),
                                  audio.channelLayout, generation, attempt, accepted, std::nullopt, true);
      if (stream) model->markAudioStreamDescribed(generation, attempt, *stream);
    });
  });
}

inline platform::Subscription forwardAudioE2EStreamChanges(transport::QUICRelayReceiver& receiver,
                                                           platform::RunLoop& mediaIngress,
                                                           const std::shared_ptr<PlayerViewModel>& model,
                                                           std::uint64_t generation, platform::Uuid attempt,
                                                           std::shared_ptr<std::uint64_t> latestStream) {
  return receiver.streamChanged().subscribe([&mediaIngress, weakModel = std::weak_ptr(model), generation, attempt,
                                             latestStream](std::uint64_t stream) {
    *latestStream = stream;
    mediaIngress.post([weakModel, generation, attempt, stream] {
      if (const auto model = weakModel.lock()) model->announceAudioStream(generation, attempt, stream);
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
