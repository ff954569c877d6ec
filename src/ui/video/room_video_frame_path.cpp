#include "ui/video/room_video_frame_path.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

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

std::uint8_t toByte(float value) { return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 1.0f) * 255.0f + 0.5f); }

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

// The area average of a plane of `Channels` interleaved samples (bytes, or
// 16-bit words with 10-bit codes in their high bits) at `out`, as codes, one
// output row at a time. Each output row first adds up its source rows sample
// by sample (a loop over contiguous memory the compiler vectorises), then
// sums that row's boxes; so every source sample is read once.
template <class Word, int Channels>
class AreaRows {
 public:
  AreaRows(const PixelBuffer& buffer, std::size_t plane, PixelSize out)
      : buffer_(buffer),
        plane_(plane),
        width_(buffer.planeWidth(plane)),
        height_(buffer.planeHeight(plane)),
        out_(out),
        columns_(static_cast<std::size_t>(out.width)),
        sums_(static_cast<std::size_t>(width_) * Channels),
        reciprocals_(columns_.size()),
        uniformWidth_(width_ % out.width == 0 ? width_ / out.width : 0) {
    for (std::size_t x = 0; x < columns_.size(); ++x)
      columns_[x] = bounds(static_cast<std::int64_t>(x), width_, out.width);
  }

  // Output row `y` into `line` (out.width × Channels codes).
  void row(int y, std::uint16_t* line) {
    const auto [top, bottom] = bounds(y, height_, out_.height);
    if (bottom - top != reciprocalsRows_) {
      reciprocalsRows_ = bottom - top;
      for (std::size_t x = 0; x < columns_.size(); ++x) {
        const auto count = static_cast<std::uint64_t>((columns_[x].second - columns_[x].first) * reciprocalsRows_);
        reciprocals_[x] = ((std::uint64_t{1} << 32) + count / 2) / count;
      }
    }
    std::uint32_t* sums = sums_.data();
    const std::size_t samples = sums_.size();
    const Word* first = sourceRow(top);
    for (std::size_t i = 0; i < samples; ++i) sums[i] = static_cast<std::uint32_t>(first[i] >> kShift);
    for (std::int64_t source = top + 1; source < bottom; ++source) {
      const Word* next = sourceRow(source);
      for (std::size_t i = 0; i < samples; ++i) sums[i] += static_cast<std::uint32_t>(next[i] >> kShift);
    }
    switch (uniformWidth_) {
      case 2: sumBoxes<2>(line); break;
      case 3: sumBoxes<3>(line); break;
      case 4: sumBoxes<4>(line); break;
      case 6: sumBoxes<6>(line); break;
      case 8: sumBoxes<8>(line); break;
      default: sumBoxes<0>(line); break;
    }
  }

 private:
  static constexpr int kShift = sizeof(Word) == 2 ? 6 : 0;

  static std::pair<std::int64_t, std::int64_t> bounds(std::int64_t index, std::int64_t samples, std::int64_t boxes) {
    const std::int64_t first = std::min(index * samples / boxes, samples - 1);
    return {first, std::max(first + 1, (index + 1) * samples / boxes)};
  }

  const Word* sourceRow(std::int64_t row) const {
    return reinterpret_cast<const Word*>(buffer_.baseAddress(plane_) +
                                         static_cast<std::size_t>(row) * buffer_.bytesPerRow(plane_));
  }

  // A box width known at compile time (Fixed > 0) lets the compiler unroll
  // the sum.
  template <int Fixed>
  void sumBoxes(std::uint16_t* line) const {
    for (std::size_t x = 0; x < columns_.size(); ++x) {
      const auto [left, right] = columns_[x];
      std::uint64_t sum[Channels] = {};
      const std::uint32_t* at = sums_.data() + static_cast<std::size_t>(left) * Channels;
      const std::int64_t span = Fixed > 0 ? Fixed : right - left;
      for (std::int64_t column = 0; column < span; ++column) {
        for (int c = 0; c < Channels; ++c) sum[c] += at[column * Channels + c];
      }
      for (int c = 0; c < Channels; ++c) {
        line[x * Channels + c] = static_cast<std::uint16_t>((sum[c] * reciprocals_[x] + (1ull << 31)) >> 32);
      }
    }
  }

  const PixelBuffer& buffer_;
  const std::size_t plane_;
  const std::int64_t width_, height_;
  const PixelSize out_;
  std::vector<std::pair<std::int64_t, std::int64_t>> columns_;
  std::vector<std::uint32_t> sums_;  // the current output row's source rows, added up
  // 2^32 / each box's sample count, rounded: a multiplication and a shift per
  // output sample instead of a division. A box's sum is at most its count
  // times 1023, so sum × reciprocal stays below 2^42.
  std::vector<std::uint64_t> reciprocals_;
  std::int64_t reciprocalsRows_ = 0;
  const std::int64_t uniformWidth_;  // every box's width when all are alike, else 0
};

// Each code's share of R', G' and B' in 1/64ths of an 8-bit step, looked up
// per pixel instead of computed in floating point.
struct CodeTables {
  // 1024 entries for either depth, read through a mask: no code can index
  // past them.
  static constexpr unsigned kMask = 1023;
  std::vector<std::int32_t> fromLuma = std::vector<std::int32_t>(kMask + 1);
  std::vector<std::int32_t> crToR = fromLuma, cbToG = fromLuma, crToG = fromLuma, cbToB = fromLuma;

  CodeTables(const YuvToRgb& c, bool tenBit) {
    for (int code = 0; code < (tenBit ? 1024 : 256); ++code) {
      const float luminance = (static_cast<float>(code) - c.lumaOffset) * c.lumaScale * 255 * 64;
      const float chroma = (static_cast<float>(code) - c.chromaOffset) * c.chromaScale * 255 * 64;
      const auto index = static_cast<std::size_t>(code);
      fromLuma[index] = static_cast<std::int32_t>(std::lround(luminance)) + 32;  // rounds the final shift
      crToR[index] = static_cast<std::int32_t>(std::lround(c.crToR * chroma));
      cbToG[index] = static_cast<std::int32_t>(std::lround(-c.cbToG * chroma));
      crToG[index] = static_cast<std::int32_t>(std::lround(-c.crToG * chroma));
      cbToB[index] = static_cast<std::int32_t>(std::lround(c.cbToB * chroma));
    }
  }
};

// A reduction of an RGB or bi-planar Y'CbCr picture straight to 'BGRA' by
// area averages, chroma at full resolution, row by row.
template <class Word>
void reduceYuvToBgra(const PixelBuffer& frame, const codecs::YuvLayout& layout, PixelBuffer& out) {
  const PixelSize size{out.width(), out.height()};
  AreaRows<Word, 1> luma(frame, 0, size);
  AreaRows<Word, 2> chroma(frame, 1, size);
  const CodeTables tables(yuvToRgb(frame, layout), layout.bitDepth == 10);
  std::vector<std::uint16_t> lumaLine(static_cast<std::size_t>(size.width));
  std::vector<std::uint16_t> chromaLine(static_cast<std::size_t>(size.width) * 2);
  auto byte = [](std::int32_t value) { return static_cast<std::uint8_t>(std::clamp(value >> 6, 0, 255)); };
  constexpr unsigned mask = CodeTables::kMask;
  for (int y = 0; y < size.height; ++y) {
    luma.row(y, lumaLine.data());
    chroma.row(y, chromaLine.data());
    std::uint8_t* bgra = out.baseAddress(0) + static_cast<std::size_t>(y) * out.bytesPerRow(0);
    for (std::size_t x = 0; x < lumaLine.size(); ++x) {
      const std::int32_t base = tables.fromLuma[lumaLine[x] & mask];
      const unsigned cb = chromaLine[2 * x] & mask, cr = chromaLine[2 * x + 1] & mask;
      bgra[4 * x + 0] = byte(base + tables.cbToB[cb]);
      bgra[4 * x + 1] = byte(base + tables.cbToG[cb] + tables.crToG[cr]);
      bgra[4 * x + 2] = byte(base + tables.crToR[cr]);
      bgra[4 * x + 3] = 255;
    }
  }
}

BufferRef reduceToBgra(const PixelBuffer& frame, const std::optional<codecs::YuvLayout>& layout, PixelSize size) {
  auto output = PixelBuffer::create(platform::kCVPixelFormatType_32BGRA, size.width, size.height);
  if (!output) return nullptr;
  auto& out = **output;
  if (layout && layout->bitDepth == 10) {
    reduceYuvToBgra<std::uint16_t>(frame, *layout, out);
  } else if (layout) {
    reduceYuvToBgra<std::uint8_t>(frame, *layout, out);
  } else {
    AreaRows<std::uint8_t, 4> rgb(frame, 0, size);
    std::vector<std::uint16_t> line(static_cast<std::size_t>(size.width) * 4);
    for (int y = 0; y < size.height; ++y) {
      rgb.row(y, line.data());
      auto bytes = out.row(0, y);
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(line[i]);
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
  const double factor =
      layout == RoomVideoLayout::fill ? std::max(horizontal, vertical) : std::min(horizontal, vertical);
  return {evenAtLeastTwo(source.width * factor), evenAtLeastTwo(source.height * factor)};
}

BufferRef convertRoomVideoFrame(codecs::GpuFrameProcessor& processor, const BufferRef& frame, PixelSize view,
                                RoomVideoLayout layout) {
  if (!frame || frame->width() < 1 || frame->height() < 1) return nullptr;
  const PixelSize source{frame->width(), frame->height()};
  const PixelSize size = roomVideoOutputSize(source, view, layout);
  const bool sameSize = size == source;
  const bool reducing = !sameSize && size.width <= source.width && size.height <= source.height;
  const auto code = frame->pixelFormat();
  const auto sourceLayout = codecs::GpuFrameProcessor::yuvLayout(code);
  if (code != platform::kCVPixelFormatType_32BGRA &&
      (!sourceLayout || frame->planeCount() != 2 ||
       !codecs::GpuFrameProcessor::dimensionsFit(source.width, source.height, sourceLayout->horizontal,
                                                 sourceLayout->vertical))) {
    return nullptr;
  }
  // Without a hardware GPU the frame processor scales with its float
  // reference kernels, dozens of times slower than a tile's frame interval
  // allows for several tiles: reductions are area averages of our own (one
  // read per source sample), and a picture smaller than the view keeps its
  // size and is enlarged when painted.
  if (!processor.usesGpu()) {
    if (reducing) return reduceToBgra(*frame, sourceLayout, size);
    if (code == platform::kCVPixelFormatType_32BGRA) return frame;
    return reduceToBgra(*frame, sourceLayout, source);
  }
  if (code == platform::kCVPixelFormatType_32BGRA) {
    return sameSize ? frame : processor.scale(frame, size.width, size.height);
  }
  // Reductions land in 4:4:4, so each shown pixel has its own chroma.
  const auto fullChroma =
      codecs::GpuFrameProcessor::biPlanarCode({sourceLayout->bitDepth, sourceLayout->fullRange, 1, 1});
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
