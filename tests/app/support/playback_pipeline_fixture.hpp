// Starts a playback pipeline on a view model through its pipeline start,
// and wires a relay receiver to it the way the join does.
//
//   test::PlaybackPipelineFixture pipeline(viewModel);        // main loop
//   const auto generation = pipeline.start(attempt, displayLink);
//   pipeline.wireRelayReceiver(receiver);                      // optional
//   ... frames flow: ingest -> decode queue -> playout buffer -> tick ...
//   pipeline.stop();                                           // main loop
//
// start(): PlayerViewModel::startPlaybackPipeline with the given display
// link; the fixture keeps the pipeline's clock and playout buffer.
//
// `displayLink` may be any provider: unit tests pass one they tick by hand
// on virtual time; end-to-end tests pass a SystemDisplayLinkProvider, which
// ticks on its 16 ms fallback timer when no display drives it.
//
// stop() ends what start() began: the link stopped (no tick runs after it
// returns) and released, the receiver's subscriptions ended, the decode
// queue emptied and the decoder, buffer and picture memory released. It
// must not run under a view-model lock.
//
// Threads: start, wireRelayReceiver and stop on the view model's main loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/session/player_receiver_wiring.hpp"
#include "app/support/player_model_parts.hpp"
#include "media/bounded_async_frame_queue.hpp"
#include "media/display_link_provider.hpp"
#include "media/media_playback_clock.hpp"
#include "media/video_playout_buffer.hpp"
#include "platform/runtime/subscription.hpp"
#include "transport/playback/native_playback_video_codec.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"

namespace qel::app::test {

// What a relay receiver's wiring may add to the join's.
struct RelayWiring {
  // Where the descriptions' codec capabilities are published; none by default.
  std::shared_ptr<platform::room::Room> room;
  // Sees each clean-start keyframe request before the receiver does.
  std::function<void(const std::string&)> onCleanStartRequest;
  // The subscriptions go into the view model's cancellables, so its
  // teardown ends them, instead of living until stop().
  bool endedByTeardown = false;
};

class PlaybackPipelineFixture {
 public:
  explicit PlaybackPipelineFixture(std::shared_ptr<test::PlayerModelParts> viewModel) : viewModel_(std::move(viewModel)) {}
  ~PlaybackPipelineFixture() { stop(); }
  PlaybackPipelineFixture(const PlaybackPipelineFixture&) = delete;
  PlaybackPipelineFixture& operator=(const PlaybackPipelineFixture&) = delete;

  std::uint64_t start(std::optional<platform::Uuid> attempt, std::shared_ptr<media::DisplayLinkProvider> displayLink) {
    auto& model = *viewModel_;
    attempt_ = attempt;
    displayLink_ = displayLink;
    generation_ = model.session().startPlaybackPipeline(attempt, std::move(displayLink));
    clock_ = model.mainState().externalPlaybackClock;
    playoutBuffer_ = model.videoRoad().state().with([](const PlayerVideoState& video) { return video.playoutBuffer; });
    return generation_;
  }

  // The receiver wired as the join wires it (app/session/player_receiver_wiring.hpp):
  // its media, stream numbers and descriptions, with clean-start keyframe
  // requests to the receiver; keyframe requests for decode recovery to the
  // receiver, states to the relay state hop.
  void wireRelayReceiver(const std::shared_ptr<transport::QUICRelayReceiver>& receiver, RelayWiring wiring = {}) {
    auto& model = *viewModel_;
    const std::weak_ptr<test::PlayerModelParts> weakModel = viewModel_;
    const std::weak_ptr<transport::QUICRelayReceiver> weakReceiver = receiver;
    const auto generation = generation_;
    const auto attempt = attempt_;
    auto& subscriptions = wiring.endedByTeardown ? model.session().state().cancellables : subscriptions_;
    auto describe = model.session().makeStreamDescriptionHandler(
        wiring.room, "qel/control", generation, attempt, StreamDescriptionKeyframePath::relay,
        [weakReceiver, tap = std::move(wiring.onCleanStartRequest)](std::string reason) {
          if (tap) tap(reason);
          if (const auto live = weakReceiver.lock()) live->requestKeyframe(std::move(reason));
        });
    subscribeReceiverMedia(model.session(), *receiver, generation, attempt.value(), subscriptions);
    subscribeReceiverStreamDescriptions(model.session(), *receiver, generation, attempt.value(), std::move(describe),
                                        subscriptions);
    model.mainState().requestKeyframeForDecodeRecovery = [weakReceiver] {
      if (const auto receiver = weakReceiver.lock()) receiver->requestKeyframe("decode_recovery");
    };
    receiver->setOnStateChange([weakModel, weakReceiver, generation, attempt](transport::QUICRelayReceiverState state) {
      const auto model = weakModel.lock();
      const auto receiver = weakReceiver.lock();
      if (!model || !receiver) return;
      model->session().handleRelayConnectionState(state, generation, attempt, reconnectReasonTotal(*receiver));
    });
    receiver_ = receiver;
  }

  void stop() {
    if (displayLink_) {
      displayLink_->stop();
      displayLink_->setFrameCallback({});
      if (viewModel_->mainState().displayLink == displayLink_) viewModel_->mainState().displayLink.reset();
      displayLink_.reset();
    }
    subscriptions_.clear();
    if (const auto receiver = receiver_.lock()) receiver->setOnStateChange({});
    receiver_.reset();
    if (!playoutBuffer_) return;
    viewModel_->mainState().requestKeyframeForDecodeRecovery = {};
    viewModel_->videoDecodeQueue().flush(false);
    viewModel_->videoRoad().state().with([&](PlayerVideoState& video) {
      if (video.playoutBuffer != playoutBuffer_) return;
      video.decoder.reset();
      video.playoutBuffer.reset();
    });
    viewModel_->videoRoad().releasePictureMemory();
    playoutBuffer_.reset();
  }

  std::uint64_t generation() const { return generation_; }
  const std::optional<platform::Uuid>& attempt() const { return attempt_; }
  const std::shared_ptr<media::VideoPlayoutBuffer>& playoutBuffer() const { return playoutBuffer_; }
  const std::shared_ptr<media::MediaPlaybackClock>& clock() const { return clock_; }

 private:
  std::shared_ptr<test::PlayerModelParts> viewModel_;
  std::uint64_t generation_ = 0;
  std::optional<platform::Uuid> attempt_;
  std::shared_ptr<media::MediaPlaybackClock> clock_;
  std::shared_ptr<media::VideoPlayoutBuffer> playoutBuffer_;
  std::shared_ptr<media::DisplayLinkProvider> displayLink_;
  std::weak_ptr<transport::QUICRelayReceiver> receiver_;
  std::vector<platform::Subscription> subscriptions_;
};

}  // namespace qel::app::test
