// Which candidate formats this machine decodes and encodes on its
// accelerated path, found by trying: a decode probe feeds the embedded probe
// sample of a format to a session that may not fall back to another
// decoder; an encode probe codes one black frame with a session that may
// not fall back and checks what comes out. Each list is computed once per
// process, on first use, and never changes.
//
// The lists stand beside HardwareVideoFormats (hardware_video_format.hpp),
// which holds the candidates and the probe samples.
//
// Thread note: the first access to a list runs its probes on the accessing
// thread, while other first accesses wait; sessions call back on the probing
// thread or their own, and write the probe's Output only under its lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "codecs/hardware_video_format.hpp"
#include "codecs/video_compression_session.hpp"
#include "codecs/video_decompression_session.hpp"
#include "platform/media/pixel_buffer_fwd.hpp"

namespace qel::platform {
class VideoFormatDescription;
}  // namespace qel::platform

namespace qel::codecs {

struct HardwareVideoFormatProbes {
  // What a probe session's callback delivered.
  struct Output {
    std::mutex lock;
    // The following fields are guarded by lock.
    std::optional<EncodedSample> sample;                 // encode probe
    std::shared_ptr<platform::PixelBuffer> pixelBuffer;  // decode probe
    OSStatus status = noErr;
  };

  // The candidates whose probe sample decodes on the accelerated path, in
  // the candidates' order.
  static const std::vector<HardwareVideoFormat>& decodable();
  // The candidates the encode probe yields a sample for.
  static const std::vector<HardwareVideoFormat>& encodable();

  static bool probeDecode(const VideoFormatProbeSample& sample);
  // A sample of the format coded here (its H.264 SPS rewritten to declare
  // no reordering when that succeeds), or no value.
  static std::optional<VideoFormatProbeSample> probeEncode(const HardwareVideoFormat& format,
                                                           CompressionSessionOptions options = {});

  // The parameter sets of a description: SPS and PPS for "h264", VPS, SPS
  // and PPS for any other codec; empty when one is missing or empty.
  static std::vector<std::vector<std::uint8_t>> parameterSets(const platform::VideoFormatDescription& description,
                                                              std::string_view codec);
};

}  // namespace qel::codecs
