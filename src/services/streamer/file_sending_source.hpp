// A media file as a sending session's source: its pictures on one rising
// broadcast timeline (through loops too), its sound beside them, and the
// encoder set up for the file as it is (size, rate, pixels, colour), so the
// pictures reach the encoder without a conversion wherever the codec asked
// for can carry them.
//
//   auto source = openFileSendingSource({.path = path, .loop = true, .encoding = config, .audio = sound}, mainLoop);
//   if (!source) fail(source.error());   // "cannot open /media/take.mp4: No such file or directory"
//
// What the source tells its road: a file played once to its end has
// `ended`; a looping file whose next pass cannot be read (deleted,
// truncated, unreadable) is `lost`, with the reason in the demuxer's words.
//
// Threads: the opener blocks while it loads the file on `loop` and reads
// its first picture; call it from any thread but `loop`'s own. The signals
// come on the session's capture thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/audio_encoding_settings.hpp"
#include "core/video_encoder_config.hpp"
#include "platform/runtime/run_loop.hpp"
#include "services/streamer/sending_source.hpp"

namespace qel::services::streamer {

struct FileSendingSourceOptions {
  std::filesystem::path path;
  // At its end the file starts again from the top, for as long as the
  // session runs.
  bool loop = false;
  // What is asked of the encoder (codec, bitrate, keyframes, rate control);
  // size, rate, bit depth, chroma, range and colour are the file's.
  core::VideoEncoderConfig encoding;
  // How the file's sound is encoded; unused for a silent file.
  core::AudioEncodingSettings audio;
};

// The error is one line: "cannot open <path>: <reason>" for a file that does
// not load, shows no picture, or whose colour the session cannot deliver
// with the codec asked for (the reason is then the operator's text).
std::expected<SendingSource, std::string> openFileSendingSource(const FileSendingSourceOptions& options,
                                                                platform::RunLoop& loop);

}  // namespace qel::services::streamer
