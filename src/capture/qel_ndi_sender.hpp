// One NDI source on the local network: a send instance of the NDI runtime
// under a source name, fed with pixel buffers and interleaved float audio.
//
// Packed 8-bit 4:2:2 and 8-bit RGB pictures go out without a copy through
// the runtime's asynchronous send; the sender keeps the buffer alive until
// the next video send, when the runtime is known to be done with it. 8-bit
// biplanar pictures are repacked into a temporary UYVY picture sent
// synchronously; 10-bit biplanar ones into 16-bit P216 in one of two
// long-lived buffers that alternate, sent asynchronously. Every frame
// carries the colour element as its metadata, its range rewritten where the
// pixels sent differ from the source's.
//
// Threads: every public operation takes the sender's lock once, so video and
// audio may come from different threads and never meet in the runtime.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capture/base/bridge_error.hpp"
#include "capture/base/capture_lock_ranks.hpp"
#include "platform/media/media_time.hpp"
#include "platform/media/pixel_buffer_fwd.hpp"
#include "platform/ndi/ndi_function_table.hpp"
#include "platform/runtime/ordered_mutex.hpp"

namespace qel::capture {

class QELNDISender {
  struct Key {};

 public:
  // Clocking on by default: the runtime paces the sends.
  static std::shared_ptr<QELNDISender> create(std::string name, bool clockVideo = true, bool clockAudio = true);

  QELNDISender(Key, std::string name, bool clockVideo, bool clockAudio);
  ~QELNDISender();
  QELNDISender(const QELNDISender&) = delete;
  QELNDISender& operator=(const QELNDISender&) = delete;

  // Creates the send instance when there is none. Errors (domain
  // "QELNDISender"): -1 "NDI runtime not loaded", -2 "Failed to create NDI
  // sender".
  std::expected<void, BridgeError> start();
  // Flushes the pending asynchronous video send, releases the pending frame
  // and destroys the send instance: the NDI source ends. Safe to call more
  // than once, and before start.
  void stop();

  bool isSending() const;
  // Receivers connected now; 0 while stopped.
  std::int32_t connectionCount() const;

  // Sends one picture; silently nothing without a buffer, a send instance or
  // the runtime, or for a picture the paths cannot take. A rate part below 1
  // sends 30/1; frame format 1 is interleaved, anything else progressive.
  void sendVideoFrame(const std::shared_ptr<platform::PixelBuffer>& pixelBuffer, platform::MediaTime timestamp,
                      std::int32_t frameRateNumerator, std::int32_t frameRateDenominator,
                      std::optional<std::string_view> metadata, std::int32_t frameFormat = 0);
  // The rate in thousandths (truncated toward zero).
  void sendVideoFrame(const std::shared_ptr<platform::PixelBuffer>& pixelBuffer, platform::MediaTime timestamp,
                      double frameRate, std::optional<std::string_view> metadata);
  // Interleaved samples, `sampleCount` frames per channel; a channel count
  // below 1 sends two channels.
  void sendAudioSamplesInterleaved(const float* samples, std::int32_t sampleCount, std::int32_t channelCount,
                                   std::int32_t sampleRate, platform::MediaTime timestamp);

  const std::string& sourceName() const { return sourceName_; }
  platform::NDISendInstance sender() const;

 private:
  struct P216Buffer {
    std::unique_ptr<std::uint8_t[]> bytes;
  };

  void stopLocked();
  void releasePendingFrameLocked();
  void sendAsyncLocked(const platform::NDIFunctionTable& table, platform::NDIVideoFrameV2& frame,
                       std::shared_ptr<platform::PixelBuffer> source, const std::optional<std::string>& metadata);
  void sendUYVYLocked(const platform::NDIFunctionTable& table, platform::NDIVideoFrameV2 frame,
                      const std::shared_ptr<platform::PixelBuffer>& buffer, int width, int height,
                      const std::optional<std::string>& metadata);
  void sendRGBLocked(const platform::NDIFunctionTable& table, platform::NDIVideoFrameV2 frame,
                     const std::shared_ptr<platform::PixelBuffer>& buffer, std::uint32_t fourCC,
                     const std::optional<std::string>& metadata);
  void sendBiplanar8Locked(const platform::NDIFunctionTable& table, platform::NDIVideoFrameV2 frame,
                           const platform::PixelBuffer& buffer, int width, int height,
                           std::optional<std::string> metadata);
  void sendP216Locked(const platform::NDIFunctionTable& table, platform::NDIVideoFrameV2 frame,
                      const platform::PixelBuffer& buffer, int width, int height,
                      const std::optional<std::string>& metadata);
  void freeP216BuffersLocked();

  mutable platform::OrderedMutex lock_{lock_rank::kNDISender, "NDI sender"};
  const std::string sourceName_;
  const bool clockVideo_;
  const bool clockAudio_;
  platform::NDISendInstance sender_ = nullptr;
  std::shared_ptr<platform::PixelBuffer> pendingPixelBuffer_;
  std::optional<std::string> pendingMetadata_;
  P216Buffer p216Buffers_[2];
  std::uint64_t p216BufferCapacity_ = 0;
  int p216ActiveIndex_ = 0;
};

}  // namespace qel::capture
