#include "platform/media/color_code_points.hpp"

#include <span>

#include "platform/media/pixel_buffer_attachments.hpp"

namespace qel::platform {
namespace {

struct CodePointText {
  int codePoint;
  std::string_view text;
};

constexpr CodePointText kPrimaries[] = {
    {1, kCVImageBufferColorPrimaries_ITU_R_709_2},     {5, kCVImageBufferColorPrimaries_EBU_3213},
    {6, kCVImageBufferColorPrimaries_SMPTE_C},         {9, kCVImageBufferColorPrimaries_ITU_R_2020},
    {10, kCVImageBufferColorPrimaries_SMPTE_ST_428_1}, {11, kCVImageBufferColorPrimaries_DCI_P3},
    {12, kCVImageBufferColorPrimaries_P3_D65},
};

// BT.601 (6) has the BT.709 curve; both BT.2020 code points (14 for 10-bit
// and 15 for 12-bit systems) have one curve too.
constexpr CodePointText kTransfers[] = {
    {1, kCVImageBufferTransferFunction_ITU_R_709_2},     {6, kCVImageBufferTransferFunction_ITU_R_709_2},
    {7, kCVImageBufferTransferFunction_SMPTE_240M_1995}, {8, kCVImageBufferTransferFunction_Linear},
    {13, kCVImageBufferTransferFunction_sRGB},           {14, kCVImageBufferTransferFunction_ITU_R_2020},
    {15, kCVImageBufferTransferFunction_ITU_R_2020},     {16, kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ},
    {17, kCVImageBufferTransferFunction_SMPTE_ST_428_1}, {18, kCVImageBufferTransferFunction_ITU_R_2100_HLG},
};

// 5 (BT.470 BG) and 6 (SMPTE 170M) are the same BT.601 matrix.
constexpr CodePointText kMatrices[] = {
    {1, kCVImageBufferYCbCrMatrix_ITU_R_709_2}, {5, kCVImageBufferYCbCrMatrix_ITU_R_601_4},
    {6, kCVImageBufferYCbCrMatrix_ITU_R_601_4}, {7, kCVImageBufferYCbCrMatrix_SMPTE_240M_1995},
    {9, kCVImageBufferYCbCrMatrix_ITU_R_2020},
};

std::optional<std::string_view> textFor(std::span<const CodePointText> table, int codePoint) {
  for (const auto& row : table) {
    if (row.codePoint == codePoint) return row.text;
  }
  return std::nullopt;
}

int codePointFor(std::span<const CodePointText> table, std::optional<std::string_view> text) {
  if (!text) return 0;
  for (const auto& row : table) {
    if (row.text == *text) return row.codePoint;
  }
  return 0;
}

}  // namespace

std::optional<std::string_view> colorPrimariesStringForIntegerCodePoint(int codePoint) {
  return textFor(kPrimaries, codePoint);
}
std::optional<std::string_view> transferFunctionStringForIntegerCodePoint(int codePoint) {
  return textFor(kTransfers, codePoint);
}
std::optional<std::string_view> yCbCrMatrixStringForIntegerCodePoint(int codePoint) {
  return textFor(kMatrices, codePoint);
}

int colorPrimariesIntegerCodePointForString(std::optional<std::string_view> text) {
  return codePointFor(kPrimaries, text);
}
int transferFunctionIntegerCodePointForString(std::optional<std::string_view> text) {
  return codePointFor(kTransfers, text);
}
int yCbCrMatrixIntegerCodePointForString(std::optional<std::string_view> text) { return codePointFor(kMatrices, text); }

}  // namespace qel::platform
