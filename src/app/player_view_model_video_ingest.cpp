// The view model's side of the video road: the road's main-loop callbacks
// and the relay state hop.
#include <utility>

#include "app/base/color_revision_attachments.hpp"
#include "app/player_view_model_internal.hpp"
#include "app/base/task_launch.hpp"
#include "app/color_configuration_labels.hpp"
#include "app/player_decode_reports.hpp"
#include "app/video_road/player_video_road.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"

namespace qel::app {

void PlayerViewModel::connectVideoRoad() {
  const std::weak_ptr<PlayerViewModel> weakSelf = weak_from_this();
  videoRoad_->connect(PlayerVideoRoad::Owner{
      .requestKeyframe =
          [weakSelf](const std::string& reason) {
            if (const auto self = weakSelf.lock()) PlayerDecodeReports(*self).sendKeyframeRequest(reason);
          },
      .decodedFormat =
          [weakSelf](const DecodedFormatRecord& record) {
            if (const auto self = weakSelf.lock()) self->publishDecodedFormatEvidence(record);
          },
      .detectedTransfer =
          [weakSelf](std::uint64_t revision, std::uint64_t generation, std::optional<platform::Uuid> attempt,
                     color::TransferFunction transfer) {
            if (const auto self = weakSelf.lock())
              self->publishDetectedTransfer(revision, generation, std::move(attempt), transfer);
          },
      .decodeError =
          [weakSelf](const std::optional<platform::Uuid>& attempt, const std::string& description) {
            if (const auto self = weakSelf.lock()) PlayerDecodeReports(*self).reportDecodeError(attempt, description);
          },
      .undecodableStream =
          [weakSelf](std::uint64_t generation, std::optional<platform::Uuid> attempt, codecs::DecoderCodec codec,
                     bool sessionCreationFailed) {
            if (const auto self = weakSelf.lock())
              PlayerDecodeReports(*self).evaluateUndecodableStream(generation, std::move(attempt), codec,
                                                                   sessionCreationFailed);
          },
      .pipelineReset =
          [weakSelf](std::uint64_t, const std::optional<platform::Uuid>&) {
            if (const auto self = weakSelf.lock()) self->applyRendererColorSettings();
          },
      .colourResolved =
          [weakSelf](std::uint64_t revision, std::uint64_t generation, std::optional<platform::Uuid> attempt,
                     const color::ColorConfiguration& resolved) {
            const auto self = weakSelf.lock();
            if (!self) return;
            const bool isHDR =
                resolved.transfer == color::TransferFunction::pq || resolved.transfer == color::TransferFunction::hlg;
            self->publishColorStateLabels(revision, generation, std::move(attempt), isHDR,
                                          colorConfigurationLabels(resolved));
          },
  });
}

void PlayerViewModel::handleRelayConnectionState(transport::QUICRelayReceiverState state, std::uint64_t generation,
                                                 std::optional<platform::Uuid> attempt, std::int64_t reconnects) {
  if (state == transport::QUICRelayReceiverState::connected) {
    if (reconnects != 0) {
      runtime_.mediaIngressQueue->post([weakSelf = weak_from_this(), generation, attempt] {
        if (const auto self = weakSelf.lock()) self->videoRoad_->resetDecodePipeline(generation, attempt);
      });
    }
  }
  launchIsolatedTask(*runtime_.mainLoop, [weakSelf = weak_from_this(), state, generation, attempt,
                                          firstDial = reconnects == 0] {
    if (const auto self = weakSelf.lock()) self->relayConnectionStateChanged(state, generation, attempt, firstDial);
  });
}

void PlayerViewModel::relayConnectionStateChanged(transport::QUICRelayReceiverState state, std::uint64_t generation,
                                                  std::optional<platform::Uuid> attempt, bool firstDial) {
  using State = transport::QUICRelayReceiverState;
  // The receiver is started at the end of the join, which then publishes
  // connected; its first connecting state, delivered after that, is no
  // reconnect and must not show one.
  const bool joinsFirstDial = firstDial && (state == State::connecting || state == State::authenticating) &&
                              !published().isConnectingToStream.value();
  if (attempt && !joinsFirstDial) {
    std::optional<std::string> failure;
    if (const auto& receiver = session().state().quicRelayReceiver)
      if (auto latest = receiver->latestFailure()) failure = std::move(latest->message);
    session().handleRelayFailure(state, generation, *attempt, std::move(failure));
  }
  relayStateObserved_.send(RelayStateHop{state, generation, attempt});
}

}  // namespace qel::app
