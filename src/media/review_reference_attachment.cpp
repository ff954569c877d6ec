#include "media/review_reference_attachment.hpp"

#include <span>

#include <nlohmann/json.hpp>

#include "platform/media/pixel_buffer.hpp"

namespace qel::media {

void attachReviewReference(const core::ReviewFrameReference& reference, platform::PixelBuffer& buffer) {
  const auto text = platform::dumpJson(reference.toJson());
  if (!text || text->empty()) return;
  buffer.attachments().set(reviewReferenceKey, platform::AttachmentBytes(text->begin(), text->end()),
                           platform::AttachmentMode::shouldNotPropagate);
}

std::optional<core::ReviewFrameReference> reviewReference(const platform::PixelBuffer& buffer) {
  const auto bytes = buffer.attachments().bytes(reviewReferenceKey);
  if (!bytes) return std::nullopt;
  const auto json = platform::parseJson(std::span<const std::uint8_t>(*bytes));
  if (!json) return std::nullopt;
  auto reference = core::ReviewFrameReference::fromJson(*json);
  if (!reference) return std::nullopt;
  return std::move(*reference);
}

}  // namespace qel::media
