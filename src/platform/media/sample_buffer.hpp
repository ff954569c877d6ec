// One compressed sample (an access unit or temporal unit) on its way into a
// decoder: its bytes, shared rather than copied, the format description of
// its stream and its timing.
//
// Thread note: immutable once made; safe to share across threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/media/media_time.hpp"
#include "platform/media/video_format_description.hpp"

namespace qel::platform {

struct SampleTimingInfo {
  MediaTime duration;
  MediaTime presentationTimeStamp;
  MediaTime decodeTimeStamp;
  friend bool operator==(const SampleTimingInfo&, const SampleTimingInfo&) = default;
};

class SampleBuffer {
 public:
  using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;
  using FormatDescriptionRef = std::shared_ptr<const VideoFormatDescription>;

  // A one-sample buffer over `data`, which it keeps alive without copying.
  // No value for missing or empty data. The description may be null (a
  // sample whose stream is described elsewhere).
  static std::optional<SampleBuffer> create(Bytes data, FormatDescriptionRef formatDescription,
                                            SampleTimingInfo timing);

  std::span<const std::uint8_t> data() const { return *data_; }
  const Bytes& dataBuffer() const { return data_; }
  std::size_t totalSampleSize() const { return data_->size(); }
  const FormatDescriptionRef& formatDescription() const { return formatDescription_; }
  const SampleTimingInfo& timing() const { return timing_; }
  const MediaTime& presentationTimeStamp() const { return timing_.presentationTimeStamp; }
  const MediaTime& decodeTimeStamp() const { return timing_.decodeTimeStamp; }
  const MediaTime& duration() const { return timing_.duration; }

 private:
  SampleBuffer(Bytes data, FormatDescriptionRef formatDescription, SampleTimingInfo timing)
      : data_(std::move(data)), formatDescription_(std::move(formatDescription)), timing_(timing) {}

  Bytes data_;  // never null, never empty
  FormatDescriptionRef formatDescription_;
  SampleTimingInfo timing_;
};

}  // namespace qel::platform
