#include "media/color_revision_attachments.hpp"

#include <cmath>
#include <string_view>

namespace qel::media {
namespace {

bool writeRevisionAttachment(platform::AttachmentDictionary& attachments, std::string_view key,
                             std::uint64_t revision) {
  if (revision > kLargestExactRevision) {
    attachments.remove(key);
    return false;
  }
  attachments.set(key, static_cast<double>(revision), platform::AttachmentMode::shouldNotPropagate);
  return true;
}

std::optional<std::uint64_t> readRevisionAttachment(const platform::AttachmentDictionary& attachments,
                                                    std::string_view key) {
  const auto number = attachments.number(key);
  if (!number || !std::isfinite(*number) || *number < 0 || *number > static_cast<double>(kLargestExactRevision) ||
      std::trunc(*number) != *number)
    return std::nullopt;
  return static_cast<std::uint64_t>(*number);
}

}  // namespace

bool writeColorRevisionAttachments(platform::PixelBuffer& buffer, std::uint64_t colorState,
                                   std::uint64_t detectedTransfer) {
  auto& attachments = buffer.attachments();
  const bool colorStateWritten = writeRevisionAttachment(attachments, kColorStateRevisionAttachment, colorState);
  const bool transferWritten =
      writeRevisionAttachment(attachments, kDetectedTransferRevisionAttachment, detectedTransfer);
  return colorStateWritten && transferWritten;
}

std::optional<MediaColorRevisionStamp> readColorRevisionAttachments(const platform::PixelBuffer& buffer) {
  const auto colorState = readRevisionAttachment(buffer.attachments(), kColorStateRevisionAttachment);
  const auto detectedTransfer = readRevisionAttachment(buffer.attachments(), kDetectedTransferRevisionAttachment);
  if (!colorState || !detectedTransfer) return std::nullopt;
  return MediaColorRevisionStamp{*colorState, *detectedTransfer};
}

}  // namespace qel::media
