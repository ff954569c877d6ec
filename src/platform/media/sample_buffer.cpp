#include "platform/media/sample_buffer.hpp"

namespace qel::platform {

std::optional<SampleBuffer> SampleBuffer::create(Bytes data, FormatDescriptionRef formatDescription,
                                                 SampleTimingInfo timing) {
  if (!data || data->empty()) return std::nullopt;
  return SampleBuffer(std::move(data), std::move(formatDescription), timing);
}

}  // namespace qel::platform
