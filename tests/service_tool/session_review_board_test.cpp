// The local service's session review: what a hold accepts as a still.
#include "service/session_review_board.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/data/base64.hpp"

namespace qel::service_tool_test {
namespace {

using platform::Json;

// SOI, a baseline frame header of that size, padding to `total` bytes, EOI.
std::vector<std::uint8_t> still(int width, int height, std::size_t total = 64) {
  // The frame header's length, 0x0011, is 17 bytes counting its own two: precision, height, width,
  // a component count and three components of three bytes. Height comes before width, high byte
  // first, so a width of 1920 is written 07 80.
  std::vector<std::uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08,
                                 static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height),
                                 static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width),
                                 0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
  // The header takes 21 bytes and the end marker 2, so the default of 64 pads to 62 before the
  // marker is added. A total below 23 has no effect.
  if (jpeg.size() + 2 < total) jpeg.resize(total - 2, 0x00);
  jpeg.insert(jpeg.end(), {0xFF, 0xD9});
  return jpeg;
}

// The size limits are inclusive: 1920 by 1080 pixels and 524288 bytes pass. One byte more is
// answered with 413, while a wrong format or a wrong pixel size gets 400.
TEST(SessionReviewBoardTest, AHoldTakesOnlyAJpegOfAnAcceptedSize) {
  const service::SessionReviewAuthor presenter{"owner-1", "Olive", true};
  std::vector<std::uint8_t> cut = still(8, 8);
  // Twelve bytes still hold the height and width, at offsets 7 to 10, so the refusal has to come
  // from the segment's length and not from missing dimensions.
  cut.resize(12);  // the frame header runs past the end
  std::vector<std::uint8_t> lying = still(8, 8);
  // Offset 5 is the low byte of the segment length, which grows from 17 to 255 in a file of 64
  // bytes.
  lying[5] = 0xFF;  // a segment longer than the bytes
  const std::pair<std::vector<std::uint8_t>, int> cases[] = {
      {still(1920, 1080), 200},
      {still(8, 8, 524288), 200},
      {still(8, 8, 524289), 413},
      {still(1921, 1), 400},
      {still(1920, 1081), 400},
      {still(0, 8), 400},
      {cut, 400},
      {lying, 400},
      {{0x89, 'P', 'N', 'G'}, 400},
  };
  for (const auto& [jpeg, status] : cases) {
    // A new board for each case keeps revision "0" right, whatever the case before it did.
    service::SessionReviewBoard board;
    const Json body{{"expectedRevision", "0"},
                    {"reference", Json::object()},
                    {"imageBase64", platform::base64Encode(jpeg)}};
    const auto answer = board.command("hold", body, presenter, "2024-01-01T00:00:00.000Z");
    EXPECT_EQ(answer.status, status) << jpeg.size();
    // Only an accepted hold reports a change.
    EXPECT_EQ(answer.changed, status == 200);
    if (status == 200) {
      const auto frameId = answer.body["frame"]["id"].get<std::string>();
      // The pointer is checked before it is dereferenced. The stored image must equal the sent
      // bytes exactly, so it is not encoded anew.
      ASSERT_NE(board.frameImage(frameId), nullptr);
      EXPECT_EQ(*board.frameImage(frameId), jpeg);
      // A SHA-256 digest is 32 bytes, hence 64 hex digits.
      EXPECT_EQ(answer.body["frame"]["image"]["sha256"].get<std::string>().size(), 64u);
    }
  }
}

// A drawing has to name the frame now held, while expectedRevision is optional and is checked only
// when sent.
TEST(SessionReviewBoardTest, DrawingsAreCheckedAgainstTheHeldFrameNotTheRevision) {
  const service::SessionReviewAuthor presenter{"owner-1", "Olive", true};
  const service::SessionReviewAuthor viewer{"viewer-1", "Vic", false};
  service::SessionReviewBoard board;
  const auto held = board.command("hold",
                                  Json{{"expectedRevision", "0"},
                                       {"reference", Json::object()},
                                       {"imageBase64", platform::base64Encode(still(8, 8))}},
                                  presenter, "2024-01-01T00:00:00.000Z");
  // The frame id below is read from the answer's body, which needs an accepted hold.
  ASSERT_EQ(held.status, 200);
  const auto frameId = held.body["frame"]["id"].get<std::string>();
  // Builds a request without a revision; the cases below add or change one member to bring about a
  // refusal.
  const auto stroke = [&](const std::string& id) {
    return Json{
        {"frameId", frameId}, {"type", "stroke"}, {"stroke", {{"id", id}, {"tool", "pen"}, {"points", Json::array()}}}};
  };
  // Two people drawing at once: neither names a revision, both land.
  EXPECT_EQ(board.command("drawings", stroke("a"), viewer, "2024-01-01T00:00:01.000Z").status, 200);
  EXPECT_EQ(board.command("drawings", stroke("b"), presenter, "2024-01-01T00:00:01.000Z").status, 200);
  // A revision given anyway still counts; another frame is refused.
  auto stale = stroke("c");
  // A hold and two strokes have been accepted by now, so the board has moved past revision 1.
  stale["expectedRevision"] = "1";
  EXPECT_EQ(board.command("drawings", stale, viewer, "2024-01-01T00:00:02.000Z").status, 409);
  auto elsewhere = stroke("d");
  // This request carries no revision, so the 409 can come only from the frame id.
  elsewhere["frameId"] = "another-frame";
  EXPECT_EQ(board.command("drawings", elsewhere, viewer, "2024-01-01T00:00:02.000Z").status, 409);
}

}  // namespace
}  // namespace qel::service_tool_test
