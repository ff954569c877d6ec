// A source a sending road can run: its pictures, its sound, the encoder
// configuration it wants and the word it sends when it goes away or
// changes format in a way its pictures alone do not show.
//
// Made by the source kinds' openers (a file, the screen, a network
// source, a capture card, the test signal, the development programme);
// run by a SendingRoad, which holds it for the session.
//
// Threads: the signals are called on any thread, the road's handlers take
// no lock of the source.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/audio_encoding_settings.hpp"
#include "core/audio_source.hpp"
#include "core/video_encoder_config.hpp"
#include "core/video_source.hpp"

namespace qel::services::streamer {

// What a source tells its road besides pictures and sound.
struct SendingSourceSignals {
  // The input vanished (file deleted, card unplugged, network source gone):
  // the session ends with one message and a failure status. Once.
  std::function<void(const std::string& reason)> lost;
  // The input finished (a file played once to its end): the session ends
  // cleanly once what was sent has left.
  std::function<void()> ended;
  // A change of size, rate or colour the source knows before its pictures
  // show it (a card's new video mode): the road re-reads the source's
  // format and reconfigures the encoder.
  std::function<void()> formatChanged;
};

struct SendingSource {
  std::shared_ptr<core::VideoSource> video;
  // May be null (no sound) or the same object as `video`.
  std::shared_ptr<core::AudioSource> audio;
  core::VideoEncoderConfig videoConfig;
  std::optional<core::AudioEncodingSettings> audioSettings;
  // For messages: "file /media/take.mp4", "screen :0", ...
  std::string description;
  // A live source's pictures are dropped before the encoder while the send
  // queue is full; a source that is not live (the development programme,
  // where every picture is a measurement) is held until there is room.
  bool live = true;
  // The road keeps the encoder on the format the pictures show. A source
  // that moves the encoder itself between its pictures (the development
  // programme's schedule, which tells the road through its
  // expectConfiguration) is not followed.
  bool formatFollowed = true;
  // Called once by the road before it starts the source, to install the
  // kind's own callbacks; may be empty when the kind has nothing to tell.
  std::function<void(SendingSourceSignals)> connect;
};

}  // namespace qel::services::streamer
