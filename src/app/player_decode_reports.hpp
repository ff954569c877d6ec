// What the video road's decoder recovery hands up to the view model, as the
// body of the road's callbacks: the recovery keyframe request (through the
// request the session installed for its receiver), the undecodable-stream
// notices and the decode errors, published on the view model's state.
// Holds the view model by reference and nothing of its own: the road's
// callbacks make one for each call while they hold the view model, and the
// colour publications make one for the AV1 notice.
//
// Threads: the main loop only; published() and mainState() abort debug
// builds reached from another thread. Takes the video state lock briefly
// (the advertised codec) and no other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "codecs/decoder_vocabulary.hpp"
#include "platform/data/uuid.hpp"

namespace qel::app {

class PlayerViewModel;

class PlayerDecodeReports {
 public:
  explicit PlayerDecodeReports(PlayerViewModel& model) : model_(model) {}

  // The receiver's keyframe request, recorded in the bench trace with its
  // reason; nothing is asked before the session installed the request.
  void sendKeyframeRequest(const std::string& reason);
  // A decoder that failed four keyframes in a row: the AV1 notice when an
  // advertised AV1 stream could not get a decoding session, else the
  // chroma notice.
  void evaluateUndecodableStream(std::uint64_t generation, std::optional<platform::Uuid> attempt,
                                 codecs::DecoderCodec codec, bool sessionCreationFailed);
  // Shown once; the room is told this player's codecs again.
  void reportAV1Unsupported();
  // Shown only while nothing plays and no other notice is up, for the
  // current pipeline.
  void reportUndecodableChroma(std::uint64_t generation, const std::optional<platform::Uuid>& attempt);
  // The statistics' last error and the log, for the active connection
  // attempt only.
  void reportDecodeError(const std::optional<platform::Uuid>& attempt, const std::string& description);

 private:
  PlayerViewModel& model_;
};

}  // namespace qel::app
