// One NDI source on the network as a sending source, picture and sound
// from the same object. The source is named by its full announced name
// ("HOST (Cam)") or by its stream name ("Cam"); discovery waits for it up
// to a time-out, then one short connection reads its format for the
// encoder configuration.
//
// The capture source reconnects by itself, forever, so a source that went
// away would never be reported: connect() adds a silence watch of this
// application's own, which tells the road the source was lost once no new
// picture has come for `silence` after pictures had come (the receiver's
// keep-alive repeats of the last picture do not count as new).
//
// Threads: open on any thread (it waits up to twice the time-out); `lost`
// comes on the watch's thread.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "core/audio_encoding_settings.hpp"
#include "core/video_encoder_config.hpp"
#include "services/streamer/sending_source.hpp"

namespace qel::services::streamer {

struct NdiSendingSourceOptions {
  std::string name;
  // How long discovery may take to list the source, and how long its
  // first picture may take after that.
  std::chrono::milliseconds timeout{5000};
  std::chrono::milliseconds silence{10'000};
  // The encoding asked for; its size and rate are the source's.
  core::VideoEncoderConfig video;
  core::AudioEncodingSettings audio;
};

std::expected<SendingSource, std::string> openNdiSendingSource(const NdiSendingSourceOptions& options);

}  // namespace qel::services::streamer
