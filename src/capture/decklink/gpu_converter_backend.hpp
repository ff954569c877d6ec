// What the output converter asks of the device that does its pixel work.
//
// The converter checks every argument, owns the buffers and the locks, and
// fills the parameter blocks; a back end only runs the kernels over sizes
// already known to fit. The CPU back end is always there; a GL compute back
// end may take its place with the same results.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "capture/decklink/gpu_converter_params.hpp"
#include "platform/media/pixel_buffer.hpp"

namespace qel::capture {

class GpuConverterBackend {
 public:
  virtual ~GpuConverterBackend() = default;

  // For the creation log line.
  virtual std::string deviceDescription() const = 0;
  // For the pipelines log line: the optional kernels this back end has.
  virtual ConverterKernels kernels() const { return {}; }
  // Whether the work runs on a GPU.
  virtual bool isGpu() const { return false; }

  // Packs a bi-planar source into `destination`, rows rowBytes apart
  // (rowBytes × height bytes, rowBytes at least what the width needs). False
  // when the work failed; the destination is then undefined.
  virtual bool pack(PackFormat format, const platform::PixelBuffer& source, const PackParams& params,
                    std::span<std::uint8_t> destination, std::size_t rowBytes) = 0;

  // Draws a pattern (code 9: RP 219 bars) into a 4:4:4 bi-planar buffer of
  // the block's size.
  virtual bool generatePattern(const TestPatternParams& params, platform::PixelBuffer& output) = 0;

  // RGB sources into a 4:4:4 bi-planar buffer of the same size.
  virtual bool rgb10ToYUV444(const platform::PixelBuffer& source, platform::PixelBuffer& output, bool useHDR,
                             bool fullRange) = 0;
  virtual bool rgb8ToYUV444(const platform::PixelBuffer& source, platform::PixelBuffer& output, bool useHDR,
                            bool fullRange) = 0;
  virtual bool r12bToYUV444(std::span<const std::uint8_t> source, const R12BParams& params,
                            platform::PixelBuffer& output, bool useHDR, bool fullRange) = 0;
};

}  // namespace qel::capture
