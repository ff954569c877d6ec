#include "media/publication_gate.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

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

TEST(PublicationGateTest, RevisionStampTravelsOnThePictureOnly) {
  auto picture =
      platform::PixelBuffer::create(platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 16, 16).value();
  EXPECT_EQ(colorRevisionStamp(*picture), std::nullopt);

  attachColorRevisionStamp(*picture, {7, 12});
  EXPECT_EQ(colorRevisionStamp(*picture), (MediaColorRevisionStamp{7, 12}));
  const auto attachment = picture->attachments().get(kColorStateRevisionAttachment);
  ASSERT_TRUE(attachment.has_value());
  EXPECT_EQ(attachment->mode, platform::AttachmentMode::shouldNotPropagate);
  auto derived =
      platform::PixelBuffer::create(platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 16, 16).value();
  picture->attachments().propagateTo(derived->attachments());
  EXPECT_EQ(colorRevisionStamp(*derived), std::nullopt);

  // A stamp that is not two whole, non-negative numbers is no stamp.
  const std::vector<platform::AttachmentValue> broken = {std::string("7"), -1.0, 2.5,
                                                         std::numeric_limits<double>::quiet_NaN(), 1e30};
  for (const auto& value : broken) {
    picture->attachments().set(kDetectedTransferRevisionAttachment, value);
    EXPECT_EQ(colorRevisionStamp(*picture), std::nullopt);
  }
}

}  // namespace
}  // namespace qel::media
