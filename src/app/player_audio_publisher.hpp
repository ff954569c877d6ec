// The view model's side of the audio road: the body of the publications the
// road is connected to, publishing what it settles (the configuration with
// its meters, the speaker output's recovery, a DeckLink audio failure), each
// checked against the connection attempt, the pipeline, the audio identity
// and its gate; and the audio's part of the pipeline start and the
// teardown. Holds the view model by reference and nothing of its own (the
// gates are the view model's main-loop state): the road's callbacks make
// one for each call while they hold the view model.
//
// Threads: the main loop only; published() and mainState() abort debug
// builds reached from another thread, but for the NDI playout asked on the
// ingest thread. Takes the video state lock and then, after letting it go,
// the audio state lock (each briefly, never nested).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/audio_road/player_audio_road.hpp"
#include "platform/data/uuid.hpp"

namespace qel::app {

class PlayerViewModel;

class PlayerAudioPublisher {
 public:
  explicit PlayerAudioPublisher(PlayerViewModel& model) : model_(model) {}

  // The publications the road is connected with, each holding the view
  // model weakly.
  PlayerAudioRoadPublications roadPublications();

  // Whether a publication of the audio configuration `audioRevision` of
  // (audioGeneration, audioAttempt), made for the pipeline (pipelineGeneration,
  // pipelineAttempt), is still current.
  bool isCurrent(std::uint64_t pipelineGeneration, const std::optional<platform::Uuid>& pipelineAttempt,
                 std::uint64_t audioGeneration, const std::optional<platform::Uuid>& audioAttempt,
                 std::uint64_t audioRevision);
  // A settled configuration: the channel counts (once per revision, which
  // restarts a card that cannot take the audio), the meters reset, and the
  // output's error line set or cleared.
  void publishConfiguration(AudioConfigurationPublication publication);
  // The error line, ordered by `sequence`.
  void publishError(std::string message, std::uint64_t sequence, std::uint64_t pipelineGeneration,
                    std::optional<platform::Uuid> pipelineAttempt, std::uint64_t audioGeneration,
                    std::optional<platform::Uuid> audioAttempt, std::uint64_t audioRevision);
  // Clears the error line only when it is the speaker output's.
  void clearOutputUnavailableError(std::uint64_t sequence, std::uint64_t pipelineGeneration,
                                   std::optional<platform::Uuid> pipelineAttempt, std::uint64_t audioGeneration,
                                   std::optional<platform::Uuid> audioAttempt, std::uint64_t audioRevision);
  // A pipeline start's audio identity of configuration `audioRevision`:
  // the gates moved to it, the published audio cleared and, on the main
  // loop, an earlier pipeline's "Audio output unavailable" line cleared.
  void admitPipeline(std::uint64_t generation, std::optional<platform::Uuid> attempt, std::uint64_t audioRevision);
  // The road torn down, the gates moved past its last revision and the
  // published audio cleared.
  void tearDown();

 private:
  // No channels, silent meters: the published audio of no programme.
  void clearPublishedAudio();

  PlayerViewModel& model_;
};

}  // namespace qel::app
