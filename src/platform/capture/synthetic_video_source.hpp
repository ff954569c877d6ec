// The synthetic twin of a camera or the screen: a moving pattern with the
// frame number burnt in and a corner of noise (as a camera's sensor gives),
// paced at the settings' rate on the real clock.
//
// The number's 16 low bits are a row of square blocks across the top left
// (least significant first; white for 1, black for 0), each 16 samples wide,
// large enough to survive a call's coding, so a receiver can read the
// number back from a decoded picture (syntheticFrameNumber).
#pragma once

#include <cstdint>
#include <optional>
#include <thread>

#include "platform/capture/capture_source.hpp"

namespace qel::platform::capture {

class SyntheticVideoSource final : public VideoCaptureSource {
 public:
  explicit SyntheticVideoSource(VideoCaptureSettings settings, std::string label = "synthetic camera");
  ~SyntheticVideoSource() override;

  void start(Handler handler) override;
  void stop() override;
  std::string description() const override { return label_; }

  // Picture `frameNumber` of the pattern, without pacing.
  static std::shared_ptr<PixelBuffer> picture(int width, int height, std::uint64_t frameNumber);

 private:
  VideoCaptureSettings settings_;
  std::string label_;
  std::jthread thread_;
};

// The frame number a picture of the pattern carries (its low 16 bits), read
// from its luma; nothing when the picture is not 8-bit 4:2:0 or too small.
std::optional<std::uint16_t> syntheticFrameNumber(const PixelBuffer& picture);

}  // namespace qel::platform::capture
