#include "media/decoded_picture_tags.hpp"

#include <string>

#include "media/color_revision_attachments.hpp"
#include "media/review_reference_attachment.hpp"
#include "platform/media/pixel_buffer.hpp"

namespace qel::media {

void DecodedPictureTags::apply(platform::PixelBuffer& picture, std::int64_t timestampUs) const {
  if (colour && (!overrideIsAuto || colour->matchesTransferAttachment(picture))) colour->attachColorAndHDR(picture);
  writeColorRevisionAttachments(picture, colourRevision.colorState, colourRevision.detectedTransfer);
  if (outputBitDepth)
    picture.attachments().set(kOutputBitDepthAttachment, static_cast<double>(*outputBitDepth),
                              platform::AttachmentMode::shouldNotPropagate);
  if (reviewSource) {
    auto reference = *reviewSource;
    reference.mediaTimeUs = std::to_string(timestampUs);
    reference.sourceWidth = picture.width();
    reference.sourceHeight = picture.height();
    attachReviewReference(reference, picture);
  }
}

}  // namespace qel::media
