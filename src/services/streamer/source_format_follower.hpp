// Keeps a running session's encoder on the format its source delivers: a
// new size, frame rate, bit depth, chroma layout or colour becomes a new
// encoder configuration, queued on the session's update channel, which the
// video pipeline applies between two pictures and confirms before the
// session publishes the new stream description.
//
//   SourceFormatFollower follower(orchestrator, source.video, [&](const auto& next) { gate.observe(next); });
//   callbacks.onSourceFrame = [&follower](const auto& picture) { follower.pictureSeen(picture); };
//   signals.formatChanged = [&follower] { follower.formatChanged(); };
//
// The decision itself (`fit`, `follow`) is pure. It keeps everything the
// operator or the session chose (codec, bitrate, keyframes, rate control)
// and takes from the source only what the source decides: its size, its
// rate, the depth and chroma of its pixels when the codec can carry them
// (else the encoder converts, as before), the range of its pixel format and
// the colour it states, mapped onto what a session may deliver. A colour
// the session cannot deliver with the running codec is refused with the
// text the operator can act on, and the running format stays.
//
// Known gap: the pipeline shows each picture to onSourceFrame just before
// it encodes it, so the first picture of a new size still reaches the old
// encoder, which scales it, and pictures of a new pixel format are dropped
// until the new encoder runs. The publication gate withholds both from the
// viewers: they belong to no description the viewers were given.
//
// The owner hears of each configuration before it is queued: the pictures
// of the new format are to wait for their description from then on.
//
// One follower serves one session run: what it last saw and asked for
// belongs to that run, so a session started again gets a new follower.
//
// Threads: pictureSeen on the capture thread, formatChanged on any thread.
// One plain mutex, a leaf, held only to compare and remember; the session
// is asked (its pipeline, its bitrate policy, its update channel) with it
// released. The session and the source are held weakly: the follower is
// reached from the session's own callbacks.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/codec_vocabulary.hpp"
#include "core/video_encoder_config.hpp"
#include "core/video_source.hpp"
#include "core/video_source_info.hpp"
#include "platform/media/four_char_code.hpp"
#include "platform/media/pixel_buffer_fwd.hpp"

namespace spdlog {
class logger;
}

namespace qel::services {
class SessionOrchestrator;
}

namespace qel::services::streamer {

// What a source delivers, as far as it says.
struct SourceFormat {
  std::int64_t width = 0;   // 0: unknown, the size stays
  std::int64_t height = 0;  // 0: unknown, the size stays
  double frameRate = 0;     // 0 or not finite: unknown, the rate stays
  // The pixel format of its pictures; 0 or an unknown code: depth, chroma
  // and range stay.
  platform::FourCharCode pixelFormat = 0;
  // The colour its pictures state; none when they leave any of primaries,
  // transfer and matrix unsaid: the colour stays.
  std::optional<core::VideoColorContract> colour;

  // A picture's size, pixel format and stated colour, at `frameRate`.
  static SourceFormat of(const platform::PixelBuffer& picture, double frameRate);
  // What a source reports of itself (no colour).
  static SourceFormat of(const core::VideoSourceInfo& info);

  friend bool operator==(const SourceFormat&, const SourceFormat&) = default;
};

class SourceFormatFollower {
 public:
  // `running` brought to `seen`, whether or not the session may deliver it.
  static core::VideoEncoderConfig fit(const core::VideoEncoderConfig& running, const SourceFormat& seen);
  // The configuration the encoder should move to for `seen`: none when
  // `running` already fits it; the operator text when the colour it would
  // deliver is refused (the running format then stays).
  static std::expected<std::optional<core::VideoEncoderConfig>, std::string_view> follow(
      const core::VideoEncoderConfig& running, const SourceFormat& seen);

  // `reconfiguring` (may be empty) hears each configuration just before it
  // is queued, on the thread that saw the change, with no lock held.
  SourceFormatFollower(std::weak_ptr<SessionOrchestrator> session, std::weak_ptr<core::VideoSource> source,
                       std::function<void(const core::VideoEncoderConfig&)> reconfiguring = {});
  SourceFormatFollower(const SourceFormatFollower&) = delete;
  SourceFormatFollower& operator=(const SourceFormatFollower&) = delete;

  // Each captured picture: a compare with the last one, and only on a
  // difference a look at the source's rate and the session's encoder.
  void pictureSeen(const std::shared_ptr<platform::PixelBuffer>& picture);
  // The source says its format changed (a new video mode on a card, a new
  // rate): its own report of itself is followed.
  void formatChanged();

 private:
  void apply(const SourceFormat& seen);

  const std::shared_ptr<spdlog::logger> logger_;
  const std::weak_ptr<SessionOrchestrator> session_;
  const std::weak_ptr<core::VideoSource> source_;
  const std::function<void(const core::VideoEncoderConfig&)> reconfiguring_;

  std::mutex mutex_;
  std::optional<SourceFormat> lastPicture_;        // mutex_: the last picture's format, rate left 0
  std::optional<core::VideoEncoderConfig> asked_;  // mutex_: the last configuration queued here
};

}  // namespace qel::services::streamer
