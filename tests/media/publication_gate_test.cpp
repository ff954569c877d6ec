#include "media/publication_gate.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/color_revision_attachments.hpp"
#include "media/media_color_revision_policy.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"

namespace qel::media {
namespace {

TEST(PublicationGateTest, MonotonicGateAdmitsRepeatsButNeverGoesBack) {
  MonotonicPublicationGate gate;
  const std::vector<std::pair<std::uint64_t, bool>> steps = {{0, true}, {3, true}, {3, true}, {2, false}, {4, true}};
  for (const auto& [revision, admitted] : steps) {
    SCOPED_TRACE(revision);
    EXPECT_EQ(gate.admit(revision), admitted);
  }
  EXPECT_EQ(gate.latestRevision, 4u);
}

TEST(PublicationGateTest, StrictGateOrdersTokensByEpochThenSequence) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  StrictOrderedPublicationGate gate;
  struct Step {
    OrderedPublicationToken token;
    bool admitted;
  };
  const std::vector<Step> steps = {
      {{1, 99}, true},   {{1, 99}, false}, {{1, 98}, false}, {{2, 0}, true},
      {{1, max}, false}, {{2, max}, true}, {{max, 0}, true}, {{max, 0}, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(testing::Message() << step.token.epoch << "," << step.token.sequence);
    EXPECT_EQ(gate.admit(step.token), step.admitted);
  }
  EXPECT_LT((OrderedPublicationToken{1, max}), (OrderedPublicationToken{2, 0}));
  EXPECT_EQ((OrderedPublicationToken{2, 0}), (OrderedPublicationToken{2, 0}));
}

TEST(PublicationGateTest, ColorRevisionPolicyRefusesDetectionsFromAnOlderColourState) {
  MediaColorRevisionPolicy policy;
  const auto first = policy.advanceColorState();
  EXPECT_EQ(first, (MediaColorRevisionStamp{1, 1}));
  EXPECT_EQ(policy.advanceDetectedTransfer(first), 2u);
  EXPECT_FALSE(policy.isCurrent(first));  // the detection moved the stamp on

  const auto beforeChange = policy.current;
  policy.advanceColorState();
  EXPECT_EQ(policy.current, (MediaColorRevisionStamp{2, 3}));
  EXPECT_EQ(policy.advanceDetectedTransfer(beforeChange), std::nullopt);
  EXPECT_EQ(policy.current, (MediaColorRevisionStamp{2, 3}));

  policy.current = {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()};
  EXPECT_EQ(policy.advanceColorState(), (MediaColorRevisionStamp{0, 0}));  // wraps
}

std::shared_ptr<platform::PixelBuffer> smallBuffer() {
  return platform::PixelBuffer::create(platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 16, 16).value();
}

TEST(ColorRevisionAttachmentsTest, RoundTripAndRefuseWhatIsNotExact) {
  auto buffer = smallBuffer();
  EXPECT_FALSE(readColorRevisionAttachments(*buffer));
  EXPECT_TRUE(writeColorRevisionAttachments(*buffer, 7, 9));
  EXPECT_EQ(readColorRevisionAttachments(*buffer), (MediaColorRevisionStamp{7, 9}));
  EXPECT_EQ(buffer->attachments().get(kColorStateRevisionAttachment)->mode,
            platform::AttachmentMode::shouldNotPropagate);
  auto derived = smallBuffer();
  buffer->attachments().propagateTo(derived->attachments());
  EXPECT_FALSE(readColorRevisionAttachments(*derived)) << "the stamp travels on the picture only";
  EXPECT_TRUE(writeColorRevisionAttachments(*buffer, kLargestExactRevision, 0));
  EXPECT_EQ(readColorRevisionAttachments(*buffer)->colorState, kLargestExactRevision);
  // 2^53 + 1 is not a double: it would read back as 2^53.
  EXPECT_FALSE(writeColorRevisionAttachments(*buffer, kLargestExactRevision + 1, 3));
  EXPECT_FALSE(readColorRevisionAttachments(*buffer));

  struct Case {
    const char* name;
    platform::AttachmentValue value;
  };
  for (const auto& [name, value] : std::vector<Case>{{"fraction", 1.5},
                                                     {"negative", -1.0},
                                                     {"NaN", std::numeric_limits<double>::quiet_NaN()},
                                                     {"too large", 1e300},
                                                     {"text", std::string("7")}}) {
    auto stamped = smallBuffer();
    writeColorRevisionAttachments(*stamped, 1, 2);
    stamped->attachments().set(kDetectedTransferRevisionAttachment, value);
    EXPECT_FALSE(readColorRevisionAttachments(*stamped)) << name;
  }
  auto onlyOne = smallBuffer();
  onlyOne->attachments().set(kColorStateRevisionAttachment, 4.0);
  EXPECT_FALSE(readColorRevisionAttachments(*onlyOne));
}

}  // namespace
}  // namespace qel::media
