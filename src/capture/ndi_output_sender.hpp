// An NDI source for a sending application: owns one QELNDISender, starts
// and stops it, forwards video and audio while running with frame counters,
// and turns free-form colour names into the NDI colour element.
//
// Threads: every operation on one wrapper is serialised by its lock (the
// sender's own lock nests inside); runtimeStatus and colorMetadataXML take
// none.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "capture/base/capture_lock_ranks.hpp"
#include "capture/ndi_output_error.hpp"
#include "capture/qel_ndi_sender.hpp"
#include "platform/media/media_time.hpp"
#include "platform/media/pixel_buffer_fwd.hpp"
#include "platform/runtime/ordered_mutex.hpp"

namespace qel::capture {

struct NDIOutputRuntimeStatus {
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::string> error;

  friend bool operator==(const NDIOutputRuntimeStatus&, const NDIOutputRuntimeStatus&) = default;
};

struct NDIOutputStatistics {
  std::int64_t videoFrames = 0;
  std::int64_t audioFrames = 0;
  std::int64_t connectionCount = 0;

  friend bool operator==(const NDIOutputStatistics&, const NDIOutputStatistics&) = default;
};

class NDIOutputSender {
 public:
  // A name blank after trimming becomes "QEL Reference".
  explicit NDIOutputSender(std::string_view sourceName, bool clockVideo = true, bool clockAudio = true);

  // Loads the runtime when needed and says how it stands.
  static NDIOutputRuntimeStatus runtimeStatus();

  // Nothing when already running; counters restart at 0 on success.
  std::expected<void, NDIOutputError> start();
  void stop();

  // Ignored while stopped; a frame the sender drops still counts.
  void sendVideo(const std::shared_ptr<platform::PixelBuffer>& pixelBuffer, platform::MediaTime timestamp,
                 std::int32_t frameRateNumerator, std::int32_t frameRateDenominator,
                 std::optional<std::string_view> metadata, std::int32_t frameFormat = 0);
  // Interleaved 32-bit float samples: the byte count must be a whole,
  // non-zero number of sample frames, and counts must fit 32 bits.
  std::expected<void, NDIOutputError> sendAudio(std::span<const std::byte> samples, std::int64_t sampleRate,
                                                std::int64_t channelCount, platform::MediaTime timestamp);

  NDIOutputStatistics statistics() const;
  const std::string& sourceName() const { return sender_->sourceName(); }

  static std::string colorMetadataXML(std::string_view primaries, std::string_view transfer, std::string_view matrix,
                                      bool fullRange);

 private:
  mutable platform::OrderedMutex lock_{lock_rank::kNDIOutputSender, "NDI output sender"};
  const std::shared_ptr<QELNDISender> sender_;
  bool running_ = false;
  std::int64_t videoFrames_ = 0;
  std::int64_t audioFrames_ = 0;
};

}  // namespace qel::capture
