/*
 * Checks each request, turns a picture's attachments into numeric colour codes and parameter
 * blocks, and hands the pixel work to the one back end chosen when the converter is made. The pack
 * calls meet in packBiplanar, which numbers each pack and runs it under packMutex_. The RGB
 * conversions take a buffer from a pool, have the back end fill it, and tag its colours only once
 * that has worked. Test patterns take the same last steps but use a fresh buffer instead of a
 * pooled one. Arguments are checked before the back end is called, so a refused request never
 * reaches it.
 */
#include "capture/decklink/qel_gpu_converter.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "capture/decklink/cpu_converter_backend.hpp"
#include "capture/decklink/gl_converter_backend.hpp"
#include "color/core_video_color_metadata.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/runtime/log.hpp"

namespace qel::capture {
namespace {

namespace cc = colour_code;
namespace p = platform;

// The status number the failure lines have always shown for a failed submission.
constexpr long kFailedStatus = 5;
// In cd/m². peakLuminance answers this when the mastering metadata is absent or any part of it
// fails the checks.
constexpr float kDefaultPeakNits = 1000.0f;
// Given to each pool as its maximum buffer count. The 8-bit and 10-bit pools count separately.
constexpr std::size_t kPoolBufferBound = 16;

// One row of a lookup from an attachment's text to its colour code. It holds a view, so the text
// must outlive the table; the tables in colourCodes use constants.
struct TextCode {
  std::string_view text;
  std::int32_t code;
};

// Tries the rows in order and takes the first match. The caller supplies the code for a text that
// no row lists, so an unknown tag is never reported as an error.
std::int32_t codeOf(const p::AttachmentDictionary& attachments, std::string_view key, std::span<const TextCode> table,
                    std::int32_t otherwise) {
  for (const TextCode& entry : table) {
    if (attachments.textEquals(key, entry.text)) return entry.code;
  }
  return otherwise;
}

// Within a 24-byte payload's rules: chromaticity codes in 0.00002 units,
// luminance in 0.0001 cd/m².
bool isPlausibleChromaticity(double x, double y) {
  // Rounds to the payload's integer units before comparing. The D65 white point, x 0.3127 and y
  // 0.3290, gives 15635 and 16450, which pass.
  const auto cx = std::lround(x * 50000.0), cy = std::lround(y * 50000.0);
  // The sum may reach 50001 because both coordinates can round up: when x + y is exactly 1 and
  // both scaled values end in .5, the rounded sum is one over 50000. y must be at least 1, while x
  // may be 0.
  return cx <= 50000 && cy >= 1 && cy <= 50000 && cx + cy <= 50001;
}

p::FourCharCode patternFormat(bool tenBit, bool fullRange) {
  if (tenBit)
    return fullRange ? p::kCVPixelFormatType_444YpCbCr10BiPlanarFullRange
                     : p::kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange;
  return fullRange ? p::kCVPixelFormatType_444YpCbCr8BiPlanarFullRange
                   : p::kCVPixelFormatType_444YpCbCr8BiPlanarVideoRange;
}

// Sets primaries and matrix together so that they always agree. It leaves the transfer function
// alone: generateTestPattern adds that itself.
void tagOutput(p::PixelBuffer& buffer, bool bt2020) {
  buffer.attachments().set(
      p::kCVImageBufferColorPrimariesKey,
      std::string(bt2020 ? p::kCVImageBufferColorPrimaries_ITU_R_2020 : p::kCVImageBufferColorPrimaries_ITU_R_709_2));
  buffer.attachments().set(
      p::kCVImageBufferYCbCrMatrixKey,
      std::string(bt2020 ? p::kCVImageBufferYCbCrMatrix_ITU_R_2020 : p::kCVImageBufferYCbCrMatrix_ITU_R_709_2));
}

// v210 stores 48 pixels in 128 bytes and a row is rounded up to whole groups: 1920 pixels need 40
// groups, 5120 bytes, and 1280 pixels need 27 groups, 3456 bytes. The same 1920 pixels take 3840
// bytes as uyvy and 7680 as r210.
std::size_t minimumRowBytes(PackFormat format, std::size_t width) {
  switch (format) {
    case PackFormat::v210: return (width + 47) / 48 * 128;
    case PackFormat::uyvy: return 2 * width;
    case PackFormat::r210: return 4 * width;
  }
  return 0;
}

// Judges by memory layout rather than by a list of format codes. The plane count is tested before
// planes[0] is read, and the four-byte group keeps out RGB packed in three bytes.
bool isFourBytePixelRGB8(const p::PixelBuffer& buffer) {
  const p::PixelFormatInfo& info = buffer.formatInfo();
  return info.isRGB && info.planeCount == 1 && info.storage == p::SampleStorage::uint8 &&
         info.planes[0].bytesPerGroup == 4;
}

const char* matrixName(bool useHDR) { return useHDR ? "BT.2020" : "BT.709"; }
const char* rangeName(bool fullRange) { return fullRange ? "Full" : "Legal"; }
// True for the 1st, 1000th, 2000th and so on, so a 60 frames a second input logs about once in 17
// seconds after its first line.
bool logsCount(int count) { return count == 1 || count % 1000 == 0; }

}  // namespace

const std::shared_ptr<spdlog::logger>& gpuConverterLogger() {
  // The static is initialised once even when several threads arrive together; later calls return
  // the same pointer.
  static const std::shared_ptr<spdlog::logger> log = p::logger("qel.capture.converter");
  return log;
}

QELGpuConverter* QELGpuConverter::sharedConverter() {
  // The first caller makes the converter while other threads wait. The pointer returned is
  // borrowed: the static keeps ownership until the program ends, so callers must not delete it.
  static const std::unique_ptr<QELGpuConverter> shared = create();
  return shared.get();
}

std::unique_ptr<QELGpuConverter> QELGpuConverter::create(std::unique_ptr<GpuConverterBackend> backend) {
  // The environment is read only when no back end is passed in, so a caller that supplies one is
  // not affected by QEL_OUTPUT_PACKER.
  if (!backend) backend = makeBackend(backendChoice(std::getenv("QEL_OUTPUT_PACKER")));
  const ConverterKernels kernels = backend->kernels();
  auto yesNo = [](bool present) { return present ? "yes" : "no"; };
  // Missing kernels are only reported here; they do not stop the converter from being made.
  gpuConverterLogger()->info(
      "[QELMetalConverter] Compute pipelines created successfully (r12b={}, v210={}, uyvy={}, gen={}, rp219={})",
      yesNo(kernels.r12b), yesNo(kernels.v210), yesNo(kernels.uyvy), yesNo(kernels.pattern), yesNo(kernels.rp219));
  gpuConverterLogger()->info("[QELMetalConverter] Initialized successfully on {}", backend->deviceDescription());
  // The constructor is private, which std::make_unique cannot reach, hence the plain new inside
  // the unique_ptr.
  return std::unique_ptr<QELGpuConverter>(new QELGpuConverter(std::move(backend)));
}

ConverterBackendChoice QELGpuConverter::backendChoice(const char* environmentValue) {
  // A string_view must not be built from a null pointer, so an unset variable becomes an empty
  // text first.
  const std::string_view value = environmentValue != nullptr ? environmentValue : "";
  if (value == "gpu") return ConverterBackendChoice::gpu;
  if (value == "cpu") return ConverterBackendChoice::cpu;
  // Empty and "auto" pass silently. The comparison is case-sensitive, so "GPU" is warned about and
  // ends as automatic.
  if (!value.empty() && value != "auto") {
    gpuConverterLogger()->warn("[QELMetalConverter] QEL_OUTPUT_PACKER '{}' is none of gpu, cpu, auto: auto", value);
  }
  return ConverterBackendChoice::automatic;
}

std::unique_ptr<GpuConverterBackend> QELGpuConverter::makeBackend(
    ConverterBackendChoice choice, const std::optional<std::filesystem::path>& shadersDirectory) {
  if (choice != ConverterBackendChoice::cpu) {
    auto gl = GlConverterBackend::create({.shadersDirectory = shadersDirectory,
                                          .refuseSoftwareRenderer = choice == ConverterBackendChoice::automatic,
                                          .shareWith = nullptr});
    // A GL back end that cannot be made is no error: control falls through to the CPU one, even
    // for the choice gpu. isOnGpu tells which was got.
    if (gl) return std::move(*gl);
  }
  return std::make_unique<CpuConverterBackend>();
}

QELGpuConverter::QELGpuConverter(std::unique_ptr<GpuConverterBackend> backend) : backend_(std::move(backend)) {}

QELGpuConverter::~QELGpuConverter() = default;

bool QELGpuConverter::isGpuAvailable() {
  // Asking makes the shared converter if it does not exist yet, so the first call can carry the
  // whole cost of setting up the back end.
  const QELGpuConverter* shared = sharedConverter();
  return shared != nullptr && shared->isOnGpu();
}

bool QELGpuConverter::isOnGpu() const { return backend_->isGpu(); }

// The twelve formats are two depths, 8 and 10 bits, times three chroma layouts, 4:2:0, 4:2:2 and
// 4:4:4, times video and full range.
bool QELGpuConverter::isPackableBiplanarFormat(p::FourCharCode pixelFormat) {
  static constexpr std::array kPackable{
      p::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,  p::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
      p::kCVPixelFormatType_422YpCbCr8BiPlanarVideoRange,  p::kCVPixelFormatType_422YpCbCr8BiPlanarFullRange,
      p::kCVPixelFormatType_444YpCbCr8BiPlanarVideoRange,  p::kCVPixelFormatType_444YpCbCr8BiPlanarFullRange,
      p::kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, p::kCVPixelFormatType_422YpCbCr10BiPlanarVideoRange,
      p::kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange, p::kCVPixelFormatType_420YpCbCr10BiPlanarFullRange,
      p::kCVPixelFormatType_422YpCbCr10BiPlanarFullRange,  p::kCVPixelFormatType_444YpCbCr10BiPlanarFullRange,
  };
  return std::ranges::find(kPackable, pixelFormat) != kPackable.end();
}

// Transfer and matrix are looked up first because the fallback for the primaries depends on both.
// Texts outside the tables count as BT.709 for transfer and matrix.
PackColourCodes QELGpuConverter::colourCodes(const p::PixelBuffer& buffer) {
  static constexpr std::array<TextCode, 4> kTransfers{{
      {p::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ, cc::kTransferPQ},
      {p::kCVImageBufferTransferFunction_ITU_R_2100_HLG, cc::kTransferHLG},
      {p::kCVImageBufferTransferFunction_sRGB, cc::kTransferSRGB},
      {p::kCVImageBufferTransferFunction_SMPTE_ST_428_1, cc::kTransferST428},
  }};
  static constexpr std::array<TextCode, 2> kMatrices{{
      {p::kCVImageBufferYCbCrMatrix_ITU_R_2020, cc::kMatrixBT2020},
      {p::kCVImageBufferYCbCrMatrix_ITU_R_601_4, cc::kMatrixBT601},
  }};
  static constexpr std::array<TextCode, 6> kPrimaries{{
      {p::kCVImageBufferColorPrimaries_ITU_R_709_2, cc::kPrimariesBT709},
      {p::kCVImageBufferColorPrimaries_ITU_R_2020, cc::kPrimariesBT2020},
      {p::kCVImageBufferColorPrimaries_P3_D65, cc::kPrimariesP3D65},
      {p::kCVImageBufferColorPrimaries_DCI_P3, cc::kPrimariesDCIP3},
      {p::kCVImageBufferColorPrimaries_SMPTE_C, cc::kPrimariesSMPTEC},
      {p::kCVImageBufferColorPrimaries_EBU_3213, cc::kPrimariesEBU3213},
  }};
  const p::AttachmentDictionary& attachments = buffer.attachments();
  PackColourCodes codes;
  codes.transfer = codeOf(attachments, p::kCVImageBufferTransferFunctionKey, kTransfers, cc::kTransferBT709);
  codes.matrix = codeOf(attachments, p::kCVImageBufferYCbCrMatrixKey, kMatrices, cc::kMatrixBT709);
  // Decides only what unlisted primaries become. A PQ picture without a primaries tag gets
  // BT.2020, and an sRGB one with a BT.601 matrix gets BT.709, while a listed tag such as P3 D65
  // is kept even with PQ.
  const bool looksWide =
      codes.matrix == cc::kMatrixBT2020 || codes.transfer == cc::kTransferPQ || codes.transfer == cc::kTransferHLG;
  codes.primaries = codeOf(attachments, p::kCVImageBufferColorPrimariesKey, kPrimaries,
                           looksWide ? cc::kPrimariesBT2020 : cc::kPrimariesBT709);
  return codes;
}

float QELGpuConverter::peakLuminance(const p::PixelBuffer& buffer) {
  const auto bytes = buffer.attachments().bytes(p::kCVImageBufferMasteringDisplayColorVolumeKey);
  // The mastering display payload has a fixed size: eight 16-bit chromaticity values and two
  // 32-bit luminances make 24 bytes. Another length is not parsed at all.
  if (!bytes || bytes->size() != 24) return kDefaultPeakNits;
  const auto info = color::MasteringDisplayInfo::fromData(std::span<const std::uint8_t>(*bytes));
  if (!info) return kDefaultPeakNits;
  const color::DisplayPrimaries& d = info->displayPrimaries;
  const bool chromaticitiesHold =
      isPlausibleChromaticity(d.redX, d.redY) && isPlausibleChromaticity(d.greenX, d.greenY) &&
      isPlausibleChromaticity(d.blueX, d.blueY) && isPlausibleChromaticity(info->whitePoint.x, info->whitePoint.y);
  // In units of 0.0001 cd/m² the accepted peak runs from 100 to 10,000 cd/m², and it must lie
  // above the minimum.
  const bool peakHolds =
      info->maxLuminance >= 1'000'000 && info->maxLuminance <= 100'000'000 && info->minLuminance < info->maxLuminance;
  // One bad field discards the whole payload, so a believable peak beside impossible
  // chromaticities is not used. A stored 40,000,000 that passes becomes 4000 cd/m².
  if (!chromaticitiesHold || !peakHolds) return kDefaultPeakNits;
  return static_cast<float>(info->maxLuminance) / 10000.0f;
}

bool QELGpuConverter::isPackableR210Source(const p::PixelBuffer& buffer) {
  const p::FourCharCode format = buffer.pixelFormat();
  if (format != p::kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange &&
      format != p::kCVPixelFormatType_444YpCbCr10BiPlanarFullRange) {
    return false;
  }
  const PackColourCodes codes = colourCodes(buffer);
  if (codes.transfer == cc::kTransferPQ || codes.transfer == cc::kTransferHLG) return false;
  const auto& attachments = buffer.attachments();
  // The attachment is read again instead of using codes.matrix, because colourCodes turns an
  // unlisted matrix into BT.709. Here a missing matrix is accepted but an unlisted one must be
  // refused.
  if (!attachments.contains(p::kCVImageBufferYCbCrMatrixKey)) return true;
  return attachments.textEquals(p::kCVImageBufferYCbCrMatrixKey, p::kCVImageBufferYCbCrMatrix_ITU_R_709_2) ||
         attachments.textEquals(p::kCVImageBufferYCbCrMatrixKey, p::kCVImageBufferYCbCrMatrix_ITU_R_601_4) ||
         attachments.textEquals(p::kCVImageBufferYCbCrMatrixKey, p::kCVImageBufferYCbCrMatrix_ITU_R_2020);
}

PackParams QELGpuConverter::packParams(const p::PixelBuffer& source, std::size_t rowBytes, bool transformToRec709) {
  const PackColourCodes codes = colourCodes(source);
  const p::PixelFormatInfo& info = source.formatInfo();
  // wordsPerRow counts 32-bit words of the destination, so a 5120-byte row gives 1280. The cast
  // needs rowBytes / 4 to fit 32 bits, which packBiplanar checks before calling. The flags are
  // passed as 0 or 1.
  return PackParams{
      .width = static_cast<std::uint32_t>(source.width()),
      .height = static_cast<std::uint32_t>(source.height()),
      .wordsPerRow = static_cast<std::uint32_t>(rowBytes / 4),
      .fullRange = info.isFullRange ? 1u : 0u,
      .tenBit = info.bitDepth == 10 ? 1u : 0u,
      .transformToRec709 = transformToRec709 ? 1u : 0u,
      .matrix = codes.matrix,
      .transfer = codes.transfer,
      .primaries = codes.primaries,
      .sequence = 0,
      .peakLuminance = peakLuminance(source),
  };
}

bool QELGpuConverter::packBiplanar(const p::PixelBuffer& source, std::span<std::uint8_t> destination,
                                   std::size_t rowBytes, PackFormat format, bool transformToRec709) {
  const auto width = static_cast<std::size_t>(source.width());
  const auto height = static_cast<std::size_t>(source.height());
  // The zero test must come before the division by rowBytes further down.
  if (rowBytes < 1 || !isPackableBiplanarFormat(source.pixelFormat()) || source.planeCount() < 2) return false;
  if (format != PackFormat::v210 && format != PackFormat::uyvy && format != PackFormat::r210) return false;
  // The destination comes with its length: a short one is refused rather
  // than written past.
  if (rowBytes < minimumRowBytes(format, width) || destination.size() / rowBytes < height) return false;
  if (format == PackFormat::r210) {
    // An r210 row must also be a multiple of 256 bytes. 1920 pixels take 7680, which is 30 times
    // 256, but 720 pixels take 2880 and so need a row of 3072.
    if (!isPackableR210Source(source) || rowBytes % 256 != 0) return false;
    // For r210 the chroma plane must match the picture's size in both directions, so that each
    // pixel has its own chroma sample.
    if (source.planeWidth(1) != source.width() || source.planeHeight(1) != source.height()) return false;
  }
  if (rowBytes / 4 > UINT32_MAX) return false;

  PackParams params = packParams(source, rowBytes, transformToRec709);
  // The parameters are built before the lock is taken; only the numbering and the back end's work
  // are serialised.
  std::lock_guard lock(packMutex_);
  // The first pack is number 1. A pack that then fails in the back end has still used its number,
  // whereas a request refused above has not. The unsigned counter wraps to 0 after its largest
  // value.
  params.sequence = ++packSequence_;
  // The span is cut to the rows of the picture, so spare bytes at the end of the caller's buffer
  // are not handed to the back end.
  if (!backend_->pack(format, source, params, destination.first(rowBytes * height), rowBytes)) {
    gpuConverterLogger()->error("[QELMetalConverter] ERROR: pack command buffer failed with status {}", kFailedStatus);
    return false;
  }
  return true;
}

bool QELGpuConverter::packBiplanarToV210(const p::PixelBuffer& source, std::span<std::uint8_t> destination,
                                         std::size_t rowBytes, bool transformToRec709) {
  return packBiplanar(source, destination, rowBytes, PackFormat::v210, transformToRec709);
}

bool QELGpuConverter::packBiplanarToUYVY(const p::PixelBuffer& source, std::span<std::uint8_t> destination,
                                         std::size_t rowBytes, bool transformToRec709) {
  return packBiplanar(source, destination, rowBytes, PackFormat::uyvy, transformToRec709);
}

bool QELGpuConverter::packBiplanarToR210(const p::PixelBuffer& source, std::span<std::uint8_t> destination,
                                         std::size_t rowBytes, bool transformToRec709) {
  return packBiplanar(source, destination, rowBytes, PackFormat::r210, transformToRec709);
}

std::uint32_t QELGpuConverter::packSequence() const {
  // The same lock is held for the length of a pack, so this call waits for a running one to
  // finish.
  std::lock_guard lock(packMutex_);
  return packSequence_;
}

std::shared_ptr<p::PixelBuffer> QELGpuConverter::generateTestPattern(int pattern, int width, int height, bool tenBit,
                                                                     bool fullRange, std::int32_t hdrTransfer) {
  if (width < 1 || height < 1 || pattern < 0) return nullptr;
  // Pattern 9 ignores two of the arguments: it is always drawn as SDR and in video range.
  const bool rp219 = pattern == 9;
  // A transfer code other than PQ or HLG is not refused; it is drawn as SDR.
  const bool hdr = !rp219 && (hdrTransfer == cc::kTransferPQ || hdrTransfer == cc::kTransferHLG);
  const TestPatternParams params{
      .width = static_cast<std::uint32_t>(width),
      .height = static_cast<std::uint32_t>(height),
      .pattern = static_cast<std::uint32_t>(pattern),
      .bt2020 = hdr ? 1u : 0u,
      .fullRange = fullRange && !rp219 ? 1u : 0u,
      .tenBit = tenBit ? 1u : 0u,
      .hdrTransfer = hdr ? static_cast<std::uint32_t>(hdrTransfer) : 0u,
  };
  // The format follows params.fullRange, not the fullRange argument, so pattern 9 gets a
  // video-range buffer even when full range was asked for.
  auto created = p::PixelBuffer::create(patternFormat(tenBit, params.fullRange != 0), width, height);
  if (!created) return nullptr;
  std::shared_ptr<p::PixelBuffer> buffer = std::move(*created);
  if (!backend_->generatePattern(params, *buffer)) return nullptr;
  tagOutput(*buffer, hdr);
  std::string_view transfer = p::kCVImageBufferTransferFunction_ITU_R_709_2;
  if (hdr && hdrTransfer == cc::kTransferPQ) transfer = p::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ;
  if (hdr && hdrTransfer == cc::kTransferHLG) transfer = p::kCVImageBufferTransferFunction_ITU_R_2100_HLG;
  // With the transfer set beside the tags from tagOutput, colourCodes reads back what was drawn: a
  // PQ pattern comes out as PQ with BT.2020 matrix and primaries when it is packed.
  buffer->attachments().set(p::kCVImageBufferTransferFunctionKey, std::string(transfer));
  return buffer;
}

std::shared_ptr<p::PixelBuffer> QELGpuConverter::generateTestPattern(int pattern, int width, int height, bool tenBit,
                                                                     bool fullRange, bool useHDR) {
  // The overloads differ only in the type of the last argument. Passing an integer code here picks
  // the other one; a bool would call this one again.
  return generateTestPattern(pattern, width, height, tenBit, fullRange, useHDR ? cc::kTransferPQ : cc::kTransferBT709);
}

std::shared_ptr<p::PixelBuffer> QELGpuConverter::outputBuffer(bool tenBit, std::int64_t width, std::int64_t height) {
  // Held until the buffer has been taken, so another thread cannot replace the pool between the
  // size check and its use.
  std::lock_guard lock(poolMutex_);
  Pool& pool = tenBit ? pool10_ : pool8_;
  const PoolSize size{width, height};
  // There is one pool for each depth, so a request for another size replaces it. Buffers already
  // given out stay with their holders.
  if (!pool.pool || pool.size != size) {
    // Cleared before the new pool is made, so a failure leaves no pool and a zero size, and the
    // next call tries again.
    pool = {};
    p::PixelBufferPool::Configuration configuration;
    configuration.pixelFormat = tenBit ? p::kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange
                                       : p::kCVPixelFormatType_444YpCbCr8BiPlanarVideoRange;
    configuration.width = width;
    configuration.height = height;
    configuration.maximumBufferCount = kPoolBufferBound;
    configuration.minimumBufferCount = 1;
    // The picture area need not be filled, because the conversions have the back end write it and
    // drop the buffer if that fails.
    configuration.fill = p::PixelBufferFill::rowPaddingOnly;
    auto created = p::PixelBufferPool::create(configuration);
    if (!created) return nullptr;
    pool = {std::move(*created), size};
  }
  auto buffer = pool.pool->createPixelBuffer();
  return buffer ? std::move(*buffer) : nullptr;
}

QELGpuConverter::PoolSize QELGpuConverter::poolSize(int bitDepth) const {
  std::lock_guard lock(poolMutex_);
  // Any depth other than 8 answers for the 10-bit pool, so 12 works as well as 10.
  return bitDepth == 8 ? pool8_.size : pool10_.size;
}

std::shared_ptr<p::PixelBuffer> QELGpuConverter::convertRGB10ToYUV444(const p::PixelBuffer& source, bool useHDR,
                                                                      bool fullRange) {
  // fetch_add returns the count before adding, so the calls that see 0, 1 and 2 log the format,
  // whichever threads they run on.
  if (formatLogs_.fetch_add(1) < 3) {
    const p::FourCharCode code = source.pixelFormat();
    auto character = [&](int shift) {
      // Takes one byte of the code, highest first: 0x78343434 prints as x444. Bytes outside
      // printable ASCII become a question mark, which keeps control characters out of the log.
      const auto c = static_cast<char>((code >> shift) & 0xFF);
      return c >= 0x20 && c < 0x7F ? c : '?';
    };
    gpuConverterLogger()->info("[QELMetalConverter] Source buffer format: 0x{:08X} ('{}{}{}{}'), size: {}x{}", code,
                               character(24), character(16), character(8), character(0), source.width(),
                               source.height());
  }
  // Checked before a buffer is asked for, so a source of the wrong format cannot replace the pool
  // with one of its size.
  if (source.pixelFormat() != p::kCVPixelFormatType_30RGB) {
    gpuConverterLogger()->error("[QELMetalConverter] ERROR: Failed to create Metal textures");
    return nullptr;
  }
  auto output = outputBuffer(true, source.width(), source.height());
  if (!output) {
    gpuConverterLogger()->error("[QELMetalConverter] ERROR: Failed to create output buffer from pool");
    return nullptr;
  }
  if (!backend_->rgb10ToYUV444(source, *output, useHDR, fullRange)) {
    gpuConverterLogger()->error("[QELMetalConverter] ERROR: Command buffer failed with status {}", kFailedStatus);
    return nullptr;
  }
  tagOutput(*output, useHDR);
  // The atomic increment gives each successful conversion its own number, so two inputs converting
  // at once do not log the same one. Failures have returned earlier and are not counted.
  if (const int count = ++rgb10Conversions_; logsCount(count)) {
    gpuConverterLogger()->info("[QELMetalConverter] RGB10→YUV444 conversion #{}: {}, {} range", count,
                               matrixName(useHDR), rangeName(fullRange));
  }
  return output;
}

std::shared_ptr<p::PixelBuffer> QELGpuConverter::convertRGB8ToYUV444(const p::PixelBuffer& source, bool useHDR,
                                                                     bool fullRange) {
  // As in convertRGB10ToYUV444, the layout is checked before the pool is touched; from here on the
  // steps are the same, but with the 8-bit pool.
  if (!isFourBytePixelRGB8(source)) {
    gpuConverterLogger()->error("[QELMetalConverter] ERROR: Failed to create Metal textures");
    return nullptr;
  }
  auto output = outputBuffer(false, source.width(), source.height());
  if (!output) {
    gpuConverterLogger()->error("[QELMetalConverter] ERROR: Failed to create output buffer from pool");
    return nullptr;
  }
  if (!backend_->rgb8ToYUV444(source, *output, useHDR, fullRange)) {
    gpuConverterLogger()->error("[QELMetalConverter] ERROR: Command buffer failed with status {}", kFailedStatus);
    return nullptr;
  }
  tagOutput(*output, useHDR);
  if (const int count = ++rgb8Conversions_; logsCount(count)) {
    gpuConverterLogger()->info("[QELMetalConverter] RGB8→YUV444 conversion #{}: {}, {} range", count,
                               matrixName(useHDR), rangeName(fullRange));
  }
  return output;
}

std::shared_ptr<p::PixelBuffer> QELGpuConverter::convertR12BToYUV444(std::span<const std::uint8_t> rows,
                                                                     std::size_t rowBytes, std::int32_t width,
                                                                     std::int32_t height, bool useHDR, bool fullRange) {
  // Bounding both sides first makes the casts to unsigned types and the row arithmetic below
  // valid.
  if (width < 1 || height < 1 || width > p::kMaximumPixelDimension || height > p::kMaximumPixelDimension) {
    return nullptr;
  }
  const auto w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
  // Rows too short for the width, or fewer bytes than the rows claim: none.
  if (rowBytes < (9 * w + 1) / 2 || rowBytes > UINT32_MAX || rows.size() / rowBytes < h) {
    gpuConverterLogger()->error("[QELMetalConverter] ERROR: Failed to create Metal buffer for R12B data");
    return nullptr;
  }
  auto output = outputBuffer(true, width, height);
  if (!output) {
    gpuConverterLogger()->error("[QELMetalConverter] ERROR: Failed to create output buffer for R12B conversion");
    return nullptr;
  }
  const R12BParams params{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                          static_cast<std::uint32_t>(rowBytes), 0};
  // Only whole rows of the picture are passed on. The product cannot overflow, since the division
  // above showed that many bytes to exist.
  if (!backend_->r12bToYUV444(rows.first(rowBytes * h), params, *output, useHDR, fullRange)) {
    gpuConverterLogger()->error("[QELMetalConverter] ERROR: R12B command buffer failed with status {}", kFailedStatus);
    return nullptr;
  }
  tagOutput(*output, useHDR);
  if (const int count = ++r12bConversions_; logsCount(count)) {
    gpuConverterLogger()->info("[QELMetalConverter] R12B->YUV444 conversion #{}: {}x{} {}", count, width, height,
                               matrixName(useHDR));
  }
  return output;
}

}  // namespace qel::capture
