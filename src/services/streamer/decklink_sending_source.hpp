// One input of a DeckLink capture card as a sending source, picture and
// sound from the same object: a card named by its device identifier or its
// display name (none: the first card with an input), captured in 10-bit
// Y'CbCr 4:2:2 in the preferred mode or the card's first capturable one.
// One short capture reads the mode the card runs in for the encoder
// configuration.
//
// A new mode the card detects is a format change the road hears before the
// pictures show it. The source is lost when capture fails for good (the
// card could not follow its signal) or when the card goes away: its
// streams just end then, so discovery's removal notice is what tells.
//
// Threads: open on any thread; `formatChanged` and the capture failure come
// on the card's control queue, the removal on a discovery loop of the
// source's own, which the road must not let the source go from.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "core/audio_encoding_settings.hpp"
#include "core/video_encoder_config.hpp"
#include "services/streamer/sending_source.hpp"

namespace qel::platform::decklink {
class Api;
}

namespace qel::services::streamer {

struct DeckLinkSendingSourceOptions {
  // A card's device identifier or display name; empty: the first card with
  // an input.
  std::string device;
  // The mode preferred where the card offers it.
  std::int64_t width = 1920;
  std::int64_t height = 1080;
  double frameRate = 25;
  // How long the first picture may take.
  std::chrono::milliseconds timeout{5000};
  // The card API; null: the installed driver's. A simulated card for a
  // program without a card.
  std::shared_ptr<platform::decklink::Api> api;
  // The encoding asked for; its size and rate are the card's.
  core::VideoEncoderConfig video;
  core::AudioEncodingSettings audio;
};

std::expected<SendingSource, std::string> openDeckLinkSendingSource(const DeckLinkSendingSourceOptions& options);

}  // namespace qel::services::streamer
