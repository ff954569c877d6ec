// The programme's pictures as a capture source: the moving pattern with its
// frame number and check byte, the colour patches and the white flash once
// a second, drawn into pixel buffers of the encoder's input format (the
// bi-planar Y'CbCr formats, 8 or 10 bits, 4:2:0, 4:2:2 or 4:4:4), so the
// sending side's video pipeline takes them as it takes a camera's.
//
// Frame n carries the programme's time n × denominator / numerator seconds,
// exactly (the media time's timescale is the rate's numerator). The clock
// starts at the first start() and keeps running through stop() and start():
// in real time a resumed source goes on with the frame the clock stands at,
// as a live camera would, and a caller that falls behind gets the newest
// frame rather than a queue of late ones. captureFrame() waits at most one
// frame interval for a frame that is nearly due; stop() ends the wait. Fast
// pacing hands out the next frame on every call and never waits.
//
// reformat() changes the pictures' size and format from the next one on (a
// scheduled switch); skipTo() leaves frames out (a pause).
//
// Samples are the pattern's 8-bit code values, scaled to 10 bits for the
// deeper formats; no colour attachments (tagging is the caller's business).
//
// Thread note: every member may be called from any thread; one lock guards
// the state, released while captureFrame() waits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/video_encoder_config.hpp"
#include "core/video_source.hpp"
#include "platform/media/four_char_code.hpp"
#include "platform/runtime/clocks.hpp"
#include "programme.hpp"
#include "programme_pacing.hpp"

namespace qel::platform {
class PixelBufferPool;
}

namespace qel::publish {

class ProgrammeVideoSource final : public core::VideoSource {
 public:
  // start()'s error codes besides the buffer layer's own status (counted
  // from 1): a pixel format that is not a bi-planar 8- or 10-bit Y'CbCr one.
  static constexpr std::int64_t unsupportedFormatCode = -1;
  // Buffers kept for reuse; more are made when the encoder holds them all.
  static constexpr std::size_t poolSize = 6;

  // Pictures of the configuration's size and input format; HDR when it
  // carries PQ or HLG. `clocks` must outlive the source.
  ProgrammeVideoSource(ProgrammeRate rate, const core::VideoEncoderConfig& config, ProgrammePacing pacing,
                       const platform::Clocks& clocks = platform::SystemClocks::instance());
  ~ProgrammeVideoSource() override;

  std::string name() const override;
  // Errors, domain "ProgrammeVideoSource": an unsupported pixel format, a
  // size the buffer layer refuses (its status + 1).
  std::expected<void, core::SourceError> start() override;
  void stop() override;
  std::optional<core::CapturedVideoFrame> captureFrame() override;
  std::optional<core::VideoSourceInfo> sourceInfo() const override;
  // A programme: every picture is to be sent, none dropped for back-pressure.
  bool keepsEveryPicture() const override { return true; }

  const ProgrammeClock& clock() const { return clock_; }
  // The number the next frame will carry at the earliest.
  std::uint64_t nextFrame() const;

  // The next pictures in `config`'s size and input format. Errors as
  // start()'s; the pictures stay as they were then.
  std::expected<void, core::SourceError> reformat(const core::VideoEncoderConfig& config);
  // The next frame no earlier than `frame`.
  void skipTo(std::uint64_t frame);

 private:
  std::shared_ptr<platform::PixelBuffer> drawFrame(std::uint64_t frame);  // under the lock

  const ProgrammeClock clock_;
  const platform::Clocks& clocks_;
  const ProgrammePacing pacing_;

  mutable std::mutex mutex_;
  int width_;
  int height_;
  platform::FourCharCode pixelFormat_;
  bool hdr_;
  std::condition_variable wake_;
  bool running_ = false;
  std::uint64_t generation_ = 0;  // counts starts and stops, so a wait sees either
  std::optional<platform::MonotonicClock::time_point> origin_;
  std::uint64_t nextFrame_ = 0;
  std::shared_ptr<platform::PixelBufferPool> pool_;
  // The 8-bit planes the pattern is drawn into before it is packed into a
  // buffer: Y', Cb, Cr at the format's chroma resolution.
  std::vector<std::uint8_t> scratch_[3];
};

}  // namespace qel::publish
