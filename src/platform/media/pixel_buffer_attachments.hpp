// Attachment keys and values of pixel buffers, spelled as the media code
// spells them.
//
// Each constant's text is its own name, so values are unique, compare as
// plain texts and read well in logs. Colour facts travel on every picture
// as these texts; the colour module maps them to and from its enumerations.
#pragma once

#include <string_view>

namespace qel::platform {

// ---- Keys -------------------------------------------------------------------

// Texts (one of the values below).
inline constexpr std::string_view kCVImageBufferColorPrimariesKey = "kCVImageBufferColorPrimariesKey";
inline constexpr std::string_view kCVImageBufferTransferFunctionKey = "kCVImageBufferTransferFunctionKey";
inline constexpr std::string_view kCVImageBufferYCbCrMatrixKey = "kCVImageBufferYCbCrMatrixKey";
inline constexpr std::string_view kCVImageBufferChromaLocationTopFieldKey = "kCVImageBufferChromaLocationTopFieldKey";
inline constexpr std::string_view kCVImageBufferChromaLocationBottomFieldKey =
    "kCVImageBufferChromaLocationBottomFieldKey";
inline constexpr std::string_view kCVImageBufferAlphaChannelModeKey = "kCVImageBufferAlphaChannelModeKey";
// Numbers.
inline constexpr std::string_view kCVImageBufferGammaLevelKey = "kCVImageBufferGammaLevelKey";
inline constexpr std::string_view kCVImageBufferFieldCountKey = "kCVImageBufferFieldCountKey";
// Booleans.
inline constexpr std::string_view kCVImageBufferAlphaChannelIsOpaque = "kCVImageBufferAlphaChannelIsOpaque";
// Bytes: the 24-byte mastering display colour volume, the 4-byte content
// light level information, an ICC profile.
inline constexpr std::string_view kCVImageBufferMasteringDisplayColorVolumeKey =
    "kCVImageBufferMasteringDisplayColorVolumeKey";
inline constexpr std::string_view kCVImageBufferContentLightLevelInfoKey = "kCVImageBufferContentLightLevelInfoKey";
inline constexpr std::string_view kCVImageBufferICCProfileKey = "kCVImageBufferICCProfileKey";
// A colour space.
inline constexpr std::string_view kCVImageBufferCGColorSpaceKey = "kCVImageBufferCGColorSpaceKey";

// ---- Colour primaries -------------------------------------------------------

inline constexpr std::string_view kCVImageBufferColorPrimaries_ITU_R_709_2 = "kCVImageBufferColorPrimaries_ITU_R_709_2";
inline constexpr std::string_view kCVImageBufferColorPrimaries_ITU_R_2020 = "kCVImageBufferColorPrimaries_ITU_R_2020";
inline constexpr std::string_view kCVImageBufferColorPrimaries_P3_D65 = "kCVImageBufferColorPrimaries_P3_D65";
inline constexpr std::string_view kCVImageBufferColorPrimaries_DCI_P3 = "kCVImageBufferColorPrimaries_DCI_P3";
inline constexpr std::string_view kCVImageBufferColorPrimaries_SMPTE_C = "kCVImageBufferColorPrimaries_SMPTE_C";
inline constexpr std::string_view kCVImageBufferColorPrimaries_EBU_3213 = "kCVImageBufferColorPrimaries_EBU_3213";
// CIE 1931 XYZ (SMPTE ST 428-1, code point 10): no picture path handles it,
// but a format description must still be able to say a stream signals it.
inline constexpr std::string_view kCVImageBufferColorPrimaries_SMPTE_ST_428_1 =
    "kCVImageBufferColorPrimaries_SMPTE_ST_428_1";

// ---- Transfer functions -----------------------------------------------------

inline constexpr std::string_view kCVImageBufferTransferFunction_ITU_R_709_2 =
    "kCVImageBufferTransferFunction_ITU_R_709_2";
inline constexpr std::string_view kCVImageBufferTransferFunction_sRGB = "kCVImageBufferTransferFunction_sRGB";
// A pure power law whose exponent is the kCVImageBufferGammaLevelKey number.
inline constexpr std::string_view kCVImageBufferTransferFunction_UseGamma = "kCVImageBufferTransferFunction_UseGamma";
inline constexpr std::string_view kCVImageBufferTransferFunction_SMPTE_ST_428_1 =
    "kCVImageBufferTransferFunction_SMPTE_ST_428_1";
inline constexpr std::string_view kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ =
    "kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ";
inline constexpr std::string_view kCVImageBufferTransferFunction_ITU_R_2100_HLG =
    "kCVImageBufferTransferFunction_ITU_R_2100_HLG";
inline constexpr std::string_view kCVImageBufferTransferFunction_ITU_R_2020 =
    "kCVImageBufferTransferFunction_ITU_R_2020";
inline constexpr std::string_view kCVImageBufferTransferFunction_SMPTE_240M_1995 =
    "kCVImageBufferTransferFunction_SMPTE_240M_1995";
inline constexpr std::string_view kCVImageBufferTransferFunction_Linear = "kCVImageBufferTransferFunction_Linear";

// ---- Y'CbCr matrices --------------------------------------------------------

inline constexpr std::string_view kCVImageBufferYCbCrMatrix_ITU_R_709_2 = "kCVImageBufferYCbCrMatrix_ITU_R_709_2";
inline constexpr std::string_view kCVImageBufferYCbCrMatrix_ITU_R_2020 = "kCVImageBufferYCbCrMatrix_ITU_R_2020";
inline constexpr std::string_view kCVImageBufferYCbCrMatrix_ITU_R_601_4 = "kCVImageBufferYCbCrMatrix_ITU_R_601_4";
inline constexpr std::string_view kCVImageBufferYCbCrMatrix_SMPTE_240M_1995 =
    "kCVImageBufferYCbCrMatrix_SMPTE_240M_1995";

// ---- Chroma locations -------------------------------------------------------

inline constexpr std::string_view kCVImageBufferChromaLocation_Left = "kCVImageBufferChromaLocation_Left";
inline constexpr std::string_view kCVImageBufferChromaLocation_Center = "kCVImageBufferChromaLocation_Center";
inline constexpr std::string_view kCVImageBufferChromaLocation_TopLeft = "kCVImageBufferChromaLocation_TopLeft";
inline constexpr std::string_view kCVImageBufferChromaLocation_Top = "kCVImageBufferChromaLocation_Top";
inline constexpr std::string_view kCVImageBufferChromaLocation_BottomLeft = "kCVImageBufferChromaLocation_BottomLeft";
inline constexpr std::string_view kCVImageBufferChromaLocation_Bottom = "kCVImageBufferChromaLocation_Bottom";

// ---- Alpha channel modes ----------------------------------------------------

inline constexpr std::string_view kCVImageBufferAlphaChannelMode_StraightAlpha =
    "kCVImageBufferAlphaChannelMode_StraightAlpha";
inline constexpr std::string_view kCVImageBufferAlphaChannelMode_PremultipliedAlpha =
    "kCVImageBufferAlphaChannelMode_PremultipliedAlpha";

}  // namespace qel::platform
