// Which presented pictures have their colour examined, and what is found on
// them. Of each colour revision's pictures the first ten are examined, then
// every 60th (61, 121, ...): a stream's colour shows itself at once and is
// then only watched.
//
// The revision counted is the newest one the owner made current (follow())
// or a presented picture carried. Stamps only grow, so an older one belongs
// to a picture decoded before the change and is not counted; a picture
// decoded after it may be shown before the owner's word arrives, and counts
// at once. A new colour state starts the count over; a new detected-transfer
// revision alone (the owner's answer to a detection) carries it on.
//
// Thread note: plain state; the presenter keeps it under its state lock and
// examines a sampled picture after letting the lock go.
#pragma once

#include <cstdint>
#include <optional>

#include "color/color_configuration.hpp"
#include "color/video_color_signal.hpp"
#include "media/media_color_revision_policy.hpp"
#include "platform/data/uuid.hpp"
#include "platform/media/four_char_code.hpp"
#include "platform/media/pixel_buffer_fwd.hpp"

namespace qel::media {

// Whether the n-th presented picture of a colour revision is examined.
constexpr bool isColorDetectionSample(std::uint64_t n) { return n != 0 && (n <= 10 || n % 60 == 1); }

// What an examined picture showed; it carries no picture.
struct PresentedColourSample {
  std::uint64_t generation = 0;
  std::optional<platform::Uuid> attempt;
  MediaColorRevisionStamp stamp;
  color::VideoColorDetection detection;
  color::TransferFunction transfer = color::TransferFunction::srgb;
  int width = 0;
  int height = 0;
  platform::FourCharCode pixelFormat = 0;
};

class PresentedColourSampler {
 public:
  // The owner made `stamp` current.
  void follow(const MediaColorRevisionStamp& stamp);
  // A presented picture's stamp: its number among the pictures of the
  // revision counted, 0 when it is not counted (unstamped or older).
  std::uint64_t count(const std::optional<MediaColorRevisionStamp>& stamp);
  // How many pictures of the revision counted were presented.
  std::uint64_t pictures() const { return pictures_; }
  // A new pipeline: no revision is followed yet.
  void restart();

  static PresentedColourSample examine(const platform::PixelBuffer& picture, const MediaColorRevisionStamp& stamp);

 private:
  std::optional<MediaColorRevisionStamp> followed_;
  std::uint64_t pictures_ = 0;
};

}  // namespace qel::media
