// Review still verification on arbitrary bytes, against a frame that names
// them (their own digest and the size their header states, when it has one)
// so that every input reaches the decoder. Promises: nothing crashes, reads
// out of bounds or allocates for a picture beyond the still limits; a still
// that verifies is within the limits, decoded at its stated size, and
// carries its own digest.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "conference/review/session_review_text_rules.hpp"
#include "conference/review/verified_session_review_image.hpp"
#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "platform/image/jpeg_encoder.hpp"

using namespace qel;
using namespace qel::conference;

QEL_FUZZ_TARGET(review_still, data, size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  const auto header = platform::image::readJpegHeader(bytes);
  SessionReviewFrame frame;
  frame.frameId = "9b2d4c6e-1a3f-4b5d-8c7e-0f1a2b3c4d5e";
  frame.imageSha256 = reviewSHA256Hex(bytes);
  frame.width = header ? header->width : 1;
  frame.height = header ? header->height : 1;

  const auto verified = VerifiedSessionReviewImage::verify(bytes, std::nullopt, frame);
  if (!verified) return 0;
  fuzz::require(verified->data == bytes && verified->sha256 == frame.imageSha256);
  fuzz::require(isValidReviewStillSize(verified->width, verified->height));
  fuzz::require(verified->image && verified->image->width() == verified->width &&
                verified->image->height() == verified->height);
  fuzz::require(size <= 524288 && size > 3);
  return 0;
}
