/*
 * Checks which colour attachments attachNDIColorMetadata leaves on a pixel buffer for a given
 * declaration and picture size. The tests go through tagged(), which makes a 4:2:2 buffer, plants
 * attachments from an earlier picture, applies the declaration and reads the outcome back as a
 * Tags value. The tests then compare whole Tags or single fields, so an absent attachment is as
 * much a result as a present one.
 */
#include "color/ndi_color_declaration.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "color/test_pixel_buffers.hpp"
#include "color/video_color_signal.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"

namespace qel::color {
namespace {

namespace p = platform;

// An empty optional means the attachment is absent. The comparison covers all four fields, so a
// case that expects std::nullopt for the issue also fails when an issue is reported.
struct Tags {
  std::optional<std::string> primaries;
  std::optional<std::string> transfer;
  std::optional<std::string> matrix;
  std::optional<std::string> issue;
  bool operator==(const Tags&) const = default;
};

// GoogleTest finds this operator through the namespace of Tags and uses it when a comparison
// fails.
std::ostream& operator<<(std::ostream& out, const Tags& tags) {
  auto show = [&](const char* name, const std::optional<std::string>& value) {
    out << name << "=" << value.value_or("<none>") << " ";
  };
  show("primaries", tags.primaries);
  show("transfer", tags.transfer);
  show("matrix", tags.matrix);
  show("issue", tags.issue);
  return out;
}

// Besides returning the tags, this checks what has to hold for any declaration, so each caller
// tests it too: the stale keys are gone and everything still attached is set to propagate.
Tags tagged(int width, int height, const NDIColorDeclaration& declaration) {
  auto buffer = testing::makeBuffer(p::kCVPixelFormatType_422YpCbCr8, width, height);
  // Left over from the previous picture in a pooled buffer.
  buffer->attachments().set(p::kCVImageBufferGammaLevelKey, 2.4);
  // Only the presence of this value counts, since the check below asks whether the key is gone and
  // does not read the bytes.
  buffer->attachments().set(p::kCVImageBufferMasteringDisplayColorVolumeKey, std::vector<std::uint8_t>(24));
  attachNDIColorMetadata(*buffer, declaration);
  const auto& attachments = buffer->attachments();
  for (const auto& [key, attachment] : attachments.all()) {
    EXPECT_EQ(attachment.mode, p::AttachmentMode::shouldPropagate) << key;
  }
  EXPECT_FALSE(attachments.contains(p::kCVImageBufferGammaLevelKey));
  EXPECT_FALSE(attachments.contains(p::kCVImageBufferMasteringDisplayColorVolumeKey));
  return {attachments.text(p::kCVImageBufferColorPrimariesKey), attachments.text(p::kCVImageBufferTransferFunctionKey),
          attachments.text(p::kCVImageBufferYCbCrMatrixKey), attachments.text(VideoColorSignal::issueAttachmentKey)};
}

std::string s(std::string_view text) { return std::string(text); }

TEST(NDIColorTagging, UndeclaredColourFollowsThePictureSize) {
  struct Case {
    int width;
    int height;
    Tags expected;
  };
  // The transfer is BT.709 at every size, while primaries and matrix vary. 486 lines give SMPTE C
  // and 576 lines give EBU 3213, both with the BT.601 matrix, and 3840x2160 moves primaries and
  // matrix to BT.2020.
  const std::vector<Case> cases{
      {1280,
       720,
       {s(p::kCVImageBufferColorPrimaries_ITU_R_709_2), s(p::kCVImageBufferTransferFunction_ITU_R_709_2),
        s(p::kCVImageBufferYCbCrMatrix_ITU_R_709_2), std::nullopt}},
      {720,
       486,
       {s(p::kCVImageBufferColorPrimaries_SMPTE_C), s(p::kCVImageBufferTransferFunction_ITU_R_709_2),
        s(p::kCVImageBufferYCbCrMatrix_ITU_R_601_4), std::nullopt}},
      {720,
       576,
       {s(p::kCVImageBufferColorPrimaries_EBU_3213), s(p::kCVImageBufferTransferFunction_ITU_R_709_2),
        s(p::kCVImageBufferYCbCrMatrix_ITU_R_601_4), std::nullopt}},
      {1920,
       1080,
       {s(p::kCVImageBufferColorPrimaries_ITU_R_709_2), s(p::kCVImageBufferTransferFunction_ITU_R_709_2),
        s(p::kCVImageBufferYCbCrMatrix_ITU_R_709_2), std::nullopt}},
      {3840,
       2160,
       {s(p::kCVImageBufferColorPrimaries_ITU_R_2020), s(p::kCVImageBufferTransferFunction_ITU_R_709_2),
        s(p::kCVImageBufferYCbCrMatrix_ITU_R_2020), std::nullopt}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tagged(c.width, c.height, {}), c.expected) << c.width << "x" << c.height;
  }
}

TEST(NDIColorTagging, DeclaredValuesAreReadCaseInsensitively) {
  // The order is primaries, transfer, matrix, range. The range has no field in Tags, so accepting
  // it shows only in the absent issue.
  const NDIColorDeclaration hdr{"BT_2100", "Bt_2100_Pq", "bt_2020", "FULL"};
  EXPECT_EQ(tagged(1920, 1080, hdr),
            (Tags{s(p::kCVImageBufferColorPrimaries_ITU_R_2020), s(p::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ),
                  s(p::kCVImageBufferYCbCrMatrix_ITU_R_2020), std::nullopt}));
  // Each value is taken on its own: this mix stays as declared, though an undeclared 1920x1080
  // picture would get BT.709 throughout.
  const NDIColorDeclaration p3{"display_p3", "sRGB", "bt_601", "limited"};
  EXPECT_EQ(tagged(1920, 1080, p3),
            (Tags{s(p::kCVImageBufferColorPrimaries_P3_D65), s(p::kCVImageBufferTransferFunction_sRGB),
                  s(p::kCVImageBufferYCbCrMatrix_ITU_R_601_4), std::nullopt}));
  // BT.601 primaries follow the line count, not the picture being SD.
  EXPECT_EQ(tagged(1920, 1080, {"bt_601", "hlg", std::nullopt, "video"}).primaries,
            s(p::kCVImageBufferColorPrimaries_EBU_3213));
  EXPECT_EQ(tagged(1920, 1080, {std::nullopt, "bt_2020_hlg", std::nullopt, std::nullopt}).transfer,
            s(p::kCVImageBufferTransferFunction_ITU_R_2100_HLG));
}

TEST(NDIColorTagging, UnsupportedDeclarationsAreNamedInTheIssue) {
  struct Case {
    NDIColorDeclaration declaration;
    std::optional<std::string> issue;
  };
  // Names must match as a whole: bt_2020 is accepted as a matrix in the test above, but
  // bt_2020_ncl is not. The issue lists the parts in declaration order.
  const std::vector<Case> cases{
      {{std::nullopt, "gamma22", std::nullopt, std::nullopt}, "NDI declares unsupported transfer"},
      {{std::nullopt, "gamma22", std::nullopt, "narrow"}, "NDI declares unsupported transfer, range"},
      {{"xyz", "gamma22", "ycgco", "narrow"}, "NDI declares unsupported primaries, transfer, matrix, range"},
      {{"", std::nullopt, std::nullopt, std::nullopt}, "NDI declares unsupported primaries"},
      {{std::nullopt, std::nullopt, "bt_2020_ncl", std::nullopt}, "NDI declares unsupported matrix"},
  };
  // The loop can equate declared with untagged because the table holds no supported primaries,
  // transfer or matrix. A case with a supported value would need its own expectation.
  for (const Case& c : cases) {
    const Tags tags = tagged(1280, 720, c.declaration);
    EXPECT_EQ(tags.issue, c.issue);
    // What was declared and unsupported gets no tag; what was not declared gets its default.
    EXPECT_EQ(tags.primaries.has_value(), !c.declaration.primaries.has_value());
    EXPECT_EQ(tags.transfer.has_value(), !c.declaration.transfer.has_value());
    EXPECT_EQ(tags.matrix.has_value(), !c.declaration.matrix.has_value());
  }
}

}  // namespace
}  // namespace qel::color
