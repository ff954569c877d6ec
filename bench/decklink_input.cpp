// The DeckLink input's RGB conversions: the BT.601 CPU path ('r210' to
// 'x444') at 1080p against libswscale converting the same pixels, unpacked
// to planar GBRP10 beforehand, to YUV444P10; and the GPU converter's 'r210'
// path at 2160p (upload, kernel and read-back) against its CPU back end;
// and the capture source's hand-over of a 2160p50 'v210' frame from the
// simulated card's capture thread to a consumer in captureFrame(), against
// a bare condition-variable hand-over of a pointer from the same producing
// thread to a consumer thread, in the same run.
//
// Ends with:
//   ratio r210-to-x444-cpu-1080p: <ms per frame of ours ÷ ms of libswscale> (goal <= 1.5)
//   ratio r210-to-x444-gpu-2160p: <ms per frame on the GL back end ÷ ms on the CPU back end> (goal <= 1 on a
//                                 hardware GPU), with the renderer; on a software renderer the figure is recorded
//   ratio decklink-input-handoff: <p99 µs card arrival to captureFrame() ÷ p99 µs of the bare hand-over> (goal <= 3)
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <spdlog/logger.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "bench_support.hpp"
#include "capture/decklink/blackmagic_source.hpp"
#include "capture/decklink/cpu_converter_backend.hpp"
#include "capture/decklink/decklink_input_log.hpp"
#include "capture/decklink/gl_converter_backend.hpp"
#include "capture/decklink/qel_gpu_converter.hpp"
#include "capture/decklink/rec601_rgb_converter.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"
#include "platform/runtime/log.hpp"

namespace {

namespace p = qel::platform;
using qel::capture::QELGpuConverter;

// Random 10-bit RGB at the cards' levels (64 to 940).
std::shared_ptr<p::PixelBuffer> r210Picture(int width, int height) {
  auto picture = *p::PixelBuffer::create(p::kCVPixelFormatType_30RGB, width, height);
  std::mt19937 random(11);
  auto level = [&] { return static_cast<std::uint16_t>(64 + random() % 877); };
  for (int y = 0; y < height; ++y) {
    auto row = picture->row(0, y);
    for (int x = 0; x < width; ++x) {
      p::packR210({level(), level(), level()}, std::span<std::uint8_t, 4>(row.data() + 4 * x, 4));
    }
  }
  return std::shared_ptr<p::PixelBuffer>(std::move(picture));
}

const std::shared_ptr<p::PixelBuffer>& picture1080() {
  static const auto picture = r210Picture(1920, 1080);
  return picture;
}

void BM_OurRec601(benchmark::State& state) {
  const auto& source = *picture1080();
  auto output = *p::PixelBuffer::create(p::kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange, 1920, 1080);
  for (auto _ : state) {
    if (!qel::capture::Rec601RgbConverter::convert(source, *output)) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(output->baseAddress(0));
  }
}

// The same pixels as planar GBRP10 (unpacked before timing), to YUV444P10
// with the BT.601 matrix at video range.
void BM_SwsGbrp10ToYuv444p10(benchmark::State& state) {
  constexpr int width = 1920, height = 1080;
  const auto& source = *picture1080();
  std::vector<std::uint16_t> g(width * height), b(width * height), r(width * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto pixel = p::unpackR210(std::span<const std::uint8_t, 4>(source.row(0, y).data() + 4 * x, 4));
      const std::size_t i = static_cast<std::size_t>(y) * width + x;
      r[i] = pixel.red, g[i] = pixel.green, b[i] = pixel.blue;
    }
  }
  std::vector<std::uint16_t> yp(width * height), up(width * height), vp(width * height);
  SwsContext* context = sws_getContext(width, height, AV_PIX_FMT_GBRP10LE, width, height, AV_PIX_FMT_YUV444P10LE,
                                       SWS_POINT, nullptr, nullptr, nullptr);
  if (!context) {
    state.SkipWithError("no swscale context");
    return;
  }
  const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
  sws_setColorspaceDetails(context, bt601, 1, bt601, 0, 0, 1 << 16, 1 << 16);
  const std::uint8_t* in[4] = {reinterpret_cast<const std::uint8_t*>(g.data()),
                               reinterpret_cast<const std::uint8_t*>(b.data()),
                               reinterpret_cast<const std::uint8_t*>(r.data()), nullptr};
  const int inStride[4] = {2 * width, 2 * width, 2 * width, 0};
  std::uint8_t* out[4] = {reinterpret_cast<std::uint8_t*>(yp.data()), reinterpret_cast<std::uint8_t*>(up.data()),
                          reinterpret_cast<std::uint8_t*>(vp.data()), nullptr};
  const int outStride[4] = {2 * width, 2 * width, 2 * width, 0};
  for (auto _ : state) {
    sws_scale(context, in, inStride, 0, height, out, outStride);
    benchmark::DoNotOptimize(yp.data());
  }
  sws_freeContext(context);
}

BENCHMARK(BM_OurRec601)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SwsGbrp10ToYuv444p10)->Unit(benchmark::kMillisecond)->UseRealTime();

// Mean milliseconds per 2160p 'r210' conversion, after one warm-up call.
std::optional<double> conversionMs(QELGpuConverter& converter, int frames) {
  static const auto source = r210Picture(3840, 2160);
  if (!converter.convertRGB10ToYUV444(*source, false, false)) return std::nullopt;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) {
    if (!converter.convertRGB10ToYUV444(*source, false, false)) return std::nullopt;
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / frames;
}

void printGpuRatio() {
  auto backend = qel::capture::GlConverterBackend::create({});
  if (!backend) {
    qel::bench::printRatio("r210-to-x444-gpu-2160p", std::nullopt, 3, "<= 1 on a hardware GPU",
                           "no GL compute back end");
    return;
  }
  const std::string renderer = (*backend)->renderer();
  const bool software = qel::capture::GlConverterBackend::isSoftwareRenderer(renderer);
  const auto gpu = QELGpuConverter::create(std::move(*backend));
  const auto cpu = QELGpuConverter::create(std::make_unique<qel::capture::CpuConverterBackend>());
  const auto gpuMs = conversionMs(*gpu, software ? 10 : 60);
  const auto cpuMs = conversionMs(*cpu, 30);
  if (!gpuMs || !cpuMs || *cpuMs <= 0) {
    qel::bench::printRatio("r210-to-x444-gpu-2160p", std::nullopt, 3, "<= 1 on a hardware GPU", "a conversion failed");
    return;
  }
  std::printf("ratio r210-to-x444-gpu-2160p: %.3f (goal <= 1 on a hardware GPU) on %s%s, GPU %.2f ms, CPU %.2f ms\n",
              *gpuMs / *cpuMs, renderer.c_str(), software ? " (a software renderer: recorded only)" : "", *gpuMs,
              *cpuMs);
}

namespace dl = qel::platform::decklink;
using Clock = std::chrono::steady_clock;

constexpr int kHandoffFrames = 300;

double microseconds(Clock::duration duration) { return std::chrono::duration<double, std::micro>(duration).count(); }

// The bare hand-over: the producer publishes a pointer under a mutex and
// wakes the consumer, who records how long the pointer took to reach it.
std::vector<double> bareHandoffMicroseconds(const std::vector<std::uint8_t>& payload) {
  std::mutex lock;
  std::condition_variable changed;
  const std::uint8_t* slot = nullptr;
  Clock::time_point sent;
  bool taken = true;
  std::vector<double> latencies;
  std::thread consumer([&] {
    for (int i = 0; i < kHandoffFrames; ++i) {
      std::unique_lock hold(lock);
      changed.wait(hold, [&] { return slot != nullptr; });
      latencies.push_back(microseconds(Clock::now() - sent));
      slot = nullptr;
      taken = true;
      changed.notify_all();
    }
  });
  for (int i = 0; i < kHandoffFrames; ++i) {
    std::unique_lock hold(lock);
    changed.wait(hold, [&] { return taken; });
    taken = false;
    sent = Clock::now();
    slot = payload.data();
    changed.notify_all();
  }
  consumer.join();
  return latencies;
}

// The card's capture thread delivers a 2160p50 'v210' frame (its bytes made
// beforehand, as the card's DMA would have them) and a consumer polling
// captureFrame() takes it.
std::optional<std::vector<double>> sourceHandoffMicroseconds() {
  auto card = std::make_shared<dl::SimulatedDeckLink>();
  dl::SimulatedDeviceDescription description;
  description.displayName = "Capture Sim";
  description.persistentID = 0x51;
  description.hasOutput = false;
  description.hasInput = true;
  description.maximumAudioChannels = 2;
  description.configuration[dl::fourCC("vicn")] = {1, false};
  description.modes = {{dl::fourCC("4k50"), "2160p50", 3840, 2160, 1000, 50000}};
  card->addDevice(description);
  qel::capture::QELDeckLinkInputEnvironment environment;
  environment.api = card;
  auto source =
      qel::capture::BlackmagicSource::create("bench", {qel::capture::DeckLinkVideoFormat::uhd2160p50},
                                             qel::capture::BlackmagicInputSelection::automatic(), environment);
  if (!source->startCapture()) return std::nullopt;

  std::atomic<std::int64_t> sentNanos{0};
  std::atomic<int> received{0};
  std::vector<double> latencies;
  // A taken frame goes back to the card's thread, which releases it before
  // it makes the next: returning 22 MB to the system is the card's buffer
  // recycling, not part of the hand-over.
  std::mutex heldLock;
  std::optional<qel::core::CapturedVideoFrame> held;
  std::thread consumer([&] {
    while (received < kHandoffFrames) {
      auto frame = source->captureFrame();
      if (!frame) continue;
      const auto now = Clock::now().time_since_epoch();
      latencies.push_back(microseconds(now - std::chrono::nanoseconds(sentNanos.load())));
      {
        std::lock_guard hold(heldLock);
        held = std::move(frame);
      }
      ++received;
    }
  });
  for (int i = 0; i < kHandoffFrames; ++i) {
    while (received < i) std::this_thread::yield();
    {
      std::lock_guard hold(heldLock);
      held.reset();
    }
    dl::SimulatedInputFrame frame;
    frame.width = 3840;
    frame.height = 2160;
    frame.pixelFormat = dl::kPixelFormat10BitYUV;
    frame.rowBytes = dl::simulatedRowBytes(frame.pixelFormat, frame.width);
    frame.streamTime = dl::SimulatedTime{i, 50};
    frame.bytes.assign(static_cast<std::size_t>(frame.rowBytes * frame.height), 0x40);
    // The simulator's call journal is its own bookkeeping, not the card's.
    card->clearJournal();
    sentNanos = Clock::now().time_since_epoch().count();
    if (!card->deliverInput(0, std::move(frame))) {
      received = kHandoffFrames;
      break;
    }
  }
  consumer.join();
  held.reset();
  source->stop();
  if (latencies.size() != static_cast<std::size_t>(kHandoffFrames)) return std::nullopt;
  return latencies;
}

void printHandoffRatio() {
  qel::capture::deckLinkInputLogger()->set_level(spdlog::level::off);
  qel::platform::logger("com.qel.capture.blackmagic")->set_level(spdlog::level::off);
  const auto source = sourceHandoffMicroseconds();
  const std::vector<std::uint8_t> payload(64);
  const auto bare = qel::bench::percentile(bareHandoffMicroseconds(payload), 0.99);
  const auto sourceP99 = source ? qel::bench::percentile(*source, 0.99) : std::nullopt;
  if (!sourceP99 || !bare || *bare <= 0) {
    qel::bench::printRatio("decklink-input-handoff", std::nullopt, 3, "<= 3", "the source did not capture");
    return;
  }
  std::printf("ratio decklink-input-handoff: %.3f (goal <= 3), p99 %.1f µs against %.1f µs over %d frames\n",
              *sourceP99 / *bare, *sourceP99, *bare, kHandoffFrames);
}

}  // namespace

int main(int argc, char** argv) {
  return qel::bench::runBenchmarks(argc, argv, [](const qel::bench::RecordingReporter& reporter) {
    const auto ours = reporter.seconds("BM_OurRec601/real_time");
    const auto reference = reporter.seconds("BM_SwsGbrp10ToYuv444p10/real_time");
    qel::bench::printRatio("r210-to-x444-cpu-1080p",
                           ours && reference ? std::optional(*ours / *reference) : std::nullopt, 3, "<= 1.5");
    printGpuRatio();
    printHandoffRatio();
  });
}
