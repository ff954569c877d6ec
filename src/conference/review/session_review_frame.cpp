/*
 * Builds the record of a held frame and derives its display text. The constructor moves each
 * argument into its member and then normalises the digest in place. The other methods work from
 * mediaTimeUs afresh on each call and cache nothing, so they follow a later change to that member.
 */
#include "conference/review/session_review_frame.hpp"

#include <utility>

#include "conference/review/session_review_protocol.hpp"
#include "conference/review/session_review_text_rules.hpp"

namespace qel::conference {

SessionReviewFrame::SessionReviewFrame(std::string frameId, std::string sessionId, std::string roomId,
                                       std::string mediaTimeUs, std::optional<std::string> frameNumber,
                                       std::int64_t rateNum, std::int64_t rateDen, std::string representation,
                                       std::string imageSha256, std::int64_t imageBytes, std::int64_t width,
                                       std::int64_t height, std::string capturedByParticipantId,
                                       std::optional<std::string> capturedByDisplayName, std::string capturedAt,
                                       std::optional<std::string> imageUrl)
    : frameId(std::move(frameId)),
      sessionId(std::move(sessionId)),
      roomId(std::move(roomId)),
      mediaTimeUs(std::move(mediaTimeUs)),
      frameNumber(std::move(frameNumber)),
      rateNum(rateNum),
      rateDen(rateDen),
      representation(std::move(representation)),
      imageSha256(std::move(imageSha256)),
      imageBytes(imageBytes),
      width(width),
      height(height),
      capturedByParticipantId(std::move(capturedByParticipantId)),
      capturedByDisplayName(std::move(capturedByDisplayName)),
      capturedAt(std::move(capturedAt)),
      imageUrl(std::move(imageUrl)) {
  // The this-> matters: plain imageSha256 would name the parameter, which has already been moved
  // from. Equality compares the digest as text, so "AB3F" is stored as "ab3f"; digits and other
  // characters stay as they are.
  for (char& c : this->imageSha256) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
}

std::string SessionReviewFrame::formattedMediaTime() const { return formatSessionReviewMediaTime(mediaTimeUs); }

std::string SessionReviewFrame::stillLabel() const {
  return formattedMediaTime() + " \u00B7 " + std::string(SessionReviewProtocol::stillLabelSuffix);
}

// No value when the text is not a canonical decimal, so callers must test the result before using
// it.
std::optional<std::int64_t> SessionReviewFrame::mediaTimeMicroseconds() const {
  return canonicalDecimalInt64(mediaTimeUs);
}

}  // namespace qel::conference
