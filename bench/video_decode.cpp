// The video decoder against the ffmpeg program on the same files of 1080p60:
// 600 frames of H.264 4:2:0 8-bit, 120 of HEVC 4:2:2 10-bit, ours in picture
// mode into pixel buffers, the ffmpeg program decoding to null output with
// the same slice threads (its time less that of a one-frame run, which is
// the process's start and end). Also each frame's decode time, and the
// picture copy against libswscale's conversion to P010, and the chroma
// interleave that is all the output of a picture decoded in place costs.
//
// Prints:
//   ratio decode-overhead-h264: <ours ÷ ffmpeg> (goal <= 1.05)
//   ratio decode-overhead-hevc10-422: <ours ÷ ffmpeg> (goal <= 1.05)
//   ratio decode-p99-ms-hevc10-422: <ms> (goal < 16.7)
//   ratio output-copy-vs-swscale: <ours ÷ libswscale> (goal <= 1.0)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <sys/resource.h>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "codecs/decoded_picture_copy.hpp"
#include "codecs/video_decoder.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "video_material.hpp"

namespace {

using namespace qel;
using Clock = std::chrono::steady_clock;

// The program ends within a minute on two cores: coding the material takes
// about 12 s for the H.264 frames and 5 s for the HEVC ones, and each HEVC
// frame costs about 45 ms over an attempt (ours twice and the ffmpeg
// program's), six times an H.264 frame; hence fewer HEVC frames: one
// keyframe interval.
constexpr int kH264Frames = 600;
constexpr int kHevcFrames = 120;
// At least three attempts each; on a machine with time to spare (a quick
// attempt) up to nine, so a run of the other side that met a busier moment
// weighs less. The budget keeps two cores at three.
constexpr int kMinimumAttempts = 3;
constexpr int kMaximumAttempts = 9;
constexpr double kAttemptBudgetSeconds = 8;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Processor time (user and system) of this process or of its finished
// children: steadier than wall time on a machine others share.
double cpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int threadCount() { return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u)); }

test_support::VideoMaterialSpec spec1080(test_support::MaterialEncoder encoder, test_support::MaterialChroma chroma,
                                         int bitDepth, int frames) {
  test_support::VideoMaterialSpec spec;
  spec.encoder = encoder;
  spec.chroma = chroma;
  spec.bitDepth = bitDepth;
  spec.width = 1920;
  spec.height = 1080;
  spec.frameCount = frames;
  spec.frameRate = 60;
  spec.keyframeInterval = 120;
  return spec;
}

struct OurRun {
  double seconds = 0;
  double cpu = 0;
  double p99Milliseconds = 0;
  int pictures = 0;
};

// Throughput: every frame handed over at once, as the ffmpeg program reads
// ahead, the pictures dropped as they come. Latency: each frame awaited in
// turn, as the player's decode task does, timed from hand-over to answer.
OurRun decodeWithOurs(const test_support::VideoMaterial& material, codecs::DecoderCodec codec, bool awaitEach) {
  std::vector<codecs::DecoderInputFrame> frames;
  for (const auto& unit : material.units) {
    frames.push_back({.data = core::makeSharedBytes(unit.data),
                      .isKeyframe = unit.isKeyframe,
                      .codec = codec,
                      .timestamp = platform::MediaTime(unit.pts, 60),
                      .frameNumber = static_cast<std::uint64_t>(unit.pts)});
  }
  OurRun run;
  std::vector<double> each;
  const double cpuStart = cpuSeconds(RUSAGE_SELF);
  const auto start = Clock::now();
  auto decoder = codecs::VideoDecoder::create(codecs::DecoderConfig{});
  if (awaitEach) {
    for (auto& frame : frames) {
      const auto began = Clock::now();
      std::promise<bool> done;
      decoder->decode(std::move(frame), {},
                      [&](codecs::VideoDecoder::Result result) { done.set_value(result.has_value()); });
      if (done.get_future().get()) ++run.pictures;
      each.push_back(secondsSince(began) * 1000);
    }
  } else {
    // The decoder queues requests while others are in flight; its answers
    // all come on its own queue, one after another.
    std::promise<void> allAnswered;
    std::size_t answered = 0;
    const std::size_t count = frames.size();
    for (auto& frame : frames) {
      decoder->decode(std::move(frame), {}, [&](codecs::VideoDecoder::Result result) {
        if (result) ++run.pictures;
        if (++answered == count) allAnswered.set_value();
      });
    }
    if (count > 0) allAnswered.get_future().wait();
  }
  decoder.reset();
  run.seconds = secondsSince(start);
  run.cpu = cpuSeconds(RUSAGE_SELF) - cpuStart;
  std::sort(each.begin(), each.end());
  run.p99Milliseconds = each.empty() ? 0 : each[std::min(each.size() - 1, each.size() * 99 / 100)];
  return run;
}

struct ProcessTime {
  double wall = 0;
  double cpu = 0;
};
std::optional<ProcessTime> timeProcess(const std::string& command) {
  const double cpuStart = cpuSeconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return ProcessTime{secondsSince(start), cpuSeconds(RUSAGE_CHILDREN) - cpuStart};
}

// The ffmpeg program's decode of the file, and of its first frame only.
struct FfmpegRun {
  double whole = 0;
  double oneFrame = 0;
  double cpuWhole = 0;
  double cpuOneFrame = 0;
};
std::optional<FfmpegRun> decodeWithFfmpeg(const std::filesystem::path& file) {
  const auto base = fmt::format("ffmpeg -nostdin -hide_banner -loglevel error -threads {} -thread_type slice -i '{}'",
                                threadCount(), file.string());
  const auto whole = timeProcess(base + " -f null -");
  const auto one = timeProcess(base + " -frames:v 1 -f null -");
  if (!whole || !one) return std::nullopt;
  return FfmpegRun{whole->wall, one->wall, whole->cpu, one->cpu};
}

void decodeBenchmark(const char* name, const test_support::VideoMaterialSpec& spec, codecs::DecoderCodec codec,
                     const std::filesystem::path& folder, std::vector<std::string>& ratios, bool withP99) {
  std::fprintf(stderr, "coding %s ...\n", spec.name().c_str());
  const auto& material = test_support::videoMaterial(spec);
  if (!material.error.empty()) {
    ratios.push_back(fmt::format("ratio {}: no material ({}) (goal <= 1.05)", name, material.error));
    return;
  }
  const auto file = folder / (spec.name() + (codec == codecs::DecoderCodec::h264 ? ".h264" : ".hevc"));
  test_support::writeElementaryStream(material, file);
  // Best of the attempts each, taken in turn, so both meet the same machine
  // load.
  OurRun best;
  OurRun latency;
  std::optional<FfmpegRun> fastest;  // the fastest whole and one-frame runs, each
  const auto attemptsBegan = Clock::now();
  int attempts = 0;
  for (int attempt = 0; attempt < kMaximumAttempts; ++attempt) {
    if (attempt >= kMinimumAttempts && secondsSince(attemptsBegan) > kAttemptBudgetSeconds) break;
    ++attempts;
    const auto run = decodeWithOurs(material, codec, false);
    if (attempt == 0 || run.seconds < best.seconds) best = run;
    best.cpu = attempt == 0 ? run.cpu : std::min(best.cpu, run.cpu);
    if (withP99) {
      const auto awaited = decodeWithOurs(material, codec, true);
      if (attempt == 0 || awaited.p99Milliseconds < latency.p99Milliseconds) latency = awaited;
    }
    if (const auto theirs = decodeWithFfmpeg(file)) {
      if (!fastest) fastest = theirs;
      fastest->whole = std::min(fastest->whole, theirs->whole);
      fastest->oneFrame = std::min(fastest->oneFrame, theirs->oneFrame);
      fastest->cpuWhole = std::min(fastest->cpuWhole, theirs->cpuWhole);
      fastest->cpuOneFrame = std::min(fastest->cpuOneFrame, theirs->cpuOneFrame);
    }
  }
  std::optional<double> reference;
  if (fastest) reference = fastest->whole - fastest->oneFrame;
  std::printf(
      "%s: best of %d: ours %.3f s (processor %.3f s) for %d pictures; ffmpeg %s\n", name, attempts, best.seconds,
      best.cpu, best.pictures,
      fastest
          ? fmt::format("{:.3f} s (processor {:.3f} s)", *reference, fastest->cpuWhole - fastest->cpuOneFrame).c_str()
          : "missing");
  if (reference && *reference > 0) {
    ratios.push_back(fmt::format("ratio {}: {:.3f} (goal <= 1.05)", name, best.seconds / *reference));
  } else {
    ratios.push_back(fmt::format("ratio {}: reference missing (the ffmpeg program did not run) (goal <= 1.05)", name));
  }
  if (withP99) {
    ratios.push_back(fmt::format("ratio decode-p99-ms-hevc10-422: {:.2f} (goal < 16.7)", latency.p99Milliseconds));
  }
}

// yuv420p10 → 'x420' by our copy against libswscale's yuv420p10 → P010.
void copyBenchmark(std::vector<std::string>& ratios) {
  constexpr int width = 1920;
  constexpr int height = 1080;
  AVFrame* source = av_frame_alloc();
  source->format = AV_PIX_FMT_YUV420P10LE;
  source->width = width;
  source->height = height;
  av_frame_get_buffer(source, 0);
  for (int p = 0; p < 3; ++p) {
    const int h = p == 0 ? height : height / 2;
    for (int y = 0; y < h; ++y) {
      auto* row = reinterpret_cast<std::uint16_t*>(source->data[p] + y * source->linesize[p]);
      for (int x = 0; x < (p == 0 ? width : width / 2); ++x)
        row[x] = static_cast<std::uint16_t>((x * 7 + y * 3) & 1023);
    }
  }
  AVFrame* p010 = av_frame_alloc();
  p010->format = AV_PIX_FMT_P010LE;
  p010->width = width;
  p010->height = height;
  av_frame_get_buffer(p010, 0);
  SwsContext* scaler = sws_getContext(width, height, AV_PIX_FMT_YUV420P10LE, width, height, AV_PIX_FMT_P010LE,
                                      SWS_POINT, nullptr, nullptr, nullptr);
  auto destination =
      *platform::PixelBuffer::create(platform::kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, width, height);
  codecs::DecodedPicture picture{
      .width = width, .height = height, .bitDepth = 10, .monochrome = false, .chromaShiftX = 1, .chromaShiftY = 1};
  for (int p = 0; p < 3; ++p) picture.planes[static_cast<std::size_t>(p)] = {source->data[p], source->linesize[p]};

  constexpr int rounds = 200;
  auto best = [&](auto&& work) {
    double fastest = 1e9;
    for (int repeat = 0; repeat < 5; ++repeat) {
      const auto start = Clock::now();
      for (int i = 0; i < rounds; ++i) work();
      fastest = std::min(fastest, secondsSince(start) / rounds);
    }
    return fastest;
  };
  const double ours = best([&] { codecs::copyDecodedPicture(picture, *destination); });
  const double theirs =
      best([&] { sws_scale(scaler, source->data, source->linesize, 0, height, p010->data, p010->linesize); });
  std::printf("output copy 1080p yuv420p10: ours %.3f ms, libswscale to P010 %.3f ms\n", ours * 1000, theirs * 1000);
  ratios.push_back(fmt::format("ratio output-copy-vs-swscale: {:.3f} (goal <= 1.0)", ours / theirs));
  // Breakdown: the least an H.264 picture decoded in place costs at output,
  // its chroma interleaved into the picture's second plane with every plane
  // in this core's caches (in the decoder the chroma was just written by the
  // slice threads on other cores, and the interleave costs more).
  {
    AVFrame* planar = av_frame_alloc();
    planar->format = AV_PIX_FMT_YUV420P;
    planar->width = width;
    planar->height = height;
    av_frame_get_buffer(planar, 0);
    for (int p = 1; p < 3; ++p) {
      for (int y = 0; y < height / 2; ++y) {
        for (int x = 0; x < width / 2; ++x)
          planar->data[p][y * planar->linesize[p] + x] = static_cast<std::uint8_t>(x + y * p);
      }
    }
    auto nv12 =
        *platform::PixelBuffer::create(platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, width, height);
    codecs::DecodedPicture inPlace{.width = width, .height = height, .bitDepth = 8, .lumaInPlace = true};
    inPlace.planes[0] = {nv12->baseAddress(0), static_cast<std::ptrdiff_t>(nv12->bytesPerRow(0))};
    for (int p = 1; p < 3; ++p) inPlace.planes[static_cast<std::size_t>(p)] = {planar->data[p], planar->linesize[p]};
    const double interleave = best([&] { codecs::copyDecodedPicture(inPlace, *nv12); });
    std::printf(
        "chroma interleave of a 1080p 8-bit 4:2:0 picture decoded in place (one thread, warm caches): %.1f us\n",
        interleave * 1e6);
    av_frame_free(&planar);
  }
  sws_freeContext(scaler);
  av_frame_free(&source);
  av_frame_free(&p010);
}

}  // namespace

int main() {
  std::vector<std::string> ratios;
  copyBenchmark(ratios);
  const auto folder = std::filesystem::temp_directory_path() / "qel-bench-video-decode";
  std::filesystem::create_directories(folder);
  using test_support::MaterialChroma;
  using test_support::MaterialEncoder;
  decodeBenchmark("decode-overhead-h264", spec1080(MaterialEncoder::x264, MaterialChroma::yuv420, 8, kH264Frames),
                  codecs::DecoderCodec::h264, folder, ratios, false);
  decodeBenchmark("decode-overhead-hevc10-422",
                  spec1080(MaterialEncoder::x265, MaterialChroma::yuv422, 10, kHevcFrames), codecs::DecoderCodec::hevc,
                  folder, ratios, true);
  std::filesystem::remove_all(folder);
  for (const auto& line : ratios) std::printf("%s\n", line.c_str());
  return 0;
}
