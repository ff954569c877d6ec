// The first picture, headless: decoded pattern frames go through the decode
// queue and the display-timed playout buffer, which answers 60 Hz ticks of a
// fake display on virtual time; each picture the buffer hands out is given
// to the video renderer, drawn into an off-screen view port on Mesa's
// software renderer and read back. The drawables must show every frame at
// the refresh the clock gave it, in order, with the colour patches where the
// CPU reference puts them.
//
// This test program stands in for the receive path (network arrival with
// jitter), the decoder (synthetic frames, or a real H.264 round trip) and
// the video view (the test owns the view port and draws on every tick).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>

#include "codecs/video_decoder.hpp"
#include "codecs/video_encode_session.hpp"
#include "core/shared_bytes.hpp"
#include "media/bounded_async_frame_queue.hpp"
#include "media/gpu_video_render_reference.hpp"
#include "media/gpu_video_renderer.hpp"
#include "media/host_time.hpp"
#include "media/managed_video_frame_processor.hpp"
#include "media/media_playback_clock.hpp"
#include "media/offscreen_video_view_port.hpp"
#include "media/system_display_link_provider.hpp"
#include "media/video_presentation_cadence.hpp"
#include "media/video_playout_buffer.hpp"
#include "platform/display/fake_display_tick_source.hpp"
#include "platform/data/base64.hpp"
#include "platform/gpu/half_float.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/sleep.hpp"
#include "publish/frame_pattern.hpp"
#include "support/drawable_pixels.hpp"
#include "support/gpu_test_context.hpp"
#include "support/pattern_frames.hpp"

namespace qel::media {
namespace {

using namespace std::chrono_literals;
namespace p = platform;
namespace gpu = platform::gpu;
using p::MediaTime;
using test_support::PatternColour;
using test_support::PatternFrameSpec;

constexpr std::int64_t kFirstPictureNs = 1'000'000'000;
constexpr double kFirstPictureRefresh = 1.0 / 60.0;

// ---- Reading a drawable back ---------------------------------------------

using FirstPicturePixels = test_support::DrawablePixels;

// Worst distance, over the inner samples of every patch, between the drawn
// colour and the CPU reference for the patch's code values; `graded`: the
// plain picture's reference as the red-blue cube grades it.
double firstPicturePatchError(const FirstPicturePixels& pixels, const ConvertParamsStruct& params, bool tenBit,
                              bool graded, std::string* where) {
  const auto layout = publish::patchLayout(pixels.width, pixels.height);
  if (!layout) {
    *where = "no patches at this size";
    return 1e9;
  }
  const double scale = tenBit ? 4 : 1;
  double worst = 0;
  const auto& patches = publish::programmePatches();
  for (std::size_t i = 0; i < patches.size(); ++i) {
    const auto& patch = patches[i];
    const auto encoded =
        GpuVideoRenderReference::yCbCrToRGB(params, patch.y * scale, patch.cb * scale, patch.cr * scale);
    auto want = GpuVideoRenderReference::present(params, encoded);
    if (pixels.unorm) {
      for (auto& v : want) v = std::clamp(v, 0.0, 1.0);
    }
    if (graded) {
      // The cube exchanges red and blue; its picture is BT.709 code values
      // shown as gamma 2.4, which a linear (half-float) drawable holds
      // decoded.
      std::swap(want[0], want[2]);
      if (!pixels.unorm) {
        for (auto& v : want) v = std::pow(v, 2.4);
      }
    }
    // Two samples in from each edge: chroma of the neighbour never reaches.
    const int left = static_cast<int>(i) * layout->width;
    for (int y = layout->top + 2; y < layout->top + layout->height - 2; ++y) {
      for (int x = left + 2; x < left + layout->width - 2; ++x) {
        for (int k = 0; k < 3; ++k) {
          // Half floats: relative to the value, as float against double.
          const double error = std::abs(pixels.at(x, y)[k] - want[k]) / (pixels.unorm ? 1 : std::max(1.0, want[k]));
          if (error > worst) {
            worst = error;
            *where = "patch " + std::to_string(i) + " at (" + std::to_string(x) + ", " + std::to_string(y) +
                     ") channel " + std::to_string(k) + ": " + std::to_string(pixels.at(x, y)[k]) + " instead of " +
                     std::to_string(want[k]);
          }
        }
      }
    }
  }
  return worst;
}

// ---- The pipeline ----------------------------------------------------------

// Decoded pictures, one per source frame, whatever made them.
using FirstPictureSource = std::function<std::shared_ptr<p::PixelBuffer>(std::uint32_t frame)>;

struct FirstPictureHandOut {
  std::int64_t refresh = 0;
  std::uint32_t frame = 0;
  double target = 0;  // host seconds of the refresh
  double due = 0;     // host seconds the clock gives the frame's pts
};

// What the display shows for a refresh: the frame the drawable presented at
// that tick carries, when one was presented.
struct FirstPictureShown {
  std::int64_t refresh = 0;
  std::uint32_t handedOut = 0;
  std::optional<std::uint32_t> code;
  std::uint64_t presents = 0;         // drawables presented during the tick
  bool captureDraw = false;           // a review capture was pending at the draw
  std::optional<double> presentedAt;  // the last present's reported time
};

// Frames leave the sender at their pts and arrive 30 ms ± 15 ms later, in
// order; each is decoded (4 ms) in the bounded decode queue and enters the
// display-timed playout buffer. A fake 60 Hz display ticks on the display
// link, whose handler asks the buffer for the refresh's picture and hands it
// to `present`. Everything runs on one virtual-time loop.
class FirstPictureRig {
 public:
  // Called on every tick with the picture handed out (null: none) and its
  // frame number.
  using Present = std::function<void(const std::shared_ptr<p::PixelBuffer>& picture, std::uint32_t frame,
                                     std::int64_t refresh, const MediaTime& target)>;

  FirstPictureRig(p::ManualExecutor& loop, int rate, FirstPictureSource source, Present present)
      : rate_(rate),
        source_(std::move(source)),
        present_(std::move(present)),
        loop_(loop),
        random_(static_cast<std::uint64_t>(rate) * 7919),
        clock_(std::make_shared<MediaPlaybackClock>(0.2, loop_.clocks())),
        queue_(BoundedAsyncFrameQueue::create(loop_, 9, true)),
        buffer_(22, clock_, VideoPlayoutPolicy::displayTimed, 0.05),
        sources_(std::make_shared<p::FakeDisplayTickSourceFactory>(
            loop_, std::vector<p::FakeDisplay>{{p::DisplayId{1}, p::RefreshPeriod{1, 60, false}}},
            p::FakeDisplayBehaviour{.jitter = 1ms})),
        link_(std::make_shared<SystemDisplayLinkProvider>(sources_, DisplayLinkQueues{loop_, loop_})) {
    startNs_ = nowNs();
  }

  // Work still queued on the shared loop finds the rig gone and does nothing.
  ~FirstPictureRig() {
    link_->stop();
    *alive_ = false;
  }

  p::ManualExecutor& loop() { return loop_; }
  const std::vector<FirstPictureHandOut>& handOuts() const { return handOuts_; }
  std::int64_t framesSent() const { return nextFrame_; }

  // Sends the first frame now and starts the display link; advance() then
  // moves virtual time, finish() stops the link and lets the decode queue's
  // last jobs end while the rig still exists.
  void start() {
    link_->setFrameCallback([this, alive = alive_] {
      if (*alive) tick();
    });
    scheduleArrival(0, startNs_);
    link_->start();
  }
  void advance(p::Duration duration) { loop_.advance(duration); }
  void finish() {
    link_->stop();
    sending_ = false;
    loop_.advance(100ms);
  }

  // Stops sending after `frames` frames (the coded clip's length).
  void limitFrames(std::int64_t frames) { frameLimit_ = frames; }

 private:
  std::int64_t nowNs() const { return loop_.clocks().monotonicNow().time_since_epoch().count(); }

  MediaTime pts(std::int64_t frame) const { return MediaTime(frame, rate_); }

  std::int64_t arrivalNs(std::int64_t frame) {
    const double jitter = std::uniform_real_distribution<double>(-0.015, 0.015)(random_);
    const auto raw = startNs_ + static_cast<std::int64_t>((pts(frame).seconds() + 0.030 + jitter) * kFirstPictureNs);
    lastArrivalNs_ = std::max(lastArrivalNs_, raw);
    return lastArrivalNs_;
  }

  void scheduleArrival(std::int64_t frame, std::int64_t whenNs) {
    if (frameLimit_ && frame >= *frameLimit_) return;
    loop_.after(std::chrono::nanoseconds(std::max<std::int64_t>(whenNs - nowNs(), 0)), [this, frame, alive = alive_] {
      if (!*alive || !sending_) return;
      const MediaTime arrival = hostTimeOf(loop_.clocks().monotonicNow());
      nextFrame_ = frame + 1;
      auto picture = source_(static_cast<std::uint32_t>(frame));
      EXPECT_NE(picture, nullptr) << "frame " << frame;
      if (picture) frames_[picture.get()] = static_cast<std::uint32_t>(frame);
      const MediaTime framePts = pts(frame);
      queue_->enqueue(frame == 0, TaskPriority::userInitiated,
                      [this, picture, framePts, arrival]() -> asio::awaitable<void> {
                        co_await p::sleepFor(loop_, 4ms);  // decoding
                        if (picture) buffer_.enqueue(picture, framePts, arrival);
                      });
      scheduleArrival(frame + 1, arrivalNs(frame + 1));
    });
  }

  void tick() {
    const MediaTime target = link_->targetTimestamp();
    const std::int64_t refresh = refresh_++;
    auto picture = buffer_.frameForDisplay(target, kFirstPictureRefresh);
    std::uint32_t frame = 0;
    if (picture) {
      frame = frames_.at(picture.get());
      const MediaTime due = clock_->anchoredHostTime(pts(frame)).value_or(MediaTime::invalid());
      handOuts_.push_back({refresh, frame, target.seconds(), due.seconds()});
    }
    present_(picture, frame, refresh, target);
  }

  const int rate_;
  const FirstPictureSource source_;
  const Present present_;
  p::ManualExecutor& loop_;
  std::mt19937_64 random_;
  std::shared_ptr<MediaPlaybackClock> clock_;
  std::shared_ptr<BoundedAsyncFrameQueue> queue_;
  VideoPlayoutBuffer buffer_;
  std::shared_ptr<p::FakeDisplayTickSourceFactory> sources_;
  std::shared_ptr<SystemDisplayLinkProvider> link_;
  std::map<const p::PixelBuffer*, std::uint32_t> frames_;
  std::int64_t startNs_ = 0;
  std::int64_t lastArrivalNs_ = 0;
  std::int64_t nextFrame_ = 0;
  std::optional<std::int64_t> frameLimit_;
  std::int64_t refresh_ = 0;
  bool sending_ = true;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<FirstPictureHandOut> handOuts_;
};

// ---- Coded material ----------------------------------------------------------

std::string firstPictureErrorText(const codecs::DecodingError& error) { return error.description(); }
std::string firstPictureErrorText(const auto&) { return "truncated bitstream"; }

std::shared_ptr<p::PixelBuffer> firstPictureCopy(const p::PixelBuffer& source) {
  auto made = p::PixelBuffer::create(source.pixelFormat(), source.width(), source.height());
  if (!made) return nullptr;
  std::shared_ptr<p::PixelBuffer> copy = std::move(*made);
  for (std::size_t plane = 0; plane < source.planeCount(); ++plane) {
    const std::size_t bytes = std::min(source.bytesPerRow(plane), copy->bytesPerRow(plane));
    for (int y = 0; y < source.planeHeight(plane); ++y) {
      std::memcpy(copy->row(plane, y).data(), source.row(plane, y).data(), bytes);
    }
  }
  source.attachments().propagateTo(copy->attachments());
  return copy;
}

// The pattern coded by the sender's H.264 encoder and decoded by the
// player's decoder, tagged as the stream signals it, with review references
// attached as the decode path does. Made once per program.
const std::vector<std::shared_ptr<p::PixelBuffer>>& firstPictureH264Frames(const PatternFrameSpec& spec, int count) {
  static const std::vector<std::shared_ptr<p::PixelBuffer>> frames = [&] {
    std::vector<std::shared_ptr<p::PixelBuffer>> decoded;
    codecs::VideoEncodeSettings settings;
    settings.width = spec.width;
    settings.height = spec.height;
    settings.frameRateNumerator = spec.rate;
    settings.bitrate = 2'000'000;
    auto session = codecs::VideoEncodeSession::create(settings);
    if (!session) {
      ADD_FAILURE() << session.error();
      return decoded;
    }
    std::vector<codecs::EncodedVideoUnit> units;
    for (int i = 0; i < count; ++i) {
      auto coded = (*session)->encode(i, false, [&](const std::array<codecs::EncodePlane, 3>& planes) {
        std::array<publish::PlaneView, 3> views;
        for (int k = 0; k < 3; ++k) views[k] = {planes[k].data, planes[k].stride, planes[k].width, planes[k].height};
        test_support::drawPatternPlanes(views, spec.width, 8, static_cast<std::uint32_t>(i));
      });
      if (!coded) {
        ADD_FAILURE() << coded.error();
        return decoded;
      }
      units.insert(units.end(), coded->begin(), coded->end());
    }
    auto rest = (*session)->flush();
    if (rest) units.insert(units.end(), rest->begin(), rest->end());

    auto decoder = codecs::VideoDecoder::create(codecs::DecoderConfig{});
    for (const auto& unit : units) {
      std::promise<codecs::VideoDecoder::Result> answer;
      decoder->decode(codecs::DecoderInputFrame{.data = core::makeSharedBytes(unit.data),
                                                .isKeyframe = unit.isKeyframe,
                                                .codec = codecs::DecoderCodec::h264,
                                                .timestamp = MediaTime(unit.frameNumber, spec.rate),
                                                .frameNumber = static_cast<std::uint64_t>(unit.frameNumber)},
                      {}, [&](codecs::VideoDecoder::Result result) { answer.set_value(std::move(result)); });
      auto future = answer.get_future();
      if (future.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "the decoder never answered";
        return decoded;
      }
      auto result = future.get();
      if (!result || !*result) {
        ADD_FAILURE() << "frame " << unit.frameNumber << " did not decode: "
                      << (result ? std::string{"no picture"}
                                 : std::visit([](const auto& e) { return firstPictureErrorText(e); }, result.error()));
        return decoded;
      }
      // The decoder's pool holds a few dozen pictures; the clip is kept in
      // copies so that the decoder's own go back.
      auto picture = firstPictureCopy(**result);
      if (!picture) {
        ADD_FAILURE() << "no copy of frame " << unit.frameNumber;
        return decoded;
      }
      const auto frame = static_cast<std::uint32_t>(unit.frameNumber);
      attachReviewReference(test_support::patternReviewReference(frame, spec.rate, spec.width, spec.height), *picture);
      decoded.push_back(std::move(picture));
    }
    return decoded;
  }();
  return frames;
}

// ---- The screen --------------------------------------------------------------

// The off-screen view and what it showed, refresh by refresh.
class FirstPictureScreen {
 public:
  FirstPictureScreen(GpuVideoRenderer& renderer, p::ManualExecutor& loop, DrawableSize size)
      : renderer_(renderer),
        loop_(loop),
        port_(std::make_shared<OffscreenVideoViewPort>(renderer.commandQueue(), size)) {
    port_->setPresentedTimeSource([this](std::optional<double> requested) {
      const double time = requested.value_or(hostSecondsNow(loop_.clocks()));
      presentedTimes_.push_back(time);
      return time;
    });
  }

  const std::shared_ptr<OffscreenVideoViewPort>& port() const { return port_; }
  const std::vector<FirstPictureShown>& shown() const { return shown_; }
  // The time each drawable reported as presented, in order.
  const std::vector<double>& presentedTimes() const { return presentedTimes_; }
  double worstPatchError() const { return worstPatchError_; }
  const std::string& worstPatchWhere() const { return worstPatchWhere_; }
  const std::optional<std::uint32_t>& transferCode() const { return transferCode_; }

  // The patches are held against these parameters instead of the
  // renderer's own: a picture graded by the red-blue cube against the plain
  // picture's.
  void compareGradedWith(const ConvertParamsStruct& params) {
    reference_ = params;
    graded_ = true;
  }
  const std::optional<ConvertParamsStruct>& lastParams() const { return lastParams_; }

  // After the refresh's presenters have run and the GPU has finished: what
  // reached the screen.
  void record(std::int64_t refresh, std::uint32_t handedOut, const std::shared_ptr<p::PixelBuffer>& lastPicture,
              bool captureDraw) {
    const auto presents = port_->presentedCount() - presentsSoFar_;
    presentsSoFar_ = port_->presentedCount();
    FirstPictureShown shown{refresh, handedOut, std::nullopt, presents, captureDraw, std::nullopt};
    if (presents > 0) shown.presentedAt = presentedTimes_.back();
    if (presents > 0 && lastPicture) {
      const auto pixels = test_support::readDrawablePixels(*renderer_.commandQueue(), *port_->lastPresentedTexture());
      EXPECT_FALSE(pixels.rgb.empty());
      shown.code = test_support::drawableFrameCode(pixels);
      checkPatches(pixels, *lastPicture);
    }
    shown_.push_back(shown);
  }

 private:
  void checkPatches(const FirstPicturePixels& pixels, const p::PixelBuffer& picture) {
    const bool tenBit = GpuVideoRenderParams::yCbCrBitDepth(picture.pixelFormat()) == 10;
    lastParams_ = renderer_.makeConvertParams(picture, static_cast<std::uint32_t>(pixels.width),
                                              static_cast<std::uint32_t>(pixels.height), false);
    transferCode_ = lastParams_->transferFunction;
    std::string where;
    const double error = firstPicturePatchError(pixels, reference_.value_or(*lastParams_), tenBit, graded_, &where);
    if (error > worstPatchError_) {
      worstPatchError_ = error;
      worstPatchWhere_ = where;
    }
  }

  GpuVideoRenderer& renderer_;
  p::ManualExecutor& loop_;
  std::shared_ptr<OffscreenVideoViewPort> port_;
  std::uint64_t presentsSoFar_ = 0;
  std::vector<FirstPictureShown> shown_;
  std::vector<double> presentedTimes_;
  double worstPatchError_ = 0;
  std::string worstPatchWhere_;
  std::optional<std::uint32_t> transferCode_;
  std::optional<ConvertParamsStruct> reference_;
  std::optional<ConvertParamsStruct> lastParams_;
  bool graded_ = false;
};

// A cube that exchanges red and blue: exact under trilinear interpolation,
// and plain to see in the patches.
std::shared_ptr<NativePlaybackLUT> firstPictureSwapCube() {
  color::CubeLUT cube;
  cube.size = 2;
  std::vector<float> samples;
  for (int b = 0; b < 2; ++b)
    for (int g = 0; g < 2; ++g)
      for (int r = 0; r < 2; ++r) samples.insert(samples.end(), {float(b), float(g), float(r), 1.0f});
  cube.data = color::CubeLUTSamples(std::move(samples));
  return std::make_shared<NativePlaybackLUT>(cube);
}

// ---- The tests -----------------------------------------------------------------

class FirstPictureTest : public gpu::testing::GpuTest {
 protected:
  static void TearDownTestSuite() {
    renderer_.reset();
    loop_.reset();
    GpuTest::TearDownTestSuite();
  }

  void SetUp() override {
    GpuTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (!renderer_) {
      // One loop for the whole program stands for the main thread and the
      // arrival queue, and gives the renderer its clocks; the shaders
      // compile once (slow on the software renderer under the sanitizers).
      loop_ = std::make_shared<p::ManualExecutor>();
      // Graded playback uses the renderer's own processor, as the program
      // does: a black picture here means its LUT lives in another share group.
      renderer_ = GpuVideoRenderer::create(
          {.shareWith = &context(), .clocks = &loop_->clocks(), .arrivalQueue = loop_, .mainLoop = loop_.get()});
      ASSERT_NE(renderer_, nullptr);
      renderer_->waitForPipelines();
    }
    ASSERT_TRUE(renderer_->pipelinesReady());
    renderer_->setLUT(nullptr);
    renderer_->resetPresentation(false);
  }

  struct Run {
    int rate = 30;
    PatternFrameSpec spec{};
    p::Duration duration = 3s;
    std::optional<std::int64_t> frameLimit{};
    bool arrival = false;
    // Graded by the red-blue cube: the patches are held against the plain
    // picture's parameters.
    std::optional<ConvertParamsStruct> gradedReference{};
    // Runs between the first second and the rest of the run.
    std::function<void(FirstPictureRig&, FirstPictureScreen&)> midway{};
  };

  // Feeds `source` through the pipeline. On each tick the picture handed out
  // is submitted; the view then draws (after any arrival present of the
  // same refresh), and the GPU is let finish before the drawable is read.
  static std::unique_ptr<FirstPictureScreen> play(const Run& run, const FirstPictureSource& source,
                                                  std::vector<FirstPictureHandOut>& handOuts) {
    // A new stream on a new view: nothing of the last run carries over.
    renderer_->resetPresentation(false);
    auto screen = std::make_unique<FirstPictureScreen>(
        *renderer_, *loop_, DrawableSize{static_cast<double>(run.spec.width), static_cast<double>(run.spec.height)});
    if (run.gradedReference) screen->compareGradedWith(*run.gradedReference);
    if (run.arrival) renderer_->beginArrivalPresentation(screen->port());
    std::shared_ptr<p::PixelBuffer> last;
    std::uint32_t lastFrame = 0;
    auto* shown = screen.get();
    FirstPictureRig rig(
        *loop_, run.rate, source,
        [&, shown](const std::shared_ptr<p::PixelBuffer>& picture, std::uint32_t frame, std::int64_t refresh,
                   const MediaTime& target) {
          if (picture) {
            last = picture;
            lastFrame = frame;
            renderer_->submit(picture);
          }
          renderer_->setDisplayTick(VideoDisplayTick{target.seconds(), kFirstPictureRefresh, refresh, 0});
          loop_->post([&, shown, refresh] {
            const bool capture = renderer_->reviewCapturePending();
            renderer_->render(*shown->port());
            renderer_->commandQueue()->sync([] {});
            shown->record(refresh, lastFrame, last, capture);
          });
        });
    if (run.frameLimit) rig.limitFrames(*run.frameLimit);
    rig.start();
    if (run.midway) {
      rig.advance(1s);
      run.midway(rig, *screen);
      rig.advance(run.duration - 1s);
    } else {
      rig.advance(run.duration);
    }
    rig.finish();
    if (run.arrival) renderer_->endArrivalPresentation(screen->port());
    handOuts = rig.handOuts();
    return screen;
  }

  // Every handed-out frame was presented once, at its own refresh, showing
  // its number, in order; other refreshes presented nothing, unless the
  // draw served a review capture (then it shows the frame on screen again).
  // Frames the view drew were presented at their refresh's target.
  static void expectEveryFrameAtItsRefresh(const std::vector<FirstPictureHandOut>& handOuts,
                                           const FirstPictureScreen& screen, std::int64_t minimumFrames,
                                           bool arrival = false) {
    ASSERT_GE(static_cast<std::int64_t>(handOuts.size()), minimumFrames);
    std::map<std::int64_t, const FirstPictureHandOut*> byRefresh;
    for (const auto& h : handOuts) byRefresh[h.refresh] = &h;
    std::optional<std::uint32_t> previous;
    std::uint64_t blackPresents = 0;
    for (const auto& shown : screen.shown()) {
      const auto found = byRefresh.find(shown.refresh);
      if (found == byRefresh.end()) {
        if (!previous) {
          // Before the first frame the view is cleared to black once,
          // presented without a time.
          blackPresents += shown.presents;
        } else if (shown.captureDraw) {
          EXPECT_EQ(shown.presents, 1u) << "refresh " << shown.refresh << " served a capture";
          EXPECT_EQ(shown.code, *previous & 0xFFFFu) << "refresh " << shown.refresh;
        } else {
          EXPECT_EQ(shown.presents, 0u) << "refresh " << shown.refresh << " handed nothing out";
        }
        continue;
      }
      const auto& handOut = *found->second;
      EXPECT_EQ(shown.presents, 1u) << "refresh " << shown.refresh << ", frame " << handOut.frame;
      EXPECT_EQ(shown.code, handOut.frame & 0xFFFFu) << "refresh " << shown.refresh;
      if (!arrival && shown.presentedAt) {
        EXPECT_NEAR(*shown.presentedAt, handOut.target, 1e-6) << "refresh " << shown.refresh;
      }
      if (previous) {
        EXPECT_GT(handOut.frame, *previous) << "refresh " << shown.refresh;
      }
      previous = handOut.frame;
      // The clock gave the frame this refresh: its due time lies within the
      // buffer's display phase of the refresh (one refresh plus 0.75).
      EXPECT_LE(std::abs(handOut.target - handOut.due), 1.75 * kFirstPictureRefresh * 1.001 + 1e-6)
          << "refresh " << shown.refresh << ", frame " << handOut.frame;
    }
    EXPECT_EQ(blackPresents, 1u);
  }

  static inline std::shared_ptr<p::ManualExecutor> loop_;
  static inline std::shared_ptr<GpuVideoRenderer> renderer_;
};

TEST_F(FirstPictureTest, EveryFrameReachesTheScreenAtItsRefreshWithItsPatchColours) {
  struct Case {
    int rate;
    PatternColour colour;
    bool tenBit;
    bool lut;
    std::optional<std::uint32_t> transferCode;  // the shader's on an SDR screen
    double tolerance;
  };
  const Case cases[] = {
      {25, PatternColour::bt709, false, false, std::nullopt, 2.0 / 255},
      {30, PatternColour::bt709, false, false, std::nullopt, 2.0 / 255},
      {60, PatternColour::bt709, false, false, std::nullopt, 2.0 / 255},
      {30, PatternColour::pq, true, false, 0u, 2.0 / 255},
      {25, PatternColour::hlg, true, false, 1u, 2.0 / 255},
      // Graded playback: the cube's picture against the plain one above.
      {30, PatternColour::bt709, false, true, std::nullopt, 2.0 / 255},
  };
  std::optional<ConvertParamsStruct> plainSDR;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " fps " + test_support::patternColourName(c.colour) +
                 (c.lut ? " with a LUT" : ""));
    renderer_->setLUT(c.lut ? firstPictureSwapCube() : nullptr);
    const PatternFrameSpec spec{.tenBit = c.tenBit, .colour = c.colour, .rate = c.rate};
    std::vector<FirstPictureHandOut> handOuts;
    Run run{.rate = c.rate, .spec = spec};
    if (c.lut) {
      ASSERT_TRUE(plainSDR.has_value());
      run.gradedReference = plainSDR;
    }
    const auto screen = play(
        run, [&](std::uint32_t frame) { return test_support::makePatternFrame(spec, frame); }, handOuts);
    expectEveryFrameAtItsRefresh(handOuts, *screen, c.rate * 2);
    EXPECT_LE(screen->worstPatchError(), c.tolerance) << screen->worstPatchWhere();
    if (c.transferCode) {
      EXPECT_EQ(screen->transferCode(), c.transferCode);
    }
    if (c.colour == PatternColour::bt709 && !c.lut) plainSDR = screen->lastParams();
  }
  renderer_->setLUT(nullptr);
}

TEST_F(FirstPictureTest, AnH264StreamDecodedByThePlayersDecoderShowsTheSame) {
  const PatternFrameSpec spec{.rate = 30};
  constexpr int kFrames = 90;
  const auto& frames = firstPictureH264Frames(spec, kFrames);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
  std::vector<FirstPictureHandOut> handOuts;
  const auto screen = play(
      {.rate = 30, .spec = spec, .duration = 3500ms, .frameLimit = kFrames},
      [&](std::uint32_t frame) { return frames.at(frame); }, handOuts);
  expectEveryFrameAtItsRefresh(handOuts, *screen, 60);
  // Flat patches survive the coding nearly unchanged.
  EXPECT_LE(screen->worstPatchError(), 6.0 / 255) << screen->worstPatchWhere();
}

TEST_F(FirstPictureTest, WithArrivalPresentationEachFrameIsCoveredOnceBetweenTheTwoPresenters) {
  for (const int rate : {25, 60}) {
    SCOPED_TRACE(std::to_string(rate) + " fps");
    const PatternFrameSpec spec{.rate = rate};
    const auto arrivedBefore = renderer_->arrivalPresentedCount();
    const auto declinedBefore = renderer_->arrivalDeclinedCount();
    std::vector<FirstPictureHandOut> handOuts;
    const auto screen = play(
        {.rate = rate, .spec = spec, .arrival = true},
        [&](std::uint32_t frame) { return test_support::makePatternFrame(spec, frame); }, handOuts);
    // One present per frame, by whichever presenter showed it.
    expectEveryFrameAtItsRefresh(handOuts, *screen, rate * 2, true);
    EXPECT_LE(screen->worstPatchError(), 2.0 / 255) << screen->worstPatchWhere();
    // The first frame finds no draw at the view's size yet: the arrival
    // presenter declines it and the draw shows it; it presents the rest.
    const auto arrived = renderer_->arrivalPresentedCount() - arrivedBefore;
    EXPECT_GE(renderer_->arrivalDeclinedCount() - declinedBefore, 1u);
    EXPECT_GE(arrived + 1, handOuts.size());
    EXPECT_LT(arrived, handOuts.size());
  }
}

TEST_F(FirstPictureTest, AReviewCaptureMidRunReturnsAJPEGNamingTheFrameOnScreen) {
  const PatternFrameSpec spec{.rate = 30};
  std::optional<GpuVideoRenderer::ReviewCaptureResult> result;
  Run run{.rate = 30, .spec = spec};
  run.midway = [&](FirstPictureRig& rig, FirstPictureScreen&) {
    asio::co_spawn(loop_->executor(), renderer_->captureReviewFrame(),
                   [&](std::exception_ptr error, GpuVideoRenderer::ReviewCaptureResult captured) {
                     EXPECT_FALSE(error);
                     result = std::move(captured);
                   });
    loop_->runUntilIdle();
    ASSERT_TRUE(renderer_->reviewCapturePending());
    rig.advance(20ms);  // at least one refresh: its draw copies the drawable
    // The still is encoded off the loop: wait for it in real time without
    // moving virtual time, so the 3 s time-out stays out of reach.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!result && std::chrono::steady_clock::now() < deadline) {
      loop_->runUntilIdle();
      std::this_thread::sleep_for(1ms);
    }
  };
  std::vector<FirstPictureHandOut> handOuts;
  const auto screen = play(
      run, [&](std::uint32_t frame) { return test_support::makePatternFrame(spec, frame); }, handOuts);
  expectEveryFrameAtItsRefresh(handOuts, *screen, 60);

  ASSERT_TRUE(result.has_value()) << "the capture never completed";
  ASSERT_TRUE(result->has_value()) << result->error().message();
  const auto captureDraw = std::ranges::find_if(screen->shown(), [](const auto& s) { return s.captureDraw; });
  ASSERT_NE(captureDraw, screen->shown().end());
  ASSERT_TRUE(captureDraw->code.has_value());
  EXPECT_EQ((*result)->reference, test_support::patternReviewReference(*captureDraw->code, 30, 128, 72));
  const auto jpeg = p::base64Decode((*result)->imageBase64);
  ASSERT_TRUE(jpeg.has_value());
  ASSERT_GE(jpeg->size(), 4u);
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  EXPECT_EQ((*jpeg)[jpeg->size() - 2], 0xFF);
  EXPECT_EQ((*jpeg)[jpeg->size() - 1], 0xD9);
  EXPECT_FALSE(renderer_->reviewCapturePending());
}

}  // namespace
}  // namespace qel::media
