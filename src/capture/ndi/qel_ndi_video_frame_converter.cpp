#include "capture/ndi/qel_ndi_video_frame_converter.hpp"

namespace qel::capture {

namespace pf = qel::platform;

NDIColorInfoAttributes parseNDIColorInfoXML(std::optional<std::string_view>) { return {}; }

std::optional<std::string> smpteTimecodeFromNDI(std::int64_t, std::int32_t, std::int32_t) { return std::nullopt; }

QELNDIVideoFrameConverter::QELNDIVideoFrameConverter(const pf::Clocks& clocks) : clocks_(clocks) {}

std::optional<QELNDIVideoFrame> QELNDIVideoFrameConverter::convertVideoFrame(const pf::NDIVideoFrameV2&) {
  return std::nullopt;
}

bool QELNDIVideoFrameConverter::detectFullRangeFromMetadata(const char*, std::uint32_t) { return false; }

void QELNDIVideoFrameConverter::attachColorMetadataToPixelBuffer(pf::PixelBuffer&, std::optional<std::string_view>) {}

void QELNDIVideoFrameConverter::releasePools() {
  p216Pool_.reset();
  uyvyPool_.reset();
  nv12Pool_.reset();
  bgraPool_.reset();
}

}  // namespace qel::capture
