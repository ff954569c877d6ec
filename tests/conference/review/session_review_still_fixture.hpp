// Real stills for the controller: small JPEGs whose frame records name
// their digest and size, and answers to the controller's still and note
// requests by what they ask for rather than by their position.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conference/review/verified_session_review_image.hpp"
#include "platform/image/jpeg_encoder.hpp"
#include "session_review_controller_fixture.hpp"

namespace qel::conference {

struct ReviewStill {
  std::string frameId;
  std::vector<std::uint8_t> jpeg;
  std::string sha256;
  int width = 0;
  int height = 0;

  // The frame record that names this still (its digest as given).
  nlohmann::json frame() const { return reviewFramePayload(frameId, sha256, width, height); }
  nlohmann::json frameWithDigest(const std::string& digest) const {
    return reviewFramePayload(frameId, digest, width, height);
  }
};

// A flat picture of one shade: another shade is another image (and digest).
inline ReviewStill reviewStill(const std::string& frameId, std::uint8_t shade = 96, int width = 16, int height = 8) {
  auto picture = platform::Rgba8Image::create(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) picture->setPixel(x, y, {shade, std::uint8_t(255 - shade), 64, 255});
  }
  auto jpeg = platform::image::encodeJpeg(*picture, 80).value();
  auto digest = reviewSHA256Hex(jpeg);
  return {frameId, std::move(jpeg), std::move(digest), width, height};
}

inline std::string noteDetailBody(const std::string& noteId, const nlohmann::json& frame,
                                  const std::vector<nlohmann::json>& strokes = {}) {
  auto note = reviewNoteOnFrame(noteId, frame, "carol");
  note["strokeCount"] = strokes.size();
  note["strokes"] = strokes;
  return nlohmann::json{{"version", 1}, {"notes", nlohmann::json::array({note})}}.dump();
}

class SessionReviewStillTest : public SessionReviewControllerTest {
 protected:
  using Operation = FakeSessionReviewTransport::Operation;

  // The latest unanswered call of that kind (for that frame or note);
  // fails the test when there is none.
  std::size_t pending(Operation operation, const std::string& item = "") {
    const auto calls = fake->calls();
    for (std::size_t index = calls.size(); index-- > 0;) {
      const auto& call = calls[index];
      if (call.operation == operation && !call.finished && (item.empty() || call.itemID == item)) return index;
    }
    ADD_FAILURE() << "no pending call for " << item;
    return calls.size();
  }
  bool hasPending(Operation operation, const std::string& item = "") const {
    for (const auto& call : fake->calls()) {
      if (call.operation == operation && !call.finished && (item.empty() || call.itemID == item)) return true;
    }
    return false;
  }

  void answerSnapshot(const ReviewSnapshotBody& body) { answer(pending(Operation::fetchSnapshot), body); }
  void answerStill(const ReviewStill& still) {
    fake->complete(pending(Operation::fetchFrameImage, still.frameId),
                   SessionReviewHTTPResponse{.statusCode = 200, .contentType = "image/jpeg", .data = still.jpeg});
    executor.runUntilIdle();
  }
  void failStill(const std::string& frameId, std::int64_t status, const std::string& body = "{}") {
    fake->respond(pending(Operation::fetchFrameImage, frameId), status, body);
    executor.runUntilIdle();
  }
  // A refresh asked for now and answered with `body`.
  void refreshWith(const ReviewSnapshotBody& body) {
    controller->requestRefresh();
    executor.runUntilIdle();
    answerSnapshot(body);
  }

  const std::optional<VerifiedSessionReviewImage>& currentImage() const {
    return controller->currentFrameImage.value();
  }
  std::optional<std::string> error() const { return controller->errorMessage.value(); }
};

}  // namespace qel::conference
