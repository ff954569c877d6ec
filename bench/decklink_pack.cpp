// Packing pictures into the card's row formats on the CPU, at 1080p and
// 2160p, from 'x420' and '422v', with the BT.709 transform off and on (a PQ
// source), against libavcodec's v210 encoder and libswscale's unscaled
// NV12 → UYVY422 conversion of the same samples.
//
// Ends with:
//   ratio v210-pack: <our one-thread frames/s ÷ libavcodec's, the slowest case> (goal >= 1)
//   ratio uyvy-pack: <libswscale's time ÷ ours, 1080p> (goal >= 1)
//   ratio v210-pack-share-2160p: <p99 of a threaded 2160p PQ pack ÷ the 60 fps interval> (goal <= 0.5)
//   ratio gpu-pack-2160p: <p99 of the threaded CPU back end ÷ p99 of the GL compute back end, the same pack,
//                         timed to the copied rows> (goal >= 1 on a hardware GPU), with the GL renderer; on a
//                         software renderer the figure is informational
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "bench_support.hpp"
#include "capture/decklink/cpu_converter_backend.hpp"
#include "capture/decklink/gl_converter_backend.hpp"
#include "capture/decklink/qel_gpu_converter.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"

namespace {

namespace p = qel::platform;
using qel::capture::CpuConverterBackend;
using qel::capture::QELGpuConverter;

// Picture dimensions in pixels.
struct Size {
  int width, height;
};
// The position in this table is the benchmarks' size argument. The labels in main and the fixed
// indices in packSamples rely on the order: 0 is 1080p and 1 is 2160p.
constexpr std::array<Size, 2> kSizes{{{1920, 1080}, {3840, 2160}}};
// Indexed by the format argument, with the same dependence on order: 0 is 'x420' and 1 is '422v'.
const std::array<p::FourCharCode, 2> kFormats{p::fourCC("x420"), p::fourCC("422v")};

// Builds each source picture once and keeps it until the program ends, so noise generation happens
// before a benchmark's timed loop. Callers share the stored picture and must not change it, or
// later benchmarks would read different samples. The map has no lock, so call this from one thread
// at a time.
std::shared_ptr<p::PixelBuffer> frame(int sizeIndex, int formatIndex, bool pq) {
  static std::map<int, std::shared_ptr<p::PixelBuffer>> frames;
  // Each argument takes its own bit, so the eight combinations get the keys 0 to 7. For example,
  // 2160p 'x420' with PQ is 1 * 4 + 0 * 2 + 1 = 5.
  const int key = sizeIndex * 4 + formatIndex * 2 + (pq ? 1 : 0);
  auto& slot = frames[key];
  if (!slot) {
    const Size size = kSizes[static_cast<std::size_t>(sizeIndex)];
    slot = *p::PixelBuffer::create(kFormats[static_cast<std::size_t>(formatIndex)], size.width, size.height);
    // The seed is the same for every picture, so the PQ and plain versions of a size and format
    // hold identical samples and differ only in their attachments.
    std::mt19937 random(5);
    const bool ten = slot->formatInfo().bitDepth == 10;
    for (std::size_t plane = 0; plane < 2; ++plane) {
      for (int y = 0; y < slot->planeHeight(plane); ++y) {
        auto row = slot->row(plane, y);
        // The second plane interleaves Cb and Cr, two samples for each step of its width. At 1080p
        // that is 1920 * 1 for luma and 960 * 2 = 1920 for chroma.
        const int samples = slot->planeWidth(plane) * static_cast<int>(plane + 1);
        for (int i = 0; i < samples; ++i) {
          if (ten) {
            // Ten-bit samples occupy two bytes, hence the doubled offset; values run from 64 to
            // 939.
            p::storeHigh10(row.data() + 2 * i, static_cast<std::uint16_t>(64 + random() % 876));
          } else {
            // Eight-bit samples run from 16 to 234, one byte each.
            row[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(16 + random() % 219);
          }
        }
      }
    }
    // These tags only describe the picture as PQ with BT.2020 colour; the samples written above
    // stay as they are.
    if (pq) {
      slot->attachments().set(p::kCVImageBufferTransferFunctionKey,
                              std::string(p::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ));
      slot->attachments().set(p::kCVImageBufferColorPrimariesKey,
                              std::string(p::kCVImageBufferColorPrimaries_ITU_R_2020));
      slot->attachments().set(p::kCVImageBufferYCbCrMatrixKey, std::string(p::kCVImageBufferYCbCrMatrix_ITU_R_2020));
    }
  }
  return slot;
}

// Both converters are made on the first call, whichever is asked for, and are reused by every
// later benchmark, so their construction stays out of the timed loops. The one-thread converter is
// what gets compared with the single-threaded encoder.
QELGpuConverter& converter(bool threaded) {
  static auto one = QELGpuConverter::create(std::make_unique<CpuConverterBackend>(1));
  static auto many = QELGpuConverter::create(std::make_unique<CpuConverterBackend>());
  return threaded ? *many : *one;
}

// A v210 row is made of 128-byte blocks holding 48 pixels each, rounded up to a whole block. 1920
// pixels give 40 blocks or 5120 bytes, 3840 give 10240, and 1921 would already need 41 blocks.
std::size_t v210RowBytes(int width) { return static_cast<std::size_t>((width + 47) / 48) * 128; }

// Arguments: size index, format index, transform (PQ source), threaded.
void BM_OurV210(benchmark::State& state) {
  // The third argument picks the PQ source here and switches the transform on in the pack call
  // below, so the two go together.
  const auto source = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), state.range(2) != 0);
  const std::size_t rowBytes = v210RowBytes(source->width());
  std::vector<std::uint8_t> out(rowBytes * static_cast<std::size_t>(source->height()));
  auto& conv = converter(state.range(3) != 0);
  for (auto _ : state) {
    if (!conv.packBiplanarToV210(*source, out, rowBytes, state.range(2) != 0)) state.SkipWithError("pack failed");
    // Makes the compiler treat the output as used, so that the work producing it cannot be
    // dropped.
    benchmark::DoNotOptimize(out.data());
  }
}

// libavcodec's v210 encoder on one thread, fed the same samples as yuv422p10.
void BM_LibavV210(benchmark::State& state) {
  // Uses the untagged picture, as the encoder applies no colour transform. Its fair counterpart is
  // BM_OurV210 with the transform argument at 0.
  const auto source = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), false);
  const int width = source->width(), height = source->height();
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_V210);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->width = width;
  context->height = height;
  context->pix_fmt = AV_PIX_FMT_YUV422P10;
  // The encoder wants a time base before it is opened; the value has no bearing on how the samples
  // are packed.
  context->time_base = {1, 60};
  context->thread_count = 1;
  if (avcodec_open2(context, codec, nullptr) != 0) {
    state.SkipWithError("no v210 encoder");
    return;
  }
  AVFrame* picture = av_frame_alloc();
  picture->format = AV_PIX_FMT_YUV422P10;
  picture->width = width;
  picture->height = height;
  // An alignment of 0 leaves the row padding to the library, which is why the rows below are found
  // through linesize and not through the width.
  av_frame_get_buffer(picture, 0);
  const auto& chroma = source->formatInfo().planes[1];
  const bool ten = source->formatInfo().bitDepth == 10;
  // Reads one sample as a 10-bit value from either source. Eight-bit samples are shifted up by two
  // bits, so 16 becomes 64 and 234 becomes 936.
  auto sample = [&](std::size_t plane, int x, int y) -> std::uint16_t {
    const std::uint8_t* row = source->row(plane, y).data();
    return ten ? p::loadHigh10(row + 2 * x) : static_cast<std::uint16_t>(row[x] << 2);
  };
  for (int y = 0; y < height; ++y) {
    // linesize counts bytes, so it is added to the byte pointer before the cast to 16-bit samples.
    // This rearranging into three planes happens ahead of the timed loop and is not part of the
    // encoder's figure.
    auto* luma = reinterpret_cast<std::uint16_t*>(picture->data[0] + y * picture->linesize[0]);
    auto* cb = reinterpret_cast<std::uint16_t*>(picture->data[1] + y * picture->linesize[1]);
    auto* cr = reinterpret_cast<std::uint16_t*>(picture->data[2] + y * picture->linesize[2]);
    for (int x = 0; x < width; ++x) luma[x] = sample(0, x, y);
    for (int k = 0; k < width / 2; ++k) {
      // The output needs a chroma row for every luma row. With 4:2:0 input the divisor is 2, so
      // rows 0 and 1 both read chroma row 0; with 4:2:2 it is 1 and each row reads its own. Within
      // a row, Cb sits at the even positions and Cr at the odd ones.
      cb[k] = sample(1, 2 * k, y / chroma.heightDivisor);
      cr[k] = sample(1, 2 * k + 1, y / chroma.heightDivisor);
    }
  }
  AVPacket* packet = av_packet_alloc();
  for (auto _ : state) {
    // The packet has to be taken after each send, because an encoder whose output is not collected
    // stops accepting frames.
    avcodec_send_frame(context, picture);
    avcodec_receive_packet(context, packet);
    benchmark::DoNotOptimize(packet->data);
    // Drops the packet's data but keeps the packet itself for the next round.
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  av_frame_free(&picture);
  avcodec_free_context(&context);
}

// '420v' is NV12: its planes straight into libswscale, unscaled, to UYVY422.
void BM_SwsNv12ToUyvy(benchmark::State& state) {
  const int width = 1920, height = 1080;
  auto nv12 = *p::PixelBuffer::create(p::fourCC("420v"), width, height);
  // Source and destination have the same size, so only the pixel layout changes.
  SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_NV12, width, height, AV_PIX_FMT_UYVY422, SWS_POINT,
                                   nullptr, nullptr, nullptr);
  // UYVY422 takes two bytes per pixel, so a row is 3840 bytes, the same row length that BM_OurUyvy
  // passes to the converter.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * 2 * static_cast<std::size_t>(height));
  const std::uint8_t* planes[2] = {nv12->baseAddress(0), nv12->baseAddress(1)};
  const int strides[2] = {static_cast<int>(nv12->bytesPerRow(0)), static_cast<int>(nv12->bytesPerRow(1))};
  std::uint8_t* dst[1] = {out.data()};
  const int dstStride[1] = {width * 2};
  for (auto _ : state) {
    // The whole picture is given as a single slice, from row 0 over the full height.
    sws_scale(sws, planes, strides, 0, height, dst, dstStride);
    benchmark::DoNotOptimize(out.data());
  }
  sws_freeContext(sws);
}

// The argument selects the converter: 0 for one thread, 1 for the threaded one.
void BM_OurUyvy(benchmark::State& state) {
  auto nv12 = *p::PixelBuffer::create(p::fourCC("420v"), 1920, 1080);
  std::vector<std::uint8_t> out(3840u * 1080u);
  auto& conv = converter(state.range(0) != 0);
  for (auto _ : state) {
    if (!conv.packBiplanarToUYVY(*nv12, out, 3840)) state.SkipWithError("pack failed");
    benchmark::DoNotOptimize(out.data());
  }
}

// The order of the arguments and the use of real time both become part of a benchmark's name,
// which main uses to look up results. Size 1, format 0, no transform, threaded is
// "BM_OurV210/1/0/0/1/real_time", so a change here needs the same change there. Wall time is also
// what makes the threaded cases comparable, because CPU time of the calling thread would miss the
// workers.
void registerAll() {
  for (int size = 0; size < 2; ++size) {
    for (int format = 0; format < 2; ++format) {
      benchmark::RegisterBenchmark("BM_LibavV210", BM_LibavV210)
          ->Args({size, format})
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ;
      for (int transform = 0; transform < 2; ++transform) {
        for (int threaded = 0; threaded < 2; ++threaded) {
          benchmark::RegisterBenchmark("BM_OurV210", BM_OurV210)
              ->Args({size, format, transform, threaded})
              ->Unit(benchmark::kMillisecond)
              ->UseRealTime()
              ;
        }
      }
    }
  }
  benchmark::RegisterBenchmark("BM_SwsNv12ToUyvy", BM_SwsNv12ToUyvy)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ;
  for (int threaded = 0; threaded < 2; ++threaded) {
    benchmark::RegisterBenchmark("BM_OurUyvy", BM_OurUyvy)
        ->Arg(threaded)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ;
  }
}

// Per-frame times of a 2160p 'x420' PQ pack with the transform, from the
// call to the rows copied into the destination.
std::vector<double> packSamples(QELGpuConverter& conv, int frames) {
  // Index 1 is 2160p and index 0 is 'x420'; the last argument adds the PQ tags.
  const auto source = frame(1, 0, true);
  const std::size_t rowBytes = v210RowBytes(source->width());
  std::vector<std::uint8_t> out(rowBytes * static_cast<std::size_t>(source->height()));
  conv.packBiplanarToV210(*source, out, rowBytes, true);  // first use: buffers, shader variants
  std::vector<double> ms;
  for (int i = 0; i < frames; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // One failed pack discards the times gathered so far, so the caller gets an empty list and not
    // a percentile over a partial run.
    if (!conv.packBiplanarToV210(*source, out, rowBytes, true)) return {};
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return ms;
}

// With 120 samples the 99th percentile lies among the very slowest one or two, so a single stall
// can move it.
std::vector<double> shareSamples() { return packSamples(converter(true), 120); }

// The CPU back end against the GL compute one on the same pack.
void printGpuPackRatio(const std::vector<double>& cpuMs) {
  auto backend = qel::capture::GlConverterBackend::create({});
  if (!backend) {
    qel::bench::printRatio("gpu-pack-2160p", std::nullopt, 2, ">= 1 on a hardware GPU", "no GL compute back end");
    return;
  }
  // The renderer's name is copied out first, because the back end is moved into the converter two
  // lines further on.
  const std::string renderer = (*backend)->renderer();
  const bool software = qel::capture::GlConverterBackend::isSoftwareRenderer(renderer);
  const auto gpu = QELGpuConverter::create(std::move(*backend));
  // On a software renderer the figure is informational and a frame takes
  // about a second: a few frames keep the program within its minute.
  const auto gpuP99 = qel::bench::percentile(packSamples(*gpu, software ? 8 : 120), 0.99);
  const auto cpuP99 = qel::bench::percentile(cpuMs, 0.99);
  // Covers an empty sample list on either side and also keeps the division below from having a
  // zero divisor.
  if (!gpuP99 || !cpuP99 || *gpuP99 <= 0) {
    qel::bench::printRatio("gpu-pack-2160p", std::nullopt, 2, ">= 1 on a hardware GPU", "a pack failed");
    return;
  }
  // CPU time over GPU time, so above 1 the GPU is faster: 6 ms against 3 ms would print 2.000.
  std::printf("ratio gpu-pack-2160p: %.3f (goal >= 1 on a hardware GPU) on %s%s, p99 CPU %.2f ms, GPU %.2f ms\n",
              *cpuP99 / *gpuP99, renderer.c_str(), software ? " (a software renderer: informational)" : "", *cpuP99,
              *gpuP99);
}

}  // namespace

int main(int argc, char** argv) {
  // Registration has to come before the run, as the benchmarks exist only once this has been
  // called.
  registerAll();
  return qel::bench::runBenchmarks(argc, argv, [&](const qel::bench::RecordingReporter& reporter) {
    // Stays empty if none of the four cases has a result, and is then passed on empty to
    // printRatio.
    std::optional<double> slowest;
    for (int size = 0; size < 2; ++size) {
      for (int format = 0; format < 2; ++format) {
        const std::string tag = std::to_string(size) + "/" + std::to_string(format);
        // The two zeros after the tag mean no transform and one thread, matching what the encoder
        // does. The transform cases are timed but do not enter the ratio.
        const auto ratio =
            reporter.speedup("BM_OurV210/" + tag + "/0/0/real_time", "BM_LibavV210/" + tag + "/real_time");
        const auto threaded =
            reporter.speedup("BM_OurV210/" + tag + "/0/1/real_time", "BM_LibavV210/" + tag + "/real_time");
        if (ratio) {
          std::printf("v210 %s %s: one thread %.2fx libavcodec, threaded (%d threads) %.2fx\n",
                      size == 0 ? "1080p" : "2160p", format == 0 ? "x420" : "422v", *ratio,
                      qel::capture::RowWorkers::defaultThreadCount(), threaded.value_or(0));
          // Keeps the smallest ratio, so the headline figure is the worst case: 1.8, 1.3, 1.5 and
          // 1.6 would report 1.3.
          slowest = slowest ? std::min(*slowest, *ratio) : *ratio;
        }
      }
    }
    qel::bench::printRatio("v210-pack", slowest, 2, ">= 1");
    // The headline ratio takes the threaded converter, argument 1; the one-thread figure is only
    // printed beside it.
    const auto uyvy = reporter.speedup("BM_OurUyvy/1/real_time", "BM_SwsNv12ToUyvy/real_time");
    const auto uyvyOne = reporter.speedup("BM_OurUyvy/0/real_time", "BM_SwsNv12ToUyvy/real_time");
    if (uyvyOne) std::printf("uyvy one thread: %.2fx libswscale\n", *uyvyOne);
    qel::bench::printRatio("uyvy-pack", uyvy, 2, ">= 1");
    // Measured once and used twice, for the share of the frame interval and as the CPU side of the
    // GPU comparison, so both figures rest on the same run.
    const auto samples = shareSamples();
    const auto p99 = qel::bench::percentile(samples, 0.99);
    if (p99) {
      // The share is the p99 over the 60 fps interval of about 16.67 ms, so a p99 of 5 ms would
      // print 0.300.
      std::printf("ratio v210-pack-share-2160p: %.3f (goal <= 0.5), p99 %.2f ms on %d threads\n",
                  *p99 / qel::bench::kFrameIntervalMs60, *p99, qel::capture::RowWorkers::defaultThreadCount());
    }
    printGpuPackRatio(samples);
    return 0;
  });
}
