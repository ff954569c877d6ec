// What the audio road hands to the main loop: a settled configuration (with
// its "Audio output unavailable" line or the clearing of it), a speaker output
// that works again, and a DeckLink audio failure. The view model publishes
// them through the callbacks it connected.
//
// Threads: any; always posted to the main loop, never run inline, since
// callers may hold the audio state lock and the publications take it again.
#include <memory>
#include <string>
#include <utility>

#include "app/audio_road/player_audio_road.hpp"
#include "capture/decklink_output_device.hpp"

namespace qel::app {

void PlayerAudioRoad::publishConfiguration(AudioConfigurationPublication publication) {
  if (!publications_.configured) return;
  runtime_.mainLoop->post([configured = publications_.configured, publication = std::move(publication)]() mutable {
    configured(std::move(publication));
  });
}

void PlayerAudioRoad::publishOutputRecovered(std::uint64_t revision, std::uint64_t generation,
                                             std::optional<platform::Uuid> attempt) {
  if (!publications_.outputRecovered) return;
  runtime_.mainLoop->post([recovered = publications_.outputRecovered, revision, generation, attempt] {
    recovered(revision, generation, attempt);
  });
}

void PlayerAudioRoad::publishDeckLinkAudioFailure(std::uint64_t generation, std::optional<platform::Uuid> attempt,
                                                  std::shared_ptr<capture::DeckLinkOutputDevice> output,
                                                  std::string text) {
  if (!publications_.deckLinkAudioFailed) return;
  runtime_.mainLoop->post([failed = publications_.deckLinkAudioFailed, generation, attempt, output = std::move(output),
                           text = std::move(text)]() mutable {
    failed(generation, attempt, std::move(output), std::move(text));
  });
}

}  // namespace qel::app
