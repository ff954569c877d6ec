// The view model's side of the video road: the road's main-loop callbacks,
// whose bodies are PlayerDecodeReports and PlayerColourPublications (the
// external playouts are the outputs', the relay state the session's).
#include <utility>

#include "app/player_view_model_internal.hpp"
#include "app/color_configuration_labels.hpp"
#include "app/player_colour_publications.hpp"
#include "app/player_decode_reports.hpp"
#include "app/video_road/player_video_road.hpp"

namespace qel::app {

// Gives the video road its callbacks, each holding the view model weakly so that the road does not
// keep it alive. The view model must already be owned by a shared pointer when this runs: called
// from the constructor, weak_from_this would be empty and each callback would silently do nothing.
void PlayerViewModel::connectVideoRoad() {
  const std::weak_ptr<PlayerViewModel> weakSelf = weak_from_this();
  videoRoad_->connect(PlayerVideoRoad::Owner{
      .requestKeyframe =
          [weakSelf](const std::string& reason) {
            // The locked pointer lives until the end of the if statement, so the view model cannot
            // be destroyed in the middle of the call. A callback that arrives after it is gone is
            // dropped.
            if (const auto self = weakSelf.lock()) PlayerDecodeReports(*self).sendKeyframeRequest(reason);
          },
      .decodedFormat =
          [weakSelf](const DecodedFormatRecord& record) {
            if (const auto self = weakSelf.lock()) PlayerColourPublications(*self).publishDecodedFormatEvidence(record);
          },
      .detectedTransfer =
          [weakSelf](std::uint64_t revision, std::uint64_t generation, std::optional<platform::Uuid> attempt,
                     color::TransferFunction transfer) {
            if (const auto self = weakSelf.lock())
              PlayerColourPublications(*self).publishDetectedTransfer(revision, generation, std::move(attempt),
                                                                      transfer);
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
            // The generation and attempt are ignored: the settings applied are the view model's
            // own, and they are applied again after each reported reset.
            if (const auto self = weakSelf.lock()) self->applyRendererColorSettings();
          },
      .colourResolved =
          [weakSelf](std::uint64_t revision, std::uint64_t generation, std::optional<platform::Uuid> attempt,
                     const color::ColorConfiguration& resolved) {
            const auto self = weakSelf.lock();
            if (!self) return;
            // PQ and HLG count as HDR and any other transfer does not, whatever the primaries or
            // range. The flag and the labels come from the same resolved configuration, so the two
            // published together agree.
            const bool isHDR =
                resolved.transfer == color::TransferFunction::pq || resolved.transfer == color::TransferFunction::hlg;
            PlayerColourPublications(*self).publishColorStateLabels(revision, generation, std::move(attempt), isHDR,
                                                                    colorConfigurationLabels(resolved));
          },
  });
}

}  // namespace qel::app
