#include "ui/video/room_video_frame_path.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "codecs/gpu_frame_processor.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::ui {

namespace {

using platform::PixelBuffer;
using BufferRef = std::shared_ptr<PixelBuffer>;

int evenAtLeastTwo(double side) {
  const double clamped = std::clamp(std::ceil(side), 1.0, 16384.0);
  const int whole = static_cast<int>(clamped);
  return whole + (whole % 2);
}

// Y'CbCr → R'G'B' for one matrix and range, in normalised units.
struct YuvToRgb {
  float lumaOffset = 0, lumaScale = 1, chromaOffset = 0, chromaScale = 1;
  float crToR = 0, cbToG = 0, crToG = 0, cbToB = 0;
};

YuvToRgb yuvToRgb(const PixelBuffer& frame, const codecs::YuvLayout& layout) {
  const auto matrix = frame.attachments().text(platform::kCVImageBufferYCbCrMatrixKey);
  double kr = 0.2126, kb = 0.0722;  // BT.709 unless the picture says otherwise
  if (matrix == platform::kCVImageBufferYCbCrMatrix_ITU_R_601_4) {
    kr = 0.299, kb = 0.114;
  } else if (matrix == platform::kCVImageBufferYCbCrMatrix_ITU_R_2020) {
    kr = 0.2627, kb = 0.0593;
  }
  const double kg = 1 - kr - kb;
  const double top = layout.bitDepth == 10 ? 1023 : 255;
  const double step = layout.bitDepth == 10 ? 4 : 1;  // 10-bit codes are 8-bit ones times four
  YuvToRgb c;
  if (layout.fullRange) {
    c.lumaOffset = 0, c.lumaScale = static_cast<float>(1 / top);
    c.chromaOffset = static_cast<float>(128 * step), c.chromaScale = static_cast<float>(1 / top);
  } else {
    c.lumaOffset = static_cast<float>(16 * step), c.lumaScale = static_cast<float>(1 / (219 * step));
    c.chromaOffset = static_cast<float>(128 * step), c.chromaScale = static_cast<float>(1 / (224 * step));
  }
  c.crToR = static_cast<float>(2 * (1 - kr));
  c.cbToB = static_cast<float>(2 * (1 - kb));
  c.cbToG = static_cast<float>(2 * kb * (1 - kb) / kg);
  c.crToG = static_cast<float>(2 * kr * (1 - kr) / kg);
  return c;
}

std::uint8_t toByte(float value) {
  return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 1.0f) * 255.0f + 0.5f);
}

// A bi-planar Y'CbCr picture (any subsampling) as 'BGRA' at its own size.
BufferRef biPlanarToBgra(const PixelBuffer& planes, const codecs::YuvLayout& layout, const YuvToRgb& c) {
  auto output = PixelBuffer::create(platform::kCVPixelFormatType_32BGRA, planes.width(), planes.height());
  if (!output) return nullptr;
  auto& out = **output;
  const bool tenBit = layout.bitDepth == 10;
  const int chromaWidth = planes.planeWidth(1), chromaHeight = planes.planeHeight(1);
  auto sample = [tenBit](const std::uint8_t* row, int index) -> float {
    if (!tenBit) return row[index];
    std::uint16_t word;
    std::memcpy(&word, row + 2 * static_cast<std::size_t>(index), sizeof word);
    return static_cast<float>(word >> 6);
  };
  for (int y = 0; y < planes.height(); ++y) {
    const std::uint8_t* luma = planes.baseAddress(0) + static_cast<std::size_t>(y) * planes.bytesPerRow(0);
    const int cy = std::min(y * chromaHeight / planes.height(), chromaHeight - 1);
    const std::uint8_t* chroma = planes.baseAddress(1) + static_cast<std::size_t>(cy) * planes.bytesPerRow(1);
    std::uint8_t* bgra = out.baseAddress(0) + static_cast<std::size_t>(y) * out.bytesPerRow(0);
    for (int x = 0; x < planes.width(); ++x) {
      const int cx = std::min(x * chromaWidth / planes.width(), chromaWidth - 1);
      const float luminance = (sample(luma, x) - c.lumaOffset) * c.lumaScale;
      const float cb = (sample(chroma, 2 * cx) - c.chromaOffset) * c.chromaScale;
      const float cr = (sample(chroma, 2 * cx + 1) - c.chromaOffset) * c.chromaScale;
      bgra[4 * x + 0] = toByte(luminance + c.cbToB * cb);
      bgra[4 * x + 1] = toByte(luminance - c.cbToG * cb - c.crToG * cr);
      bgra[4 * x + 2] = toByte(luminance + c.crToR * cr);
      bgra[4 * x + 3] = 255;
    }
  }
  return std::move(*output);
}

}  // namespace

PixelSize roomVideoOutputSize(PixelSize source, PixelSize view, RoomVideoLayout layout) {
  if (source.width < 1 || source.height < 1) return {};
  if (view.width < 1 || view.height < 1) return source;
  const double horizontal = static_cast<double>(view.width) / source.width;
  const double vertical = static_cast<double>(view.height) / source.height;
  const double factor = layout == RoomVideoLayout::fill ? std::max(horizontal, vertical) : std::min(horizontal, vertical);
  return {evenAtLeastTwo(source.width * factor), evenAtLeastTwo(source.height * factor)};
}

BufferRef convertRoomVideoFrame(codecs::GpuFrameProcessor& processor, const BufferRef& frame, PixelSize view,
                                RoomVideoLayout layout) {
  if (!frame || frame->width() < 1 || frame->height() < 1) return nullptr;
  const PixelSize source{frame->width(), frame->height()};
  const PixelSize size = roomVideoOutputSize(source, view, layout);
  const bool sameSize = size == source;
  const auto code = frame->pixelFormat();
  if (code == platform::kCVPixelFormatType_32BGRA) {
    return sameSize ? frame : processor.scale(frame, size.width, size.height);
  }
  const auto sourceLayout = codecs::GpuFrameProcessor::yuvLayout(code);
  if (!sourceLayout || frame->planeCount() != 2 ||
      !codecs::GpuFrameProcessor::dimensionsFit(source.width, source.height, sourceLayout->horizontal,
                                                sourceLayout->vertical)) {
    return nullptr;
  }
  // Reductions land in 4:4:4, so each shown pixel has its own chroma.
  const auto fullChroma = codecs::GpuFrameProcessor::biPlanarCode(
      {sourceLayout->bitDepth, sourceLayout->fullRange, 1, 1});
  const BufferRef planes = sameSize ? frame : processor.scale(frame, size.width, size.height, fullChroma);
  if (!planes) return nullptr;
  const auto planesLayout = codecs::GpuFrameProcessor::yuvLayout(planes->pixelFormat());
  if (!planesLayout || planes->planeCount() != 2) return nullptr;
  return biPlanarToBgra(*planes, *planesLayout, yuvToRgb(*frame, *planesLayout));
}

std::shared_ptr<RoomVideoFramePath> RoomVideoFramePath::create(platform::RunLoop& converter,
                                                               codecs::GpuFrameProcessor& processor, Delivery deliver) {
  return std::shared_ptr<RoomVideoFramePath>(new RoomVideoFramePath(converter, processor, std::move(deliver)));
}

void RoomVideoFramePath::setTarget(PixelSize view, RoomVideoLayout layout) {
  const std::lock_guard lock(mutex_);
  view_ = view;
  layout_ = layout;
}

void RoomVideoFramePath::close() {
  {
    const std::lock_guard lock(deliveryMutex_);
    deliver_ = nullptr;
  }
  const std::lock_guard lock(mutex_);
  latest_.reset();
}

void RoomVideoFramePath::onVideoFrame(const std::shared_ptr<PixelBuffer>& frame) {
  {
    const std::lock_guard lock(mutex_);
    // Only the newest picture matters: one waiting is replaced, never queued.
    latest_ = frame;
    if (converting_) return;
    converting_ = true;
  }
  converter_.post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->convertPending();
  });
}

void RoomVideoFramePath::convertPending() {
  for (;;) {
    BufferRef frame;
    PixelSize view;
    RoomVideoLayout layout;
    {
      const std::lock_guard lock(mutex_);
      if (!latest_) {
        converting_ = false;
        return;
      }
      frame = std::move(latest_);
      latest_.reset();
      view = view_;
      layout = layout_;
    }
    auto picture = convertRoomVideoFrame(processor_, frame, view, layout);
    frame.reset();  // back to the room's pool before the hand-over
    if (!picture) continue;
    const std::lock_guard lock(deliveryMutex_);
    if (deliver_) deliver_(std::move(picture));
  }
}

platform::RunLoop& RoomVideoFramePath::sharedConverter() {
  static platform::SerialQueue queue("qel.ui.video.room-frames", "qel-room-video");
  return queue;
}

}  // namespace qel::ui
