// The view model's external output paths on 1080p frames:
//   ratio output-lut: <frames/s of gradeFrameForOutput on a 1920x1080 10-bit
//     'x420' frame with a 33-point table ÷ frames/s of OpenColorIO's CPU
//     processor applying the same .cube to the same picture as packed float
//     RGB, same run> (goal >= 1)
//   ratio ndi-path: <p99 of one NDI video delivery of a 1080p '420v' frame
//     without a LUT, into the stand-in runtime counting frames only ÷ the
//     frame interval at 60 frames/s> (goal <= 0.25)
//   ratio decklink-path: <p99 of one DeckLink delivery of a 1080p '420v'
//     frame to a 1080p60 'v210' output on the simulated card ÷ the frame
//     interval at 60 frames/s> (goal <= 0.25)
//   ratio decklink-av-ms: <median |click stream time − flash frame stream
//     time| in ms on the simulated card over 12 s of the development
//     publisher's programme> (goal <= 1)
// with the allocations per delivery beside the second and third lines (the
// format state's per-frame calls included), and the machine's load beside
// the last.
//
// The last runs the join as bench_app_join does: tools/service, tools/relay
// and tools/publish (H.264 640x360 at 60 frames/s, a flash with a click
// once a second) as programs on 127.0.0.1, the view model on a MainExecutor
// thread with the program's queues and a virtual speaker, and the simulated
// card in real time, which hands what airs to a watcher that keeps only the
// flash and click times (bench/decklink_air_marks.hpp). The output starts
// by its automatic configuration (640x360p60 in 'v210'); the measuring
// starts a second after the card started playing.
//
// The view model runs on the tests' manual runtime with its pipeline
// started; the deliveries are called as the NDI playout's queue calls them.
// OpenColorIO gets its picture already converted to float RGB (not timed),
// which only favours the reference.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <unistd.h>

#include "allocation_counter.hpp"
#include "app/outputs/player_outputs.hpp"
#include "app/support/player_model_parts.hpp"
#include "app/support/manual_player_runtime.hpp"
#include "bench_support.hpp"
#include "decklink_air_marks.hpp"
#include "capture/qel_ndi_manager.hpp"
#include "color/video_color_signal.hpp"
#include "core/review_frame_reference.hpp"
#include "fake_ndi/fake_ndi_client.hpp"
#include "media/display_link_provider.hpp"
#include "media/native_playback_output_grader.hpp"
#include "platform/decklink/decklink_runtime.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/storage/memory_key_value_store.hpp"

#if defined(QEL_PUBLISH_PROGRAM) && defined(QEL_RELAY_PROGRAM) && defined(QEL_SERVICE_PROGRAM)
#define QEL_BENCH_DECKLINK_AV 1
#include "app/app_test_support.hpp"
#include "app_e2e/join_e2e_session.hpp"
#include "media/audio_player.hpp"
#include "platform/audio/virtual_audio_device.hpp"
#include "platform/runtime/main_executor.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "support/future_wait.hpp"
#endif

#ifdef QEL_HAVE_OPENCOLORIO
#include <OpenColorIO/OpenColorIO.h>
namespace OCIO = OCIO_NAMESPACE;
#endif

namespace {

using namespace qel;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kCubeSize = 33;
// Frames per timed round of each LUT side (best of three rounds): at about
// two graded frames a second on two cores, 30 took the program past a minute.
constexpr int kLutFrames = 8;
constexpr int kNdiFrames = 600;
constexpr int kDeckLinkFrames = 600;

const core::VideoColorContract kRec709{core::VTColorPrimaries::bt709, core::VTTransferFunction::bt709,
                                       core::VTMatrixCoefficients::bt709, core::SignalRange::video};

std::filesystem::path writeCube(const std::filesystem::path& folder) {
  const auto path = folder / "look_33.cube";
  std::string text = "TITLE \"Output look\"\nLUT_3D_SIZE 33\n";
  const double step = 1.0 / (kCubeSize - 1);
  for (int b = 0; b < kCubeSize; ++b)
    for (int g = 0; g < kCubeSize; ++g)
      for (int r = 0; r < kCubeSize; ++r)
        text += fmt::format("{:.6f} {:.6f} {:.6f}\n", r * step * 0.95 + 0.02, g * step * 0.97, b * step * 0.9 + 0.05);
  std::ofstream{path, std::ios::binary} << text;
  return path;
}

// A moving ramp in luma and chroma, tagged BT.709 video range.
std::shared_ptr<platform::PixelBuffer> picture(platform::FourCharCode format, bool tenBit) {
  auto buffer = std::move(*platform::PixelBuffer::create(format, kWidth, kHeight));
  for (std::size_t plane = 0; plane < buffer->planeCount(); ++plane) {
    for (int y = 0; y < buffer->planeHeight(plane); ++y) {
      auto row = buffer->row(plane, y);
      if (tenBit) {
        for (std::size_t x = 0; x + 1 < row.size(); x += 2) {
          const std::uint16_t value = static_cast<std::uint16_t>((64 + (x / 2 + std::size_t(y)) % 876) << 6);
          row[x] = static_cast<std::uint8_t>(value & 0xFF);
          row[x + 1] = static_cast<std::uint8_t>(value >> 8);
        }
      } else {
        for (std::size_t x = 0; x < row.size(); ++x) row[x] = static_cast<std::uint8_t>(16 + (x + y) % 219);
      }
    }
  }
  buffer->zeroRowPadding();
  color::VideoColorSignal::attach(kRec709, *buffer);
  return buffer;
}

struct OutputsBench {
  std::shared_ptr<platform::ManualExecutor> loop = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<app::test::PlayerModelParts> model;
  std::optional<platform::Uuid> attempt = platform::Uuid::generate();
  std::uint64_t generation = 0;

  OutputsBench() {
    model = app::test::PlayerModelParts::create(app::test::manualPlayerRuntime(loop), "https://service.test",
                                         std::make_shared<platform::MemoryKeyValueStore>());
    model->session().state().connectionAttemptLifecycle.begin(*attempt);
    generation = model->session().startPlaybackPipeline(*attempt);
    loop->runUntilIdle();
  }
  ~OutputsBench() {
    model->outputs().stopNDIOutput();
    if (const auto link = model->mainState().displayLink) link->stop();
    loop->runUntilIdle();
  }
};

std::optional<double> ourLutFramesPerSecond(OutputsBench& bench, const std::filesystem::path& cube) {
  bench.model->published().lutScope.set(app::PlayerLUTScope::previewAndOutput);
  bench.model->outputs().loadLUT(cube);
  if (!bench.model->published().lutEnabled.value()) return std::nullopt;
  const auto frame = picture(platform::fourCC("x420"), true);
  // The first grade builds the GPU path; it is not timed.
  const auto first = bench.model->outputs().gradeFrameForOutput(frame, true, bench.generation, bench.attempt);
  if (!first || !first->graded) {
    bench.loop->runUntilIdle();
    std::printf("grading failed: %s\n", bench.model->published().errorMessage.value().value_or("").c_str());
    return std::nullopt;
  }
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    for (int i = 0; i < kLutFrames; ++i)
      (void)bench.model->outputs().gradeFrameForOutput(frame, true, bench.generation, bench.attempt);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / kLutFrames);
  }
  bench.model->outputs().clearLUT();
  return 1.0 / best;
}

std::optional<double> referenceLutFramesPerSecond(const std::filesystem::path& cube) {
#ifdef QEL_HAVE_OPENCOLORIO
  const auto config = OCIO::Config::CreateRaw();
  const auto transform = OCIO::FileTransform::Create();
  transform->setSrc(cube.c_str());
  transform->setInterpolation(OCIO::INTERP_LINEAR);
  const auto processor = config->getProcessor(transform)->getDefaultCPUProcessor();
  // The same picture's samples as normalised RGB (luma and chroma as they
  // lie, which is the work the table does either way).
  std::vector<float> source(std::size_t(kWidth) * kHeight * 3);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = float((64 + i % 876) / 1023.0);
  std::vector<float> pixels(source.size());
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    for (int i = 0; i < kLutFrames; ++i) {
      std::copy(source.begin(), source.end(), pixels.begin());
      OCIO::PackedImageDesc image(pixels.data(), kWidth, kHeight, 3);
      processor->apply(image);
    }
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / kLutFrames);
  }
  return 1.0 / best;
#else
  (void)cube;
  return std::nullopt;
#endif
}

struct NdiPath {
  double p99Ms = 0;
  double allocationsPerDelivery = 0;
};

std::optional<NdiPath> ndiDelivery(OutputsBench& bench) {
  auto& manager = capture::QELNDIManager::shared();
  setenv("NDI_RUNTIME_DIR_V6", QEL_FAKE_NDI_FOLDER, 1);
  if (!manager.initialize()) {
    std::printf("no stand-in runtime: %s\n", manager.loadError().value_or("").c_str());
    return std::nullopt;
  }
  const test::FakeNdiClient fake(manager.libraryHandle());
  fake.reset();
  fake.setCapture(test::FakeNdiCapture::none);
  bench.model->outputs().applyNDIOutputEnabled();
  if (!bench.model->published().isNDIOutputEnabled.value()) return std::nullopt;

  core::ReviewFrameReference reference;
  reference.rateNumerator = 60;
  reference.rateDenominator = 1;
  reference.sourceWidth = kWidth;
  reference.sourceHeight = kHeight;
  const auto frame = picture(platform::fourCC("420v"), false);
  const auto pts = platform::MediaTime::fromSeconds(1.0, 90000);
  for (int i = 0; i < 30; ++i)
    bench.model->outputs().deliverNDIVideoFrame(frame, pts, reference, bench.generation, bench.attempt);

  std::vector<double> timesMs;
  timesMs.reserve(kNdiFrames);
  const auto allocationsBefore = bench::allocations.load();
  for (int i = 0; i < kNdiFrames; ++i) {
    const auto start = Clock::now();
    bench.model->outputs().deliverNDIVideoFrame(frame, pts, reference, bench.generation, bench.attempt);
    timesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const auto allocated = bench::allocations.load() - allocationsBefore;
  const auto sent = fake.snapshot().videoFrameCount;
  if (sent < kNdiFrames) {
    std::printf("only %d of %d frames reached the runtime\n", sent, kNdiFrames);
    return std::nullopt;
  }
  std::sort(timesMs.begin(), timesMs.end());
  NdiPath path;
  path.p99Ms = timesMs[std::size_t(kNdiFrames * 0.99)];
  path.allocationsPerDelivery = double(allocated) / kNdiFrames;
  std::printf("NDI delivery of a 1080p '420v' frame: median %.3f ms, p99 %.3f ms\n", timesMs[kNdiFrames / 2],
              path.p99Ms);
  return path;
}

struct DeckLinkPath {
  double p99Ms = 0;
  double allocationsPerDelivery = 0;
};

// The card's clock moves one frame after each delivery (not timed), so the
// output keeps taking frames as it would on air.
std::optional<DeckLinkPath> deckLinkDelivery(OutputsBench& bench) {
  namespace dl = platform::decklink;
  const auto sim = std::make_shared<dl::SimulatedDeckLink>();
  const auto installation = dl::DeckLinkRuntime::install(sim);
  dl::SimulatedDeviceDescription card;
  card.displayName = "Bench card";
  card.persistentID = 1;
  card.videoOutputConnections = 1;
  card.supportsHDRMetadata = true;
  card.maximumAudioChannels = 8;
  card.modes = {dl::SimulatedMode{.code = dl::fourCC("Hp60"), .name = "1080p60", .width = kWidth, .height = kHeight,
                                  .frameDuration = 1, .timeScale = 60}};
  sim->addDevice(std::move(card));

  auto& model = *bench.model;
  core::ReviewFrameReference reference;
  reference.rateNumerator = 60;
  reference.rateDenominator = 1;
  reference.sourceWidth = kWidth;
  reference.sourceHeight = kHeight;
  model.videoRoad().state().with([&](app::PlayerVideoState& video) {
    video.reviewSourceReference = reference;
    video.advertisedVideoBitDepth = 8;
  });
  model.outputs().refreshDeckLinkDevices();
  model.outputs().enableDeckLinkOutput();
  if (!model.published().isDeckLinkOutputEnabled.value() ||
      model.published().selectedPixelFormat.value() != capture::DeckLinkPixelFormat::yuv10) {
    std::printf("the DeckLink output did not start in 'v210': %s\n",
                model.published().errorMessage.value().value_or("").c_str());
    return std::nullopt;
  }
  // Three pictures in turn: the card skips a picture offered twice in a row.
  std::vector<std::shared_ptr<platform::PixelBuffer>> frames;
  for (int i = 0; i < 3; ++i) frames.push_back(picture(platform::fourCC("420v"), false));
  int frame = 0;
  const auto deliver = [&] {
    const auto pts = platform::MediaTime(10 * 60 + frame, 60);
    model.outputs().deliverDeckLinkVideoFrame(frames[std::size_t(frame % 3)], pts, reference, bench.generation,
                                              bench.attempt);
    ++frame;
  };
  for (int i = 0; i < 30; ++i) {
    deliver();
    sim->advance(1, 60);
  }
  const auto scheduledBefore = sim->callsNamed("ScheduleVideoFrame").size();
  std::vector<double> timesMs;
  timesMs.reserve(kDeckLinkFrames);
  std::uint64_t allocated = 0;
  for (int i = 0; i < kDeckLinkFrames; ++i) {
    const auto allocationsBefore = bench::allocations.load();
    const auto start = Clock::now();
    deliver();
    timesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    allocated += bench::allocations.load() - allocationsBefore;
    sim->advance(1, 60);
  }
  bench.loop->runUntilIdle();
  const auto scheduled = sim->callsNamed("ScheduleVideoFrame").size() - scheduledBefore;
  model.outputs().stopDeckLinkOutput();
  if (scheduled < std::size_t(kDeckLinkFrames) * 9 / 10) {
    std::printf("only %zu of %d frames reached the card\n", scheduled, kDeckLinkFrames);
    return std::nullopt;
  }
  std::sort(timesMs.begin(), timesMs.end());
  DeckLinkPath path;
  path.p99Ms = timesMs[std::size_t(kDeckLinkFrames * 0.99)];
  path.allocationsPerDelivery = double(allocated) / kDeckLinkFrames;
  std::printf("DeckLink delivery of a 1080p '420v' frame to 'v210': median %.3f ms, p99 %.3f ms, %zu frames scheduled\n",
              timesMs[kDeckLinkFrames / 2], path.p99Ms, scheduled);
  return path;
}

#ifdef QEL_BENCH_DECKLINK_AV

using namespace std::chrono_literals;

constexpr auto kAVSpan = 12s;
constexpr std::uint32_t kFramesPerFlash = 60;

// A player on its own main loop, as the program builds it, with a virtual
// speaker and a renderer that only counts.
class AVBenchPlayer {
 public:
  explicit AVBenchPlayer(const std::string& baseURL) {
    thread_ = std::thread([this] { main_.run(); });
    auto runtime = test_support::runOnLoop(main_, [this] { return app::PlayerRuntime::standard(main_); });
    runtime.makeRenderer = [renderer = renderer_]() -> std::shared_ptr<app::PlayerRenderer> { return renderer; };
    runtime.makeAudioPlayer = [this](const media::AudioPlayer::Options& options) {
      media::AudioPlayer::Environment environment;
      environment.stateQueue = speakerQueue_;
      environment.backend = &speaker_;
      return media::AudioPlayer::create(options, std::move(environment));
    };
    model = test_support::runOnLoop(main_, [&] {
      return app::test::PlayerModelParts::create(runtime, baseURL, std::make_shared<platform::MemoryKeyValueStore>());
    });
  }
  ~AVBenchPlayer() {
    test_support::runOnLoop(main_, [this] {
      model->session().disconnect();
      model.reset();
      return 0;
    });
    std::this_thread::sleep_for(100ms);
    main_.stop();
    thread_.join();
  }
  template <class F>
  auto onMain(F work) {
    return test_support::runOnLoop(main_, std::move(work));
  }
  bool playing() {
    return onMain([this] {
      const auto& state = model->published();
      return !state.isConnectingToStream.value() && !model->session().state().connectionTask &&
             state.connectionState.value() == core::ConnectionState::connected() &&
             model->videoRoad().state().with(
                 [](app::PlayerVideoState& video) { return video.reviewSourceReference.has_value(); });
    });
  }

  std::shared_ptr<app::test::PlayerModelParts> model;

 private:
  platform::MainExecutor main_;
  std::thread thread_;
  std::shared_ptr<app::test::RecordingRenderer> renderer_ = std::make_shared<app::test::RecordingRenderer>();
  std::shared_ptr<platform::SerialQueue> speakerQueue_ =
      std::make_shared<platform::SerialQueue>("com.qel.bench.decklink-speaker");
  platform::audio::VirtualAudioDevice speaker_{*speakerQueue_};
};

struct DeckLinkAV {
  double medianMs = 0;
  double p95Ms = 0;
  std::size_t pairs = 0;
};

platform::decklink::SimulatedDeviceDescription avBenchCard() {
  platform::decklink::SimulatedDeviceDescription card;
  card.displayName = "Bench card";
  card.persistentID = 2;
  card.videoOutputConnections = 1;
  card.supportsHDRMetadata = true;
  card.maximumAudioChannels = 8;
  card.modes = {{platform::decklink::fourCC("hp50"), "360p50", 640, 360, 1, 50},
                {platform::decklink::fourCC("hp59"), "360p59.94", 640, 360, 1001, 60000},
                {platform::decklink::fourCC("hp60"), "360p60", 640, 360, 1, 60}};
  return card;
}

std::optional<DeckLinkAV> deckLinkAVOffsets(std::string& whyNot) {
  namespace dl = platform::decklink;
  const auto sim = std::make_shared<dl::SimulatedDeckLink>();
  const auto installation = dl::DeckLinkRuntime::install(sim);
  sim->keepAiredRecords(false);
  const auto card = sim->addDevice(avBenchCard());
  const auto marks = std::make_shared<bench::DeckLinkAirMarks>(card, kFramesPerFlash);
  sim->setAirWatcher(marks);
  sim->startRealTime();
  std::optional<DeckLinkAV> result;
  {
    app::JoinE2ESession session;
    if (!session.ready()) {
      whyNot = "the programs did not start";
      sim->stopRealTime();
      return std::nullopt;
    }
    AVBenchPlayer player(session.baseURL);
    player.onMain([&] {
      player.model->published().roomKey.set("dev");
      player.model->published().streamCode.set("1234");
      player.model->session().connect();
      return 0;
    });
    if (!qel::test::eventually([&] { return player.playing(); }, 30s)) {
      whyNot = "the player did not start playing";
    } else {
      const auto started = player.onMain([&] {
        player.model->outputs().refreshDeckLinkDevices();
        player.model->outputs().selectDeckLinkDevice(0);
        player.model->outputs().enableDeckLinkOutput();
        return player.model->published().isDeckLinkOutputEnabled.value();
      });
      if (!started ||
          !qel::test::eventually([&] { return !sim->callsNamed("StartScheduledPlayback").empty(); }, 10s)) {
        whyNot = "the DeckLink output did not start playing";
      } else {
        std::this_thread::sleep_for(1s);
        sim->clearJournal();
        marks->startMeasuring();
        std::this_thread::sleep_for(kAVSpan);
        marks->stopMeasuring();
        const auto counts = marks->counts();
        const auto flashes = marks->flashSeconds();
        const auto clicks = marks->clickSeconds();
        auto offsets = bench::deckLinkAirOffsets(clicks, flashes);
        std::printf(
            "DeckLink A/V: %llu frames aired in %lld s, %llu on time (%llu numbered), %zu flash frames, %zu clicks, "
            "%zu paired, %zu video frames scheduled, %llu restarts of the output\n",
            static_cast<unsigned long long>(counts.framesAired), static_cast<long long>(kAVSpan.count()),
            static_cast<unsigned long long>(counts.framesOnTime), static_cast<unsigned long long>(counts.framesNumbered),
            flashes.size(), clicks.size(), offsets.size(), sim->callsNamed("ScheduleVideoFrame").size(),
            static_cast<unsigned long long>(counts.outputsStarted));
        if (offsets.size() < 3) {
          whyNot = fmt::format("{} clicks paired with flash frames that aired on time", offsets.size());
        } else {
          std::ranges::sort(offsets);
          result = DeckLinkAV{offsets[offsets.size() / 2] * 1000.0,
                              offsets[std::min(offsets.size() - 1, offsets.size() * 95 / 100)] * 1000.0,
                              offsets.size()};
        }
      }
      player.onMain([&] {
        player.model->outputs().stopDeckLinkOutput();
        return 0;
      });
    }
  }
  sim->setAirWatcher(nullptr);
  sim->stopRealTime();
  return result;
}

// The load beside the ratio: a real-time measurement on a busy machine
// lands frames late that an idle one would not.
std::string machineLoad() {
  double load = 0;
  if (std::ifstream file{"/proc/loadavg"}; !(file >> load)) return "load unknown";
  const auto cores = std::thread::hardware_concurrency();
  return fmt::format("{} machine: load average {:.1f} on {} cores", load > cores / 2.0 ? "busy" : "quiet", load,
                     cores);
}

#endif  // QEL_BENCH_DECKLINK_AV

}  // namespace

int main() {
  const auto folder = std::filesystem::temp_directory_path() / fmt::format("qel-bench-outputs-{}", getpid());
  std::filesystem::create_directories(folder);
  const auto cube = writeCube(folder);

  std::optional<double> lutRatio;
  std::optional<NdiPath> ndi;
  std::optional<DeckLinkPath> deckLink;
  {
    OutputsBench bench;
    const auto ours = ourLutFramesPerSecond(bench, cube);
    const auto theirs = referenceLutFramesPerSecond(cube);
    if (ours) std::printf("gradeFrameForOutput: %.1f frames/s\n", *ours);
    if (theirs) std::printf("OpenColorIO CPU processor: %.1f frames/s\n", *theirs);
    if (ours && theirs) lutRatio = *ours / *theirs;
    ndi = ndiDelivery(bench);
    deckLink = deckLinkDelivery(bench);
  }
  std::filesystem::remove_all(folder);

#ifdef QEL_HAVE_OPENCOLORIO
  bench::printRatio("output-lut", lutRatio, 2, ">= 1");
#else
  std::printf("ratio output-lut: reference missing (OpenColorIO was not found when this was built) (goal >= 1)\n");
#endif
  if (ndi) {
    std::printf("ratio ndi-path: %.3f (goal <= 0.25), %.2f allocations per delivery\n",
                ndi->p99Ms / bench::kFrameIntervalMs60, ndi->allocationsPerDelivery);
  } else {
    bench::printRatio("ndi-path", std::nullopt, 3, "<= 0.25");
  }
  if (deckLink) {
    std::printf("ratio decklink-path: %.3f (goal <= 0.25), %.2f allocations per delivery\n",
                deckLink->p99Ms / bench::kFrameIntervalMs60, deckLink->allocationsPerDelivery);
  } else {
    bench::printRatio("decklink-path", std::nullopt, 3, "<= 0.25");
  }

#ifdef QEL_BENCH_DECKLINK_AV
  std::string whyNot;
  const auto av = deckLinkAVOffsets(whyNot);
  if (av) {
    std::printf("ratio decklink-av-ms: %.3f (goal <= 1), p95 %.3f ms over %zu clicks, %s\n", av->medianMs, av->p95Ms,
                av->pairs, machineLoad().c_str());
  } else {
    std::printf("ratio decklink-av-ms: not measured (%s) (goal <= 1), %s\n", whyNot.c_str(), machineLoad().c_str());
  }
  const bool avMeasured = av.has_value();
#else
  std::printf("ratio decklink-av-ms: not measured (built without the service, relay and publisher programs) "
              "(goal <= 1)\n");
  const bool avMeasured = false;
#endif
  return lutRatio && ndi && deckLink && avMeasured ? 0 : 1;
}
