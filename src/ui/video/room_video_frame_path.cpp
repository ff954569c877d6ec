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

// The area average of a plane of `Channels` interleaved samples (bytes, or
// 16-bit words with 10-bit codes in their high bits) at `out`, as codes.
// Each output row first adds up its source rows sample by sample (a loop over
// contiguous memory the compiler vectorises), then sums that row's boxes; so
// every source sample is read once.
template <class Word, int Channels>
std::vector<std::uint16_t> areaAverage(const PixelBuffer& buffer, std::size_t plane, PixelSize out) {
  constexpr int shift = sizeof(Word) == 2 ? 6 : 0;
  const std::int64_t width = buffer.planeWidth(plane), height = buffer.planeHeight(plane);
  auto bounds = [](std::int64_t index, std::int64_t samples, std::int64_t boxes) {
    const std::int64_t first = std::min(index * samples / boxes, samples - 1);
    return std::pair(first, std::max(first + 1, (index + 1) * samples / boxes));
  };
  std::vector<std::pair<std::int64_t, std::int64_t>> columns(static_cast<std::size_t>(out.width));
  for (std::size_t x = 0; x < columns.size(); ++x) columns[x] = bounds(static_cast<std::int64_t>(x), width, out.width);
  const auto rowSamples = static_cast<std::size_t>(width) * Channels;
  std::vector<std::uint16_t> codes(static_cast<std::size_t>(out.width) * out.height * Channels);
  std::vector<std::uint32_t> rows(rowSamples);
  // 2^32 / the box's sample count, rounded: a multiplication and a shift
  // per output sample instead of a division. A box's sum is at most its
  // count times 1023, so sum × reciprocal stays below 2^42.
  std::vector<std::uint64_t> reciprocals(columns.size());
  // The boxes' width when every one has the same, else 0.
  const std::int64_t uniformWidth = width % out.width == 0 ? width / out.width : 0;
  std::int64_t reciprocalsRows = 0;
  for (int y = 0; y < out.height; ++y) {
    const auto [top, bottom] = bounds(y, height, out.height);
    if (bottom - top != reciprocalsRows) {
      reciprocalsRows = bottom - top;
      for (std::size_t x = 0; x < columns.size(); ++x) {
        const auto count = static_cast<std::uint64_t>((columns[x].second - columns[x].first) * reciprocalsRows);
        reciprocals[x] = ((std::uint64_t{1} << 32) + count / 2) / count;
      }
    }
    const auto* first = reinterpret_cast<const Word*>(buffer.baseAddress(plane) +
                                                      static_cast<std::size_t>(top) * buffer.bytesPerRow(plane));
    std::uint32_t* sums = rows.data();
    for (std::size_t i = 0; i < rowSamples; ++i) sums[i] = static_cast<std::uint32_t>(first[i] >> shift);
    for (std::int64_t row = top + 1; row < bottom; ++row) {
      const auto* samples = reinterpret_cast<const Word*>(buffer.baseAddress(plane) +
                                                          static_cast<std::size_t>(row) * buffer.bytesPerRow(plane));
      for (std::size_t i = 0; i < rowSamples; ++i) sums[i] += static_cast<std::uint32_t>(samples[i] >> shift);
    }
    std::uint16_t* line = codes.data() + static_cast<std::size_t>(y) * out.width * Channels;
    auto sumBoxes = [&]<int Fixed>() {
      for (std::size_t x = 0; x < columns.size(); ++x) {
        const auto [left, right] = columns[x];
        std::uint64_t sum[Channels] = {};
        const std::uint32_t* at = sums + static_cast<std::size_t>(left) * Channels;
        // A box width known at compile time lets the compiler unroll the sum.
        const std::int64_t span = Fixed > 0 ? Fixed : right - left;
        for (std::int64_t column = 0; column < span; ++column) {
          for (int c = 0; c < Channels; ++c) sum[c] += at[column * Channels + c];
        }
        for (int c = 0; c < Channels; ++c) {
          line[x * Channels + c] = static_cast<std::uint16_t>((sum[c] * reciprocals[x] + (1ull << 31)) >> 32);
        }
      }
    };
    switch (uniformWidth) {
      case 2: sumBoxes.template operator()<2>(); break;
      case 3: sumBoxes.template operator()<3>(); break;
      case 4: sumBoxes.template operator()<4>(); break;
      case 6: sumBoxes.template operator()<6>(); break;
      case 8: sumBoxes.template operator()<8>(); break;
      default: sumBoxes.template operator()<0>(); break;
    }
  }
  return codes;
}

// A reduction of an RGB or bi-planar Y'CbCr picture straight to 'BGRA' by
// area averages, chroma at full resolution.
BufferRef reduceToBgra(const PixelBuffer& frame, const std::optional<codecs::YuvLayout>& layout, PixelSize size) {
  auto output = PixelBuffer::create(platform::kCVPixelFormatType_32BGRA, size.width, size.height);
  if (!output) return nullptr;
  auto& out = **output;
  if (!layout) {
    const auto bgra = areaAverage<std::uint8_t, 4>(frame, 0, size);
    for (int y = 0; y < size.height; ++y) {
      auto row = out.row(0, y);
      for (std::size_t i = 0; i < row.size(); ++i) {
        row[i] = static_cast<std::uint8_t>(bgra[static_cast<std::size_t>(y) * row.size() + i]);
      }
    }
    return std::move(*output);
  }
  const bool tenBit = layout->bitDepth == 10;
  const auto luma = tenBit ? areaAverage<std::uint16_t, 1>(frame, 0, size) : areaAverage<std::uint8_t, 1>(frame, 0, size);
  const auto chroma =
      tenBit ? areaAverage<std::uint16_t, 2>(frame, 1, size) : areaAverage<std::uint8_t, 2>(frame, 1, size);
  // Each code's share of R', G' and B' in 1/64ths of an 8-bit step, looked
  // up: no conversion to floating point per pixel.
  const YuvToRgb c = yuvToRgb(frame, *layout);
  // 1024 entries for either depth, read through a mask: no code can index
  // past them.
  constexpr int codes = 1024;
  std::vector<std::int32_t> fromLuma(codes), crToR(codes), cbToG(codes), crToG(codes), cbToB(codes);
  for (int code = 0; code < codes; ++code) {
    const float luminance = (static_cast<float>(code) - c.lumaOffset) * c.lumaScale * 255 * 64;
    const float chroma = (static_cast<float>(code) - c.chromaOffset) * c.chromaScale * 255 * 64;
    const auto index = static_cast<std::size_t>(code);
    fromLuma[index] = static_cast<std::int32_t>(std::lround(luminance)) + 32;  // rounding of the final shift
    crToR[index] = static_cast<std::int32_t>(std::lround(c.crToR * chroma));
    cbToG[index] = static_cast<std::int32_t>(std::lround(-c.cbToG * chroma));
    crToG[index] = static_cast<std::int32_t>(std::lround(-c.crToG * chroma));
    cbToB[index] = static_cast<std::int32_t>(std::lround(c.cbToB * chroma));
  }
  auto byte = [](std::int32_t value) { return static_cast<std::uint8_t>(std::clamp(value >> 6, 0, 255)); };
  for (int y = 0; y < size.height; ++y) {
    std::uint8_t* bgra = out.baseAddress(0) + static_cast<std::size_t>(y) * out.bytesPerRow(0);
    const std::uint16_t* ys = luma.data() + static_cast<std::size_t>(y) * size.width;
    const std::uint16_t* cs = chroma.data() + static_cast<std::size_t>(y) * size.width * 2;
    for (int x = 0; x < size.width; ++x) {
      const std::int32_t base = fromLuma[ys[x] & (codes - 1)];
      const unsigned cb = cs[2 * x] & (codes - 1u), cr = cs[2 * x + 1] & (codes - 1u);
      bgra[4 * x + 0] = byte(base + cbToB[cb]);
      bgra[4 * x + 1] = byte(base + cbToG[cb] + crToG[cr]);
      bgra[4 * x + 2] = byte(base + crToR[cr]);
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
  // allows for several tiles; an area average of the same picture costs one
  // read per sample.
  if (reducing && !processor.usesGpu()) return reduceToBgra(*frame, sourceLayout, size);
  if (code == platform::kCVPixelFormatType_32BGRA) {
    return sameSize ? frame : processor.scale(frame, size.width, size.height);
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
