#include "media/media_color_revision_policy.hpp"

#include <cmath>

#include "platform/media/pixel_buffer.hpp"

namespace qel::media {

namespace {

// Attachment numbers are doubles: exact up to 2^53, far beyond the number of
// colour changes a session makes.
std::optional<std::uint64_t> colorRevisionNumber(const platform::PixelBuffer& picture, std::string_view key) {
  constexpr double twoTo64 = 18446744073709551616.0;
  const auto number = picture.attachments().number(key);
  if (!number || !std::isfinite(*number) || *number < 0 || *number >= twoTo64 || std::floor(*number) != *number) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(*number);
}

}  // namespace

void attachColorRevisionStamp(platform::PixelBuffer& picture, const MediaColorRevisionStamp& stamp) {
  auto& attachments = picture.attachments();
  attachments.set(kColorStateRevisionAttachment, static_cast<double>(stamp.colorState),
                  platform::AttachmentMode::shouldNotPropagate);
  attachments.set(kDetectedTransferRevisionAttachment, static_cast<double>(stamp.detectedTransfer),
                  platform::AttachmentMode::shouldNotPropagate);
}

std::optional<MediaColorRevisionStamp> colorRevisionStamp(const platform::PixelBuffer& picture) {
  const auto colorState = colorRevisionNumber(picture, kColorStateRevisionAttachment);
  const auto detectedTransfer = colorRevisionNumber(picture, kDetectedTransferRevisionAttachment);
  if (!colorState || !detectedTransfer) return std::nullopt;
  return MediaColorRevisionStamp{*colorState, *detectedTransfer};
}

}  // namespace qel::media
