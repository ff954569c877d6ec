// The view model's side of a stream description and of the video road's
// colour state: a description accepted by both roads, and the main-loop
// publications of the colour labels, the detected transfer, the
// decoded-format evidence and the stream's video and audio labels, each
// behind the connection attempt, the pipeline identity (checked against the
// video road, which owns the colour state and its revisions) and its
// publication gate. Holds the view model by reference and nothing of its own
// (the gates and the two subjects are the view model's main-loop state): the
// video road's callbacks, the session host and the white-box tests make one
// for each call while they hold the view model.
//
// Threads: the main loop, unless marked; published() and mainState() abort
// debug builds reached from another thread. Takes the video state lock and
// then, after letting it go, the audio state lock (each briefly, never
// nested).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "app/base/decoded_format_record.hpp"
#include "app/color_configuration_labels.hpp"
#include "app/session/player_stream_labels.hpp"
#include "color/color_configuration.hpp"
#include "platform/data/uuid.hpp"
#include "platform/runtime/subject.hpp"

namespace qel::app {

class PlayerViewModel;

class PlayerColourPublications {
 public:
  explicit PlayerColourPublications(PlayerViewModel& model) : model_(model) {}

  // Any thread: a new stream description of (generation, attempt), accepted
  // by the video road and then the audio road; the new (stream revision,
  // receipt revision), nothing for another pipeline.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> acceptStreamMetadataRevision(
      std::uint64_t generation, const std::optional<platform::Uuid>& attempt);

  // Each behind the connection attempt, the pipeline and its gate.
  void publishColorStateLabels(std::uint64_t revision, std::uint64_t generation, std::optional<platform::Uuid> attempt,
                               bool isHDR, ColorConfigurationLabels labels);
  void publishDetectedTransfer(std::uint64_t revision, std::uint64_t generation, std::optional<platform::Uuid> attempt,
                               color::TransferFunction transfer);
  void publishDecodedFormatEvidence(const DecodedFormatRecord& record);
  // The stream's video labels and description (codec, width, height).
  void publishStreamDescription(std::uint64_t streamRevision, std::uint64_t generation,
                                std::optional<platform::Uuid> attempt, StreamVideoLabels labels);
  void publishStreamAudioLabels(std::uint64_t streamRevision, std::uint64_t generation,
                                std::optional<platform::Uuid> attempt, std::uint64_t audioRevision,
                                StreamAudioLabels labels);

  // Each sampled picture's decoded-format record (after it was stored as the
  // statistics' decoded format), and each accepted transfer.
  platform::Subject<DecodedFormatRecord>& decodedFormatRecorded();
  platform::Subject<color::TransferFunction>& detectedTransferAccepted();

 private:
  PlayerViewModel& model_;
};

}  // namespace qel::app
