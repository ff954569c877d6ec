// The process-wide output converter of the card bridge: packs bi-planar
// Y'CbCr pictures into the card's row formats ('v210', '2vuy', 'r210'),
// optionally transforming their colour to BT.709 on the way, draws the
// output test's pattern pictures, and turns RGB from a card's input into
// 4:4:4 Y'CbCr.
//
// Every call is synchronous: the caller waits for the back end. Packs are
// serialised by packMutex_ (they share the sequence number); the RGB
// conversions share the output pools under poolMutex_, since two card
// inputs may convert at once. Nothing throws: failures answer false or no
// buffer, with a log line.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <memory>
#include <span>

#include "capture/base/capture_lock_ranks.hpp"
#include "capture/decklink/gpu_converter_backend.hpp"
#include "capture/decklink/gpu_converter_params.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_pool.hpp"
#include "platform/runtime/ordered_mutex.hpp"

namespace spdlog {
class logger;
}

namespace qel::capture {

// The colour codes of a pack source's attachments.
struct PackColourCodes {
  std::int32_t matrix = 0;
  std::int32_t transfer = 0;
  std::int32_t primaries = 0;
  bool operator==(const PackColourCodes&) const = default;
};

// Which back end a converter made without one gets (QEL_OUTPUT_PACKER:
// "gpu", "cpu" or "auto").
enum class ConverterBackendChoice : std::uint8_t {
  automatic,  // the GPU unless its renderer is a software one
  gpu,        // the GPU whatever the renderer (the CPU when there is none)
  cpu,
};

class QELGpuConverter {
 public:
  // The shared converter, made on first use; null for good when making it
  // failed.
  static QELGpuConverter* sharedConverter();
  // A converter of its own over `backend`; when null, the back end that
  // QEL_OUTPUT_PACKER chooses.
  static std::unique_ptr<QELGpuConverter> create(std::unique_ptr<GpuConverterBackend> backend = nullptr);

  // The choice an environment value names; absent, "auto" and anything
  // unknown are automatic.
  static ConverterBackendChoice backendChoice(const char* environmentValue);
  // The back end for a choice: the GL compute one (kernels from
  // `shadersDirectory`, else the resources folder) or, when that is not
  // chosen or cannot be made, the CPU one. Never null.
  static std::unique_ptr<GpuConverterBackend> makeBackend(
      ConverterBackendChoice choice, const std::optional<std::filesystem::path>& shadersDirectory = std::nullopt);

  // Whether the shared converter packs on the GPU.
  static bool isGpuAvailable();
  bool isOnGpu() const;

  static bool isPackableBiplanarFormat(platform::FourCharCode pixelFormat);
  // 'x444' / 'xf44', neither PQ nor HLG, and a BT.709, BT.601 or BT.2020
  // matrix (or none).
  static bool isPackableR210Source(const platform::PixelBuffer& buffer);

  static PackColourCodes colourCodes(const platform::PixelBuffer& buffer);
  // The mastering display's peak in cd/m², 1000 without a valid one.
  static float peakLuminance(const platform::PixelBuffer& buffer);
  // The block a pack of `source` passes (sequence 0).
  static PackParams packParams(const platform::PixelBuffer& source, std::size_t rowBytes, bool transformToRec709);

  // Packs every row of `source` into `destination` (rowBytes apart). False,
  // with the destination untouched, for an unpackable source, a row too
  // short for the width or a destination shorter than rowBytes × height.
  bool packBiplanar(const platform::PixelBuffer& source, std::span<std::uint8_t> destination, std::size_t rowBytes,
                    PackFormat format, bool transformToRec709);
  bool packBiplanarToV210(const platform::PixelBuffer& source, std::span<std::uint8_t> destination,
                          std::size_t rowBytes, bool transformToRec709 = false);
  bool packBiplanarToUYVY(const platform::PixelBuffer& source, std::span<std::uint8_t> destination,
                          std::size_t rowBytes, bool transformToRec709 = false);
  bool packBiplanarToR210(const platform::PixelBuffer& source, std::span<std::uint8_t> destination,
                          std::size_t rowBytes, bool transformToRec709);

  // Pattern codes 0 to 9; hdrTransfer 0 SDR, 2 PQ, 3 HLG. A new buffer, or
  // null.
  std::shared_ptr<platform::PixelBuffer> generateTestPattern(int pattern, int width, int height, bool tenBit,
                                                             bool fullRange, std::int32_t hdrTransfer);
  // PQ when useHDR, else SDR.
  std::shared_ptr<platform::PixelBuffer> generateTestPattern(int pattern, int width, int height, bool tenBit,
                                                             bool fullRange, bool useHDR);

  // 'r210' to 'x444'.
  std::shared_ptr<platform::PixelBuffer> convertRGB10ToYUV444(const platform::PixelBuffer& source, bool useHDR,
                                                              bool fullRange);
  // Four bytes a pixel read as B, G, R, A, to '444v'.
  std::shared_ptr<platform::PixelBuffer> convertRGB8ToYUV444(const platform::PixelBuffer& source, bool useHDR,
                                                             bool fullRange);
  // Rows of 12-bit RGB (36 bits a pixel, R G B, most significant bit first,
  // so a row needs (9 × width + 1) / 2 bytes) to 'x444'.
  std::shared_ptr<platform::PixelBuffer> convertR12BToYUV444(std::span<const std::uint8_t> rows, std::size_t rowBytes,
                                                             std::int32_t width, std::int32_t height, bool useHDR,
                                                             bool fullRange);

  // Packs so far.
  std::uint32_t packSequence() const;
  // The size the pool of that depth was made for (8 or 10; 12-bit input
  // shares the 10-bit pool), zero before the first use.
  struct PoolSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const PoolSize&) const = default;
  };
  PoolSize poolSize(int bitDepth) const;

  ~QELGpuConverter();
  QELGpuConverter(const QELGpuConverter&) = delete;
  QELGpuConverter& operator=(const QELGpuConverter&) = delete;

 private:
  explicit QELGpuConverter(std::unique_ptr<GpuConverterBackend> backend);

  struct Pool {
    std::shared_ptr<platform::PixelBufferPool> pool;
    PoolSize size;
  };
  std::shared_ptr<platform::PixelBuffer> outputBuffer(bool tenBit, std::int64_t width, std::int64_t height);

  std::unique_ptr<GpuConverterBackend> backend_;
  mutable platform::OrderedMutex packMutex_{lock_rank::kGpuConverterPack, "GPU converter packs"};
  std::uint32_t packSequence_ = 0;  // guarded by packMutex_
  mutable platform::OrderedMutex poolMutex_{lock_rank::kGpuConverterPools, "GPU converter pools"};
  Pool pool10_;  // guarded by poolMutex_
  Pool pool8_;   // guarded by poolMutex_
  std::atomic<int> rgb10Conversions_{0};
  std::atomic<int> rgb8Conversions_{0};
  std::atomic<int> r12bConversions_{0};
  std::atomic<int> formatLogs_{0};
};

// The converter's logger ("qel.capture.converter").
const std::shared_ptr<spdlog::logger>& gpuConverterLogger();

}  // namespace qel::capture
