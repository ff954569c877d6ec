// The output converter's pixel work on the CPU: the rows of a picture split
// over a fixed set of worker threads (RowWorkers). Vector arithmetic is left
// to the compiler: the inner loops are plain loops over a row.
#pragma once

#include <memory>
#include <mutex>

#include "capture/decklink/gpu_converter_backend.hpp"
#include "capture/decklink/rec709_output_transform.hpp"
#include "capture/decklink/row_workers.hpp"

namespace qel::capture {

class CpuConverterBackend final : public GpuConverterBackend {
 public:
  explicit CpuConverterBackend(int threadCount = RowWorkers::defaultThreadCount());

  int threadCount() const { return workers_.threadCount(); }

  std::string deviceDescription() const override;
  bool pack(PackFormat format, const platform::PixelBuffer& source, const PackParams& params,
            std::span<std::uint8_t> destination, std::size_t rowBytes) override;
  bool generatePattern(const TestPatternParams& params, platform::PixelBuffer& output) override;
  bool rgb10ToYUV444(const platform::PixelBuffer& source, platform::PixelBuffer& output, bool useHDR,
                     bool fullRange) override;
  bool rgb8ToYUV444(const platform::PixelBuffer& source, platform::PixelBuffer& output, bool useHDR,
                    bool fullRange) override;
  bool r12bToYUV444(std::span<const std::uint8_t> source, const R12BParams& params, platform::PixelBuffer& output,
                    bool useHDR, bool fullRange) override;

 private:
  // The transform for a source, built again only when the source changes.
  std::shared_ptr<const Rec709OutputTransform> transformFor(const PackParams& params);

  RowWorkers workers_;
  std::mutex transformMutex_;  // a leaf: nothing is taken while holding it
  std::shared_ptr<const Rec709OutputTransform> transform_;
};

}  // namespace qel::capture
