// A held frame of the programme and its still, as session review knows it.
// Identity: frameId.
//
// Pure value; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qel::conference {

struct SessionReviewFrame {
  std::string frameId;    // canonical UUID, as received
  std::string sessionId;  // review session the frame belongs to
  std::string roomId;
  std::string mediaTimeUs;  // decimal text, microseconds
  std::optional<std::string> frameNumber;
  std::int64_t rateNum = 0;
  std::int64_t rateDen = 0;
  std::string representation;
  std::string imageSha256;      // 64 lower-case hexadecimal digits
  std::int64_t imageBytes = 0;  // 0: size not stated
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string capturedByParticipantId;
  std::optional<std::string> capturedByDisplayName;
  std::string capturedAt;
  std::optional<std::string> imageUrl;

  SessionReviewFrame() = default;
  // The fields in order. The digest is kept in lower case whatever case the
  // service wrote it in, so that it compares with a computed one.
  SessionReviewFrame(std::string frameId, std::string sessionId, std::string roomId, std::string mediaTimeUs,
                     std::optional<std::string> frameNumber, std::int64_t rateNum, std::int64_t rateDen,
                     std::string representation, std::string imageSha256, std::int64_t imageBytes, std::int64_t width,
                     std::int64_t height, std::string capturedByParticipantId,
                     std::optional<std::string> capturedByDisplayName, std::string capturedAt,
                     std::optional<std::string> imageUrl);

  const std::string& id() const { return frameId; }

  // The media time as "HH:MM:SS.mmm" (formatSessionReviewMediaTime).
  std::string formattedMediaTime() const;
  // "<media time> · SDR review still".
  std::string stillLabel() const;
  // The media time as a number, when it is a canonical decimal.
  std::optional<std::int64_t> mediaTimeMicroseconds() const;

  bool operator==(const SessionReviewFrame&) const = default;
};

}  // namespace qel::conference
