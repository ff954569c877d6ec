// A held frame of the programme and its still, as session review knows it.
// Identity: frameId.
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
  std::string imageSha256;  // 64 lower-case hexadecimal digits
  std::int64_t imageBytes = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string capturedByParticipantId;
  std::optional<std::string> capturedByDisplayName;
  std::string capturedAt;
  std::optional<std::string> imageUrl;

  bool operator==(const SessionReviewFrame&) const = default;
};

}  // namespace qel::conference
